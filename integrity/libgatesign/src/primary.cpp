// The primary CPLD's signature check: configuration, feature row and
// signature are read byte by byte through a handshake on two CPLD
// registers, and the signature is verified over the bit text of the first
// two.

#include "internal.hpp"

#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* controlRegister = "GATESIG_CTRL_REG_BYTE";
constexpr const char* fifoRegister = "GATESIG_READ_FIFO_DATA_REG";

// Control byte: bit 2 starts a read, bits 5-7 select its kind, bit 1 takes
// the byte; the CPLD sets 0x10 and then 0x08 while a byte is ready.
constexpr int startBit = 2;
// The kind is shifted into the top three bits, so it has to be between 0 and 7; kind 3, for
// example, is written as 0x60.
constexpr int kindBit = 5;
constexpr int takenBit = 1;
constexpr int readyFirst = 0x10;
constexpr int readyByte = 0x08;

// With the first read before them, check_bit reads the register at most 2000001 times.
constexpr int maxFurtherPolls = 2'000'000;
constexpr int detectAttempts = 5;
// Applied after an unknown id, not after a failed read, which is retried at once.
constexpr auto unknownDevicePause = 5s;
constexpr int featureRowBytes = 10;
constexpr int deviceIdBytes = 4;
constexpr int bitTextPerByte = 8;
constexpr int pageBytes = 16;

// The feature row is signed in this byte order, each byte's bits reversed.
constexpr int featureOrder[featureRowBytes] = {7, 6, 5, 4, 3, 2, 1, 0, 9, 8};

// Mirrors the bits: 0x13 (00010011) becomes 0xC8 (11001000).
unsigned char reversed(unsigned char byte)
{
    unsigned char out = 0;
    for (int i = 0; i < 8; ++i) {
        if ((byte & (1u << i)) != 0) {
            out = static_cast<unsigned char>(out | (1u << (7 - i)));
        }
    }
    return out;
}

// These kinds need one char of buffer for each byte read, those of storesText eight. Bytes of any
// other kind are read and dropped.
bool storesRaw(int kind)
{
    return kind == AUTH_READ_SIGNATURE || kind == AUTH_READ_DEVICE_ID;
}

bool storesText(int kind)
{
    return kind == AUTH_READ_CONFIGURATION || kind == AUTH_READ_FEATURE_ROW;
}

// One byte of the read in progress: both handshake bits, the data byte,
// the acknowledgement. 0 or the error.
int readByte(unsigned char& byte)
{
    int last = 0;
    // The two ready bits are awaited in the order in which the CPLD sets them; the data register
    // is read only after both were seen.
    if (int rc = check_bit(&last, readyFirst); rc != 0) {
        return rc;
    }
    if (int rc = check_bit(&last, readyByte); rc != 0) {
        return rc;
    }
    const int data = bmc::gatesign::readRegister(fifoRegister);
    if (data < 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Can't read data from Primary Control Reg Fifo\n",
                   "read_sector");
        return CPLDAUTH_DATA_READ_ERROR;
    }
    byte = static_cast<unsigned char>(data);
    // Acknowledged last, because this tells the CPLD that the byte was taken and the next one may
    // follow.
    return write_auth_ctrl(takenBit, 1);
}

// These texts take just the tag, unlike the ones in pem.cpp, which also take a CPLD number.
const char* outcomeText(int rc)
{
    switch (rc) {
        case CPLDAUTH_SUCCESS:
            return "[%s]: Signature verification Succeeded \n";
        case CPLDAUTH_FAILURE:
            return "[%s]: Signature verification Failed \n";
        case CPLDAUTH_KEY_MISSING:
            return "[%s]: CPLD Public Key Missing\n";
        default:
            return "[%s]: Could not verify Signature \n";
    }
}

} // namespace

extern "C" {

// Writes the whole control byte, not a single bit: the other bits are written as 0, so setting bit
// 2 writes 0x04.
int write_auth_ctrl(int bit, int value)
{
    constexpr const char* tag = "write_auth_ctrl";
    if (bit < 0 || bit > 7) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Bit %d is not in the control byte\n", tag, bit);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    // Bits shifted beyond the byte are dropped: value 9 at bit 5 would be 0x120 and is written as
    // 0x20.
    const auto byte = static_cast<int>((static_cast<unsigned int>(value) << bit) & 0xFFu);
    if (bmc::gatesign::writeRegister(controlRegister, byte) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Cpld write error\n", tag);
        return CPLDAUTH_CTRL_READ_ERROR;
    }
    return 0;
}

// Polls until all bits of the mask are set at the same time. lastValue may be null; otherwise it
// receives each value read, so after a timeout it holds the last one.
int check_bit(int* lastValue, int mask)
{
    constexpr const char* tag = "check_bit";
    int value = bmc::gatesign::readRegister(controlRegister);
    for (int polls = 0;; ++polls) {
        if (value < 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Cpld read error\n", tag);
            return CPLDAUTH_CTRL_READ_ERROR;
        }
        if (lastValue != nullptr) {
            *lastValue = value;
        }
        if ((value & mask) == mask) {
            return 0;
        }
        if (polls == maxFurtherPolls) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Timeout\n", tag);
            return CPLDAUTH_TIMEOUT;
        }
        value = bmc::gatesign::readRegister(controlRegister);
    }
}

