// The secondary (PEM) CPLDs, reached through the primary CPLD's bridge to
// their SPI programming port: a command (opcode and three operands), the
// direction and byte count, up to 16 data registers each way, a start and
// status polls make one transaction.

#include "internal.hpp"

#include <new>
#include <vector>

namespace {

constexpr const char* statusRegister = "CPLD_SPI2SPIX_STATUS_REG";
constexpr const char* commandRegister = "CPLD_SPI2SPIX_COMMAND_REG";
constexpr const char* operandRegisters[3] = {
    "CPLD_SPI2SPIX_OPERAND_0_REG",
    "CPLD_SPI2SPIX_OPERAND_1_REG",
    "CPLD_SPI2SPIX_OPERAND_2_REG",
};
constexpr const char* readCountRegister = "CPLD_SPI2SPIX_READ_DATA_CNT_REG";
constexpr const char* writeCountRegister = "CPLD_SPI2SPIX_WRITE_DATA_CNT_REG";
constexpr const char* resetRegister = "CPLD_SPI2SPIX_SPI_RESET_REG";
// Element i is the register for byte i of a transaction, so the order here is the byte order in
// the caller's buffer. The same holds for writeBuffers.
constexpr const char* readBuffers[PEM_BUFFER_SIZE] = {
    "CPLD_SPI2SPIX_READ_BUFFER_REG_0", "CPLD_SPI2SPIX_READ_BUFFER_REG_1",
    "CPLD_SPI2SPIX_READ_BUFFER_REG_2", "CPLD_SPI2SPIX_READ_BUFFER_REG_3",
    "CPLD_SPI2SPIX_READ_BUFFER_REG_4", "CPLD_SPI2SPIX_READ_BUFFER_REG_5",
    "CPLD_SPI2SPIX_READ_BUFFER_REG_6", "CPLD_SPI2SPIX_READ_BUFFER_REG_7",
    "CPLD_SPI2SPIX_READ_BUFFER_REG_8", "CPLD_SPI2SPIX_READ_BUFFER_REG_9",
    "CPLD_SPI2SPIX_READ_BUFFER_REG_a", "CPLD_SPI2SPIX_READ_BUFFER_REG_b",
    "CPLD_SPI2SPIX_READ_BUFFER_REG_c", "CPLD_SPI2SPIX_READ_BUFFER_REG_d",
    "CPLD_SPI2SPIX_READ_BUFFER_REG_e", "CPLD_SPI2SPIX_READ_BUFFER_REG_f",
};
constexpr const char* writeBuffers[PEM_BUFFER_SIZE] = {
    "CPLD_SPI2SPIX_WRITE_BUFFER_REG_0", "CPLD_SPI2SPIX_WRITE_BUFFER_REG_1",
    "CPLD_SPI2SPIX_WRITE_BUFFER_REG_2", "CPLD_SPI2SPIX_WRITE_BUFFER_REG_3",
    "CPLD_SPI2SPIX_WRITE_BUFFER_REG_4", "CPLD_SPI2SPIX_WRITE_BUFFER_REG_5",
    "CPLD_SPI2SPIX_WRITE_BUFFER_REG_6", "CPLD_SPI2SPIX_WRITE_BUFFER_REG_7",
    "CPLD_SPI2SPIX_WRITE_BUFFER_REG_8", "CPLD_SPI2SPIX_WRITE_BUFFER_REG_9",
    "CPLD_SPI2SPIX_WRITE_BUFFER_REG_a", "CPLD_SPI2SPIX_WRITE_BUFFER_REG_b",
    "CPLD_SPI2SPIX_WRITE_BUFFER_REG_c", "CPLD_SPI2SPIX_WRITE_BUFFER_REG_d",
    "CPLD_SPI2SPIX_WRITE_BUFFER_REG_e", "CPLD_SPI2SPIX_WRITE_BUFFER_REG_f",
};

// Status register: read bits, and the values written to it.
constexpr int busyBit = 0x80;
constexpr int dataReadyBit = 0x10;
constexpr int startValue = 0x40;
constexpr int clearValue = 0;

// This limits tries, not time: the loops using it don't sleep between tries. In wait_for_ready and
// disable one try is a whole transaction with a busy wait of its own, so those can last far longer
// than a plain register poll.
constexpr int maxPolls = 2'000'001;
constexpr int featureRowBytes = 10;
constexpr int featureBytes = 8;
constexpr int featureBitsBytes = 2;
constexpr int statusWordBytes = 4;
constexpr int deviceIdBytes = 4;
// The signed message holds one character, '0' or '1', for each bit, so a 16-byte page becomes 128
// characters.
constexpr int bitTextPerByte = 8;
constexpr int ufmAddressFlag = 0x40;

// read_section uses the section number as the index, so the order must match PEM_SECTION_CFG and
// PEM_SECTION_UFM.
const char* const sectionNames[2] = {"CFG", "UFM"};

// The status register once bit 0x80 is clear; 35 on a failed read, 2 when
// it stayed set.
int waitWhileBusy(const char* tag)
{
    for (int poll = 0; poll < maxPolls; ++poll) {
        const int status = bmc::gatesign::readRegister(statusRegister);
        // A failed read gets a code of its own, different from the timeout below, because disable
        // decides by it whether to send its command again.
        if (status < 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error reading STATUS_ADDR", tag);
            return CPLDAUTH_DATA_READ_ERROR;
        }
        if ((status & busyBit) == 0) {
            return 0;
        }
    }
    logMessage(LOG_LEVEL_ERROR, "[%s]: Timeout: PEM busy bit", tag);
    return CPLDAUTH_TIMEOUT;
}

// The read row's direction and counts, the read count read back: the
// bitwise OR of the write results and of the value read back.
int setReadCounts(int count)
{
    // All four accesses are made even when an early one fails. A negative result keeps its sign
    // bit through the OR, so the caller's test for a value below 0 catches a failure of any of
    // them.
    int status = bmc::gatesign::writeRegister(statusRegister, PEM_DIRECTION_READ);
    status |= bmc::gatesign::writeRegister(readCountRegister, count);
    status |= bmc::gatesign::writeRegister(writeCountRegister, 0);
    status |= bmc::gatesign::readRegister(readCountRegister);
    return status;
}

// Unlike setReadCounts, this stops at the first failed write, and the remaining registers keep
// their old values.
bool setWriteCounts(int count)
{
    return bmc::gatesign::writeRegister(statusRegister, PEM_DIRECTION_WRITE) == 0 &&
           bmc::gatesign::writeRegister(writeCountRegister, count) == 0 &&
           bmc::gatesign::writeRegister(readCountRegister, 0) == 0;
}

// Moves the caller's cursor on by 8 characters for each byte. The room is not checked here: the
// caller must have sized the buffer for count * 8 more characters.
void appendBitText(char** cursor, const unsigned char* bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        format_bit_string(cursor, bytes[i]);
    }
}