// Starts a read, selects its kind and takes count bytes through readByte. For the text kinds the
// caller's cursor moves on by 8 characters for each byte written out, so a second read can
// continue there. For the raw kinds the cursor stays where it is.
int read_sector(char** cursor, int kind, int count)
{
    constexpr const char* tag = "read_sector";
    if (count < 0 ||
        ((storesRaw(kind) || storesText(kind)) && (cursor == nullptr || *cursor == nullptr))) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: No buffer for %d bytes of kind %d\n", tag, count, kind);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    if (int rc = write_auth_ctrl(startBit, 1); rc != 0) {
        return rc;
    }
    if (int rc = write_auth_ctrl(kindBit, kind); rc != 0) {
        return rc;
    }
    // The feature row is signed in a different order than it arrives, so it is collected here
    // first and written out after the loop.
    unsigned char feature[featureRowBytes] = {};
    for (int i = 0; i < count; ++i) {
        unsigned char byte = 0;
        if (int rc = readByte(byte); rc != 0) {
            return rc;
        }
        if (kind == AUTH_READ_FEATURE_ROW) {
            // Bytes beyond the tenth are still read and acknowledged, but not kept.
            if (i < featureRowBytes) {
                feature[i] = byte;
            }
        } else if (kind == AUTH_READ_CONFIGURATION) {
            format_bit_string(cursor, byte);
        } else if (storesRaw(kind)) {
            (*cursor)[i] = static_cast<char>(byte);
        }
    }
    if (kind == AUTH_READ_FEATURE_ROW) {
        // The output starts with byte 7, mirrored, and ends with byte 8. It is 80 characters long
        // whatever count was.
        for (int index : featureOrder) {
            format_bit_string(cursor, reversed(feature[index]));
        }
    }
    return 0;
}

int detect_device_type(char** /*cursor*/, CpldDevice* device)
{
    constexpr const char* tag = "detect_device_type";
    if (device == nullptr) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: No device record\n", tag);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    // Holds the result of the latest try, which is what the caller gets once all tries are used
    // up.
    int rc = CPLDAUTH_UNKNOWN_DEVICE;
    for (int attempt = 0; attempt < detectAttempts; ++attempt) {
        // A record is only ever that of the device just read.
        *device = CpldDevice{};
        unsigned char id[deviceIdBytes] = {};
        // The device id is a raw kind, so read_sector fills the four bytes of id through this
        // pointer.
        char* at = reinterpret_cast<char*>(id);
        rc = read_sector(&at, AUTH_READ_DEVICE_ID, deviceIdBytes);
        if (rc != 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Device ID read error Error Code = %d\n", tag, rc);
            continue;
        }
        const uint32_t readId = (uint32_t{id[0]} << 24) | (uint32_t{id[1]} << 16) |
                                (uint32_t{id[2]} << 8) | uint32_t{id[3]};
        // Without a match the record stays zeroed, and device_num 0 then marks the device as
        // unknown below.
        if (const auto row = bmc::gatesign::findDevice(readId)) {
            *device = *row;
        }
        logMessage(LOG_LEVEL_INFO,
                   "[%s]: DeviceID=%08x, DeviceNum=%d, NVCM0_pages=%d, NVCM1_pages=%d, "
                   "Read_DeviceID=%08x\n",
                   tag, device->device_id, device->device_num, device->nvcm0_pages,
                   device->nvcm1_pages, readId);
        if (device->device_num != 0) {
            return 0;
        }
        logMessage(LOG_LEVEL_ERROR, "[%s]: CPLD Device Unknown\n", tag);
        bmc::gatesign::pause(unknownDevicePause);
        rc = CPLDAUTH_UNKNOWN_DEVICE;
    }
    return rc;
}

int do_Auth(CpldDevice* device)
{
    constexpr const char* tag = "do_Auth";
    logMessage(LOG_LEVEL_INFO, "[%s]: Authenticating Primary CPLD\n", tag);
    // This also rejects a null device, so the code below can use the pointer.
    if (int rc = detect_device_type(nullptr, device); rc != 0) {
        return rc;
    }
    return bmc::gatesign::guarded(tag, int{CPLDAUTH_GENERIC_FAILURE}, [&] {
        const auto configBytes = static_cast<std::size_t>(device->nvcm0_pages) * pageBytes;
        // Sized for both text parts without a terminator, as the whole vector is what gets
        // verified.
        std::vector<char> message(configBytes * bitTextPerByte + featureRowBytes * bitTextPerByte);
        std::vector<char> signature(CPLD_SIGNATURE_SIZE);

        char* text = message.data();
        const int config =
            read_sector(&text, AUTH_READ_CONFIGURATION, static_cast<int>(configBytes));
        // text now stands behind the configuration, so the feature row follows it without a gap.
        const int feature = read_sector(&text, AUTH_READ_FEATURE_ROW, featureRowBytes);
        char* raw = signature.data();
        const int sig = read_sector(&raw, AUTH_READ_SIGNATURE, CPLD_SIGNATURE_SIZE);
        // All three reads are made even if an early one fails. A single failure comes back as its
        // own code.
        if (const int failed = config | feature | sig; failed != 0) {
            return failed;
        }

        const int rc = do_Validate_SHA256_RSA4096(
            CPLD_PUBLIC_KEY_FILE, message.data(), message.size(),
            reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
        logMessage(rc == CPLDAUTH_SUCCESS ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR, outcomeText(rc), tag);
        return rc;
    });
}

// Writes eight characters, highest bit first, and moves the cursor behind them: 0xA5 becomes
// 10100101. No terminator is added, so repeated calls build one unbroken text.
void format_bit_string(char** cursor, unsigned char byte)
{
    if (cursor == nullptr || *cursor == nullptr) {
        return;
    }
    for (int bit = 7; bit >= 0; --bit) {
        *(*cursor)++ = (byte & (1u << bit)) != 0 ? '1' : '0';
    }
}

} // extern "C"