// The page counts serve as loop limits and as terms of buffer offsets, so a negative one is
// refused before any command is sent. Zero pages are accepted.
bool validDevice(const CpldDevice* device)
{
    return device != nullptr && device->nvcm0_pages >= 0 && device->nvcm1_pages >= 0;
}

// pem_auth passes the tag and the CPLD number to whichever text is chosen, so each text must keep
// exactly one %s and one %d, in that order.
const char* outcomeText(int rc)
{
    switch (rc) {
        case CPLDAUTH_SUCCESS:
            return "[%s]: PEM CPLD %d signature verification Succeeded\n";
        case CPLDAUTH_FAILURE:
            return "[%s]: PEM CPLD %d signature verification Failed\n";
        case CPLDAUTH_KEY_MISSING:
            return "[%s]: PEM CPLD %d: CPLD Public Key Missing\n";
        default:
            return "[%s]: PEM CPLD %d: Could not verify Signature\n";
    }
}

// The reads of pem_auth between enable and disable: 0 or the first
// failure's code.
int readSigned(const CpldDevice& device, std::vector<char>& message,
               std::vector<unsigned char>& signature)
{
    constexpr const char* tag = "pem_auth";
    // The read below moves this local pointer, while the vector itself keeps its size. pem_auth
    // has already sized both vectors for the device.
    char* cursor = message.data();
    if (read_section(&device, PEM_SECTION_CFG, &cursor) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Failed to read PEM CFG Section", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    // The signature goes to its own buffer, so reading it between the two message parts does not
    // disturb the message text.
    if (read_sig(&device, signature.data(), static_cast<int>(signature.size())) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Failed to read PEM SIG Section", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    // The feature row text must follow the configuration text without a gap, as both are verified
    // as one message. The position is computed afresh from the page count: 100 pages of 16 bytes
    // put it at offset 100 * 16 * 8 = 12800.
    cursor = message.data() +
             static_cast<std::size_t>(device.nvcm0_pages) * PEM_PAGE_SIZE * bitTextPerByte;
    if (read_feature_row(&cursor) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Failed to read PEM Feature Row Section", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    return 0;
}

} // namespace

extern "C" {

// The command constant is the row number, so a row can't be moved or inserted without changing the
// constants. The last column is the number of data bytes; it must not exceed PEM_BUFFER_SIZE,
// because it limits the loops over the buffer registers, and the caller's buffer must hold at
// least that many bytes.
const unsigned char cpld_command_table[PEM_COMMAND_COUNT][6] = {
    {0xE0, 0x00, 0x00, 0x00, PEM_DIRECTION_READ, 4},   // IDCODE_PUB
    {0x74, 0x08, 0x00, 0x00, PEM_DIRECTION_READ, 0},   // ISC_ENABLE_X
    {0x73, 0x01, 0x00, 0x01, PEM_DIRECTION_READ, 16},  // LSC_READ_INCR_NV
    {0x0E, 0x0C, 0x00, 0x00, PEM_DIRECTION_READ, 0},   // ISC_ERASE
    {0x5E, 0x00, 0x00, 0x00, PEM_DIRECTION_READ, 0},   // ISC_PROGRAM_DONE
    {0x46, 0x00, 0x00, 0x00, PEM_DIRECTION_READ, 0},   // LSC_INIT_ADDR_NVCM0
    {0x47, 0x00, 0x00, 0x00, PEM_DIRECTION_READ, 0},   // LSC_INIT_ADDR_NVCM1
    {0x70, 0x00, 0x00, 0x01, PEM_DIRECTION_WRITE, 16}, // LSC_PROG_INCR_NV
    {0x3C, 0x00, 0x00, 0x00, PEM_DIRECTION_READ, 4},   // LSC_READ_STATUS
    {0x79, 0x00, 0x00, 0x00, PEM_DIRECTION_READ, 0},   // LSC_REFRESH
    {0x26, 0x00, 0x00, 0x00, PEM_DIRECTION_READ, 0},   // ISC_DISABLE
    {0xB4, 0x00, 0x00, 0x00, PEM_DIRECTION_WRITE, 4},  // LSC_WRITE_ADDRESS
    {0xE7, 0x00, 0x00, 0x00, PEM_DIRECTION_READ, 8},   // LSC_READ_FEATURE
    {0xFB, 0x00, 0x00, 0x00, PEM_DIRECTION_READ, 2},   // LSC_READ_FEABITS
    {0xC2, 0x00, 0x00, 0x00, PEM_DIRECTION_WRITE, 4},  // ISC_PROGRAM_USERCODE
    {0xC0, 0x00, 0x00, 0x00, PEM_DIRECTION_READ, 4},   // USERCODE
    {0xFF, 0xFF, 0xFF, 0xFF, PEM_DIRECTION_READ, 0},   // NOOP
};

// Runs one transaction in a fixed order: wait until the bridge is idle, set opcode and operands,
// set direction and counts, load the data to be written, start, collect the data read, clear the
// status register. The caller gives no length; the table row decides how many bytes of data are
// read or written.
int send_to_cpld(int command, unsigned char* data)
{
    constexpr const char* tag = "send_to_cpld";
    // Checked before the number is used as an index into the table.
    if (command < 0 || command >= PEM_COMMAND_COUNT) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: No command %d in the command table", tag, command);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    const unsigned char* row = cpld_command_table[command];
    const int count = row[PEM_CMD_COUNT];

    // The command registers are shared by all transactions, so they must not be overwritten while
    // the previous one is still running. The code is passed on unchanged because disable needs to
    // recognise a failed status read.
    if (int rc = waitWhileBusy(tag); rc != 0) {
        return rc;
    }
    // The start value has not been written yet, so a failure here leaves a partly set command that
    // was not started.
    if (bmc::gatesign::writeRegister(commandRegister, row[PEM_CMD_OPCODE]) != 0 ||
        bmc::gatesign::writeRegister(operandRegisters[0], row[PEM_CMD_OPERAND_0]) != 0 ||
        bmc::gatesign::writeRegister(operandRegisters[1], row[PEM_CMD_OPERAND_1]) != 0 ||
        bmc::gatesign::writeRegister(operandRegisters[2], row[PEM_CMD_OPERAND_2]) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error setting opcode and operands", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }

    // Stays 0 for a write, whose setup failures return at once.
    int transaction = 0;
    int start = 0;
    switch (row[PEM_CMD_DIRECTION]) {
        case PEM_DIRECTION_READ:
            transaction = setReadCounts(count);
            if (transaction < 0) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: Error setting read bit and read count", tag);
                return CPLDAUTH_GENERIC_FAILURE;
            }
            // Commands without data, such as ISC_ENABLE_X or NOOP, have a count of 0 and may be
            // sent with a null pointer.
            if (count != 0 && data == nullptr) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: Read buff NULL\n", tag);
                return CPLDAUTH_GENERIC_FAILURE;
            }
            // The start comes after direction and counts because it sets the transaction going
            // with whatever the registers hold at that moment.
            start = bmc::gatesign::writeRegister(statusRegister, startValue);
            // Without a start no data comes: that is reported below, not
            // waited for.
            if (start == 0 && count != 0 && read_from_cpld(data, count) != 0) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: Error reading from cpld", tag);
                return CPLDAUTH_GENERIC_FAILURE;
            }
            break;
        case PEM_DIRECTION_WRITE:
            if (!setWriteCounts(count)) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: Error setting write bit and write count", tag);
                return CPLDAUTH_GENERIC_FAILURE;
            }
            // In a write row the pointer is required whatever the count is, unlike in a read row.
            if (data == nullptr) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: Read buff NULL\n", tag);
                return CPLDAUTH_GENERIC_FAILURE;
            }
            // The bytes must be in the buffer registers before the start is written, since the
            // transaction takes them from there.
            for (int i = 0; i < count; ++i) {
                if (bmc::gatesign::writeRegister(writeBuffers[i], data[i]) != 0) {
                    logMessage(LOG_LEVEL_ERROR, "[%s]: Error writing to write buffer", tag);
                    return CPLDAUTH_GENERIC_FAILURE;
                }
            }
            start = bmc::gatesign::writeRegister(statusRegister, startValue);
            break;
        default:
            // A row with neither direction would be started without any counts or data. The rows
            // of the present table all have one of the two.
            start = bmc::gatesign::writeRegister(statusRegister, startValue);
            break;
    }

    // The clear is written even when the start failed, and both results are judged together
    // afterwards.
    const int clear = bmc::gatesign::writeRegister(statusRegister, clearValue);
    if (clear != 0 || start != 0 || transaction != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending transaction or clearing status register",
                   tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    return 0;
}

// Second half of a read transaction: send_to_cpld has already written the start, and this waits
// for the data ready bit before it takes the bytes. Called without a start, it would poll until
// the timeout unless the bit was already set.
int read_from_cpld(unsigned char* buffer, int count)
{
    constexpr const char* tag = "read_from_cpld";
    // readBuffers has one register name for each byte and ends at PEM_BUFFER_SIZE, so a larger
    // count would index past it.
    if (count > PEM_BUFFER_SIZE) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Can't read more than 16 pages from cpld at a time", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    // A null buffer is accepted for a count of 0; the ready bit is then still waited for.
    if (count < 0 || (buffer == nullptr && count > 0)) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: No buffer for %d bytes", tag, count);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    bool ready = false;
    for (int poll = 0; poll < maxPolls && !ready; ++poll) {
        const int status = bmc::gatesign::readRegister(statusRegister);
        if (status < 0) {
            // A failed read holds no ready bit.
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error reading STATUS_ADDR", tag);
            return CPLDAUTH_GENERIC_FAILURE;
        }
        ready = (status & dataReadyBit) != 0;
    }
    if (!ready) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Timeout: PEM data ready bit", tag);
        return CPLDAUTH_TIMEOUT;
    }
    // Bytes are stored as they arrive, so after a failure in the middle the start of the buffer is
    // already overwritten.
    for (int i = 0; i < count; ++i) {
        const int byte = bmc::gatesign::readRegister(readBuffers[i]);
        if (byte < 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error reading from cpld", tag);
            return CPLDAUTH_GENERIC_FAILURE;
        }
        buffer[i] = static_cast<unsigned char>(byte);
    }
    return 0;
}

// Waits for the PEM device itself, while waitWhileBusy waits for the bridge in front of it. Each
// try reads the device's status word with a full LSC_READ_STATUS transaction. Commands that take
// the device some time, such as enabling, are followed by this wait.
int wait_for_ready(void)
{
    constexpr const char* tag = "wait_for_ready";
    for (int attempt = 0; attempt < maxPolls; ++attempt) {
        // Cleared on each try, so bits from an earlier status word can't be mistaken for the
        // current state.
        unsigned char status[statusWordBytes] = {};
        if (send_to_cpld(LSC_READ_STATUS, status) != 0) {
            // The word was not read: it says nothing about the device.
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending LSC_READ_STATUS\n", tag);
            // The failed try still counts, so a bridge that keeps failing ends in the timeout
            // instead of an endless loop.
            continue;
        }
        // The status word arrives as 4 bytes, and the busy flag is looked for in just one of them.
        if ((status[PEM_STATUS_BYTE] & PEM_STATUS_BUSY) == 0) {
            return 0;
        }
    }
    logMessage(LOG_LEVEL_ERROR, "[%s]: Timeout: PEM wait for ready", tag);
    return CPLDAUTH_TIMEOUT;
}

// Brings the bridge to a known state before pem_auth sends its first real command. The order
// matters: the reset is written first, then a NOOP is sent through the bridge, and only then is
// the device asked whether it is ready.
int reset_PEM_state_machine(void)
{
    constexpr const char* tag = "reset_PEM_state_machine";
    if (bmc::gatesign::writeRegister(resetRegister, PEM_RESET_VALUE) < 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Failed to set SPI reset", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Set SPI reset", tag);
    // NOOP has no data bytes, so no buffer is needed.
    if (send_to_cpld(NOOP, nullptr) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending NOOP opcode for SPI reset", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    if (wait_for_ready() != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error waiting for ready", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: SPI Reset Done.\n", tag);
    return 0;
}

// Puts the device into programming mode, in which pem_auth does its memory reads. Once this has
// succeeded, disable must follow on every path.
int enable(void)
{
    constexpr const char* tag = "enable";
    if (send_to_cpld(ISC_ENABLE_X, nullptr) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending ISC_ENABLE_X opcode", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    // Sending the command does not mean it is finished, so the device must report ready before the
    // first read.
    if (wait_for_ready() != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error waitig for ready", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Enable Done.\n", tag);
    return 0;
}

int disable(void)
{
    constexpr const char* tag = "disable";
    // A busy poll whose status read failed sent nothing to the device: the
    // command is sent again (a ready wait polls again the same way), so a
    // failed read does not leave the CPLD in programming mode.
    int sent = CPLDAUTH_DATA_READ_ERROR;
    // The starting value of sent lets the first try run. After that only a failed status read
    // repeats the command; success, a timeout or any other error ends the loop at once.
    for (int attempt = 0; attempt < maxPolls && sent == CPLDAUTH_DATA_READ_ERROR; ++attempt) {
        sent = send_to_cpld(ISC_DISABLE, nullptr);
    }
    if (sent != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending ISC_DISABLE opcode", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    // The device counts as having left programming mode only when it reports ready after the
    // command.
    if (wait_for_ready() != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error waiting for ready", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Disable Done.\n", tag);
    return 0;
}

int get_pem_device_id(CpldDevice* device)
{
    constexpr const char* tag = "get_pem_device_id";
    if (device == nullptr) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: No device record", tag);
        return CPLDAUTH_UNKNOWN_DEVICE;
    }
    // The record only ever describes the device just read.
    *device = CpldDevice{};
    // Four bytes match the count in the IDCODE_PUB row.
    unsigned char id[deviceIdBytes] = {};
    if (send_to_cpld(IDCODE_PUB, id) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending IDCODE_PUB opcode", tag);
        return CPLDAUTH_UNKNOWN_DEVICE;
    }
    // The first byte read is the highest: 0x61, 0x2B, 0xE0, 0x43 give 0x612BE043, which is in the
    // device table. Each byte is widened to 32 unsigned bits first, so that the shift by 24 can't
    // run into the sign bit of an int.
    const uint32_t readId = (uint32_t{id[0]} << 24) | (uint32_t{id[1]} << 16) |
                            (uint32_t{id[2]} << 8) | uint32_t{id[3]};
    logMessage(LOG_LEVEL_INFO, "[%s]: Device ID: %.8x", tag, readId);
    const auto row = bmc::gatesign::findDevice(readId);
    // For an unknown id the caller's record stays zeroed, so no page counts of another device can
    // be used by mistake.
    if (!row) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: CPLD Device Unknown\n", tag);
        return CPLDAUTH_UNKNOWN_DEVICE;
    }
    *device = *row;
    return 0;
}

// Appends the feature row as 80 characters of bit text, in the order in which the bytes were read.
// The reordering and bit reversal that primary.cpp applies to its feature row are not done here.
int read_feature_row(char** cursor)
{
    constexpr const char* tag = "read_feature_row";
    if (cursor == nullptr || *cursor == nullptr) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: No buffer for the feature row", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    unsigned char row[featureRowBytes] = {};
    if (send_to_cpld(LSC_READ_FEATURE, row) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending LSC_READ_FEATURE opcode", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    // The first command fills bytes 0 to 7 and this one bytes 8 and 9.
    if (send_to_cpld(LSC_READ_FEABITS, row + featureBytes) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending LSC_READ_FEABITS opcode", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    static_assert(featureBytes + featureBitsBytes == featureRowBytes);
    // Text is written only after both reads succeeded, so on an error the caller's cursor has not
    // moved.
    appendBitText(cursor, row, featureRowBytes);
    logMessage(LOG_LEVEL_INFO, "[%s]: Read FeatureRow Done.\n", tag);
    return 0;
}

// Reads the signature as raw bytes from the last pages of NVCM1. The start page is worked out from
// the end of the memory, so a wrong page count in the device table would make this read the wrong
// place.
int read_sig(const CpldDevice* device, unsigned char* buffer, int length)
{
    constexpr const char* tag = "read_sig";
    const int pages = length / PEM_PAGE_SIZE;
    // The length must be whole pages, because each command delivers a full page and a remainder
    // would stay unread. More pages than the device has would make the start page below negative.
    if (!validDevice(device) || buffer == nullptr || length < 0 || length % PEM_PAGE_SIZE != 0 ||
        pages > device->nvcm1_pages || pages > 0xFFFF) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: No room for %d signature bytes", tag, length);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    // For example, 512 bytes are 32 pages of 16; with 767 pages in NVCM1 the signature starts at
    // page 735 and runs to the last page, 766.
    const int page = device->nvcm1_pages - pages;
    // The address has two bytes for the page number; a larger one would be cut and point to a
    // different page.
    if (page > 0xFFFF) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Page %d does not fit the address", tag, page);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    // The page number goes high byte first: page 735 is 0x02DF, so the last two bytes are 0x02 and
    // 0xDF.
    unsigned char address[4] = {ufmAddressFlag, 0x00, static_cast<unsigned char>(page >> 8),
                                static_cast<unsigned char>(page & 0xFF)};
    if (send_to_cpld(LSC_WRITE_ADDRESS, address) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending LSC_WRITE_ADDRESS opcode", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    // Every page is read even after a failed one, but a signature with a
    // page missing is a read error, not a signature that does not verify.
    int rc = 0;
    // The read command carries no page number. It delivers the page at the current address and
    // moves on, so the pages have to be read in sequence after the address was set.
    for (int p = 0; p < pages; ++p) {
        if (send_to_cpld(LSC_READ_INCR_NV, buffer + p * PEM_PAGE_SIZE) != 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending LSC_READ_INCR_NV\n", tag);
            rc = CPLDAUTH_GENERIC_FAILURE;
        }
    }
    if (rc == 0) {
        logMessage(LOG_LEVEL_INFO, "[%s]: Read Signature Done.\n", tag);
    }
    return rc;
}

// Appends a whole memory section to the text at the cursor, one character for each bit, and leaves
// the cursor behind the last one. The caller's buffer needs pages * PEM_PAGE_SIZE * 8 characters;
// the room is not checked here.
int read_section(const CpldDevice* device, int section, char** cursor)
{
    constexpr const char* tag = "read_section";
    int pages = 0;
    // The arguments are checked just for the two known sections, so an unknown section gives
    // CPLDAUTH_NO_SECTION even with a null device or buffer.
    if (section == PEM_SECTION_CFG || section == PEM_SECTION_UFM) {
        if (!validDevice(device) || cursor == nullptr || *cursor == nullptr) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: No device or buffer", tag);
            return CPLDAUTH_GENERIC_FAILURE;
        }
    }
    switch (section) {
        case PEM_SECTION_CFG:
            // Sets the device's address to the start of the section. Without it the reads below
            // would go on from wherever an earlier read stopped.
            if (send_to_cpld(LSC_INIT_ADDR_NVCM0, nullptr) != 0) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending LSC_INIT_ADDR_NVCM0 opcode", tag);
                return CPLDAUTH_GENERIC_FAILURE;
            }
            pages = device->nvcm0_pages;
            break;
        case PEM_SECTION_UFM:
            if (send_to_cpld(LSC_INIT_ADDR_NVCM1, nullptr) != 0) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending LSC_INIT_ADDR_NVCM1 opcode", tag);
                return CPLDAUTH_GENERIC_FAILURE;
            }
            pages = device->nvcm1_pages;
            break;
        default:
            logMessage(LOG_LEVEL_ERROR, "[%s]: No Valid Section", tag);
            return CPLDAUTH_NO_SECTION;
    }
    for (int p = 0; p < pages; ++p) {
        // The raw page needs a buffer of its own because the text made from it is eight times as
        // long.
        unsigned char page[PEM_PAGE_SIZE] = {};
        // The first failed page ends the read, unlike in read_sig. The cursor then stands behind
        // the pages already converted, so the text must not be used.
        if (send_to_cpld(LSC_READ_INCR_NV, page) != 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error sending LSC_READ_INCR_NV opcode", tag);
            return CPLDAUTH_GENERIC_FAILURE;
        }
        appendBitText(cursor, page, PEM_PAGE_SIZE);
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Read %s Done.\n", tag, sectionNames[section]);
    return 0;
}

// Checks one PEM CPLD from reset to verdict. The number passed in is used just for the log, where
// 0 appears as CPLD 1; it does not select a device here.
int pem_auth(int cpld)
{
    constexpr const char* tag = "pem_auth";
    if (reset_PEM_state_machine() != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error setting reset SPI", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Authenticating CPLD %d\n", tag, cpld + 1);
    CpldDevice device{};
    // The code is passed on as it is, so the caller can tell an unknown device from other
    // failures.
    if (int rc = get_pem_device_id(&device); rc != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: No device id found for this CPLD\n", tag);
        return rc;
    }
    // The returns inside are written as int so that the lambda has a single return type, the same
    // as that of the failure value.
    return bmc::gatesign::guarded(tag, int{CPLDAUTH_GENERIC_FAILURE}, [&] {
        std::vector<char> message;
        std::vector<unsigned char> signature;
        // Both buffers are allocated before enable, so running out of memory here can't leave the
        // device in programming mode. The inner catch gives this case its own code instead of the
        // general one from guarded.
        try {
            // The size is exact, with no terminator: 3198 pages of 16 bytes make 409344
            // characters, and the feature row adds 80, for 409424 in all.
            message.assign(static_cast<std::size_t>(device.nvcm0_pages) * PEM_PAGE_SIZE *
                                   bitTextPerByte +
                               featureRowBytes * bitTextPerByte,
                           '\0');
            signature.assign(CPLD_SIGNATURE_SIZE, 0);
        } catch (const std::bad_alloc&) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Malloc Failed\n", tag);
            return int{CPLDAUTH_NO_MEMORY};
        }
        if (enable() != 0) {
            return int{CPLDAUTH_GENERIC_FAILURE};
        }
        // From here on the CPLD is in programming mode: every path leaves it.
        int rc = readSigned(device, message, signature);
        if (rc == 0) {
            // The whole vector is verified, so a single character too many or too few would make
            // the signature fail.
            rc = do_Validate_SHA256_RSA4096(CPLD_PUBLIC_KEY_FILE, message.data(), message.size(),
                                            signature.data(), signature.size());
            logMessage(rc == CPLDAUTH_SUCCESS ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR, outcomeText(rc),
                       tag, cpld + 1);
        }
        // disable runs whatever the outcome was. Its failure turns a success into a failure, but
        // an earlier error code is kept because it says more about the cause.
        if (disable() != 0 && rc == CPLDAUTH_SUCCESS) {
            rc = CPLDAUTH_GENERIC_FAILURE;
        }
        return rc;
    });
}

} // extern "C"
