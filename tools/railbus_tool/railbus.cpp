/*
 * Talks to the power supplies through the power library, either once from command line options or
 * repeatedly from a menu. Tool::run() fills the block that the library calls work on, then
 * commandLine() parses everything before it acts, or enters menu() when there are no arguments.
 * Both ways end in the same helpers, pmbusRead(), pmbusWrite(), slotAction(), slotStatus() and
 * insertRemoveCheck(). Numbers go through one bounded parser, so the narrowing to bytes loses
 * nothing. The debug marker is a file that must be removed by whoever created it.
 */
#include "railbus.hpp"

#include "boardroot/boardroot.hpp"
#include "pmbuspelma.h"
#include "segmem.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

namespace bmc::railbus {

namespace {

constexpr int powerDataSegment = 20;
constexpr int loggerPriority = 1;
constexpr int loggerModule = 65;
// The most characters of an answer line that are kept, and also the largest buffer size untaint()
// accepts; answerSize has to stay within it.
constexpr std::size_t untaintLimit = 511;
constexpr std::size_t answerSize = 256;
// A menu choice is cut to this many characters, which is enough for "100" and a sign.
constexpr std::size_t choiceWidth = 4;
constexpr long exitChoice = 100;

// Long options without a letter of their own.
constexpr int debugOption = 0x100;
// Both values lie above any character code, so they cannot collide with an option letter or with
// getopt's '?'.
constexpr int statusChangedOption = 0x101;

const char* const menuLines[] = {
    "------------------------------",
    "PMBus Lib Tool                ",
    "------------------------------",
    "   1 : Read PSU                    ",
    "   2 : Write PSU                   ",
    "",
    "   8 : Check for PSU Insert/Remove ",
    "   9 : Check PSU Slot              ",
    "  10 : Enable PSU Slot             ",
    "  11 : Disable PSU Slot            ",
    "",
    "  98 : Enable Debug Mode           ",
    "  99 : Disable Debug Mode          ",
    " 100 : Exit                        ",
    "",
};

// The usage text: each entry, and whether a line end follows it.
struct UsageText
{
    const char* text;
    bool line;
};

// An entry without a line end is continued by the next one, which is how an option and its
// description come to share a line.
const UsageText usageTexts[] = {
    {"\nPMBus Lib Tool", true},
    {"Usage: railbus_tool [OPTIONS]", true},
    {"\nOPTIONS", true},
    {"\t--debug", false},
    {"\tEnables debug output from write and read commands.\n", true},
    {"\t--status-changed", false},
    {"\t******DOES SAME AS insert/remove\n\t\t\t not sure what that means though******", true},
    {"\t-p\tslot_number", true},
    {"\t\tThe PSU from/to which to read/write, respectively.\n", true},
    {"\t-s, --slot-status", false},
    {"\t******DOES THE SAME AS enable/disable\n\t\t not sure what that means though****\n", true},
    {"\t-r\tnum_bytes", true},
    {"\t\tRead mode. Reads num_bytes bytes from a specified PSU", true},
    {"\t\t\tsee \"EXAMPLES\" for sample usage\n", true},
    {"\t-w\tnum_bytes", false},
    {"\tWrite mode. See \"EXAMPLES\" for sample usage\n", true},
    {"\t-c\tcommand_code", true},
    {"\t\t\tThe command code, see \"EXAMPLES\" for sample usage\n", true},
    {"\t-e\tslot_num", true},
    {"\t\tEnables the PSU Slot slot_num\n", true},
    {"\t-d\tslot_num", true},
    {"\t\tDisables the PSU Slot slot_num\n", true},
    {"\t-h, --help", false},
    {"\tDisplays this help.\n", true},
    {"EXAMPLES", true},
    {"\t********STILL A WORK IN PROGRESS, NEED TO FINISH THIS EVENTUALLY****\n", true},
    {"\trailbus_tool -r 4 -p 0 -c 0xda", true},
    {"\t\tReads 4 bytes from PSU 0\n", true},
    {"\t-w -p 0 -c 0xB0 0xFE 0xED 0xBE 0xEF [# bytes to write] [bytes to write]", true},
    {"\t***NOT WORKING***Writes the bytestream 0xFEEDBEEF to PSU 0 \n", true},
};

// What the command line asks for.
struct Options
{
    bool help = false;
    bool write = false;
    bool slotStatus = false;
    bool debug = false;
    bool statusChanged = false;
    bool psuGiven = false;
    bool readGiven = false;
    bool enableGiven = false;
    bool disableGiven = false;
    bool commandGiven = false;
    // The two failures differ: error prevents every action, while refused lets the other options
    // run and only makes the exit status 1.
    bool error = false;   // a value refused: the usage text instead
    bool refused = false; // an option getopt did not take
    uint8_t psu = 0;
    uint8_t readLength = 0;
    uint8_t enableSlot = 0;
    uint8_t disableSlot = 0;
    uint8_t command = 0;
};

const option longOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"slot-status", no_argument, nullptr, 's'},
    {"debug", no_argument, nullptr, debugOption},
    {"status-changed", no_argument, nullptr, statusChangedOption},
    {nullptr, 0, nullptr, 0},
};

// The byte of `value` when it was parsed within `max`.
bool takeByte(const std::optional<unsigned>& value, uint8_t& out)
{
    if (!value) {
        return false;
    }
    out = static_cast<uint8_t>(*value);
    return true;
}

// Only collects, and touches no device. A refused value sets error for good, since |= keeps it
// even when the same option follows again with a good value.
Options parseOptions(std::FILE* out, int argc, char** argv)
{
    Options o;
    optind = 0; // a fresh scan, also when the tool runs more than once in a process
    int option;
    while ((option = ::getopt_long(argc, argv, "hwsp:r:e:d:c:", longOptions, nullptr)) != -1) {
        switch (option) {
            case 'h':
                o.help = true;
                break;
            case 'w':
                o.write = true;
                break;
            case 's':
                o.slotStatus = true;
                break;
            case 'p':
                o.psuGiven = true;
                o.error |= !takeByte(parseDecimal(optarg, psuMax), o.psu);
                break;
            case 'r':
                o.readGiven = true;
                // Inclusive limit: a read of exactly blockBytes is accepted, and so is 0. The
                // length is decimal here, unlike the menu's.
                o.error |= !takeByte(parseDecimal(optarg, blockBytes), o.readLength);
                break;
            case 'e':
                o.enableGiven = true;
                o.error |= !takeByte(parseDecimal(optarg, psuMax), o.enableSlot);
                break;
            case 'd':
                o.disableGiven = true;
                o.error |= !takeByte(parseDecimal(optarg, psuMax), o.disableSlot);
                break;
            case 'c':
                o.commandGiven = true;
                o.error |= !takeByte(parseHex(optarg, 0xFF), o.command);
                break;
            case debugOption:
                o.debug = true;
                break;
            case statusChangedOption:
                o.statusChanged = true;
                break;
            case '?':
                // getopt said what it did not take.
                o.refused = true;
                break;
            default:
                // No option in the two lists leads here; it catches a letter added to them without
                // a case of its own.
                std::fprintf(out, "?? getopt returned character code 0%o ??\n",
                             static_cast<unsigned>(option));
                o.error = true;
                break;
        }
    }
    return o;
}

// Accepts ASCII letters, digits and dots only, so "1.05" passes and a space or a zero byte fails.
// An empty range counts as printable.
bool printable(const uint8_t* bytes, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
        const bool digit = b >= '0' && b <= '9';
        if (!letter && !digit && b != '.') {
            return false;
        }
    }
    return true;
}

// EOF is not blank, so loops that skip blanks must test for it themselves.
bool isBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A whole number in `base` (digits only) in [0, max].
std::optional<unsigned> parseDigits(std::string_view text, unsigned base, unsigned max)
{
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // The limit is tested after every digit, so a long input is refused early instead of
        // overflowing. With max 255, "300" goes 3, 30, 300 and fails at the third digit; "007"
        // gives 7.
        value = value * base + digit;
        if (value > max) {
            return std::nullopt;
        }
    }
    return static_cast<unsigned>(value);
}

} // namespace

std::optional<unsigned> parseDecimal(std::string_view text, unsigned max)
{
    return parseDigits(text, 10, max);
}

std::optional<unsigned> parseHex(std::string_view text, unsigned max)
{
    // The prefix is dropped only when something follows it: "0xB0" becomes "B0", or 176, while a
    // bare "0x" keeps its x and is refused as a digit. A sign is refused too.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    return parseDigits(text, 16, max);
}

// Goes through all the arguments even after a bad one, so that each bad value gets its message. On
// error the bytes may be incomplete, and the caller must look at error before using them.
ByteArguments convertByteArguments(std::FILE* out, int first, int argc, char* const* argv)
{
    ByteArguments result;
    bool tooMany = false;
    for (int i = first; i < argc; ++i) {
        const auto value = parseHex(argv[i], 0xFF);
        if (!value) {
            std::fprintf(out, "unexpected value for argv[%d]: %s\n", i, argv[i]);
            result.error = true;
            continue;
        }
        // The value is checked before the limit, so a malformed word past the last byte is still
        // reported as such. The excess itself is reported once, after the loop.
        if (result.bytes.size() == blockBytes) {
            tooMany = true;
            continue;
        }
        result.bytes.push_back(static_cast<uint8_t>(*value));
        std::fprintf(out, "%x ", *value);
    }
    if (tooMany) {
        std::fprintf(out, "at most %zu bytes can be written\n", blockBytes);
        result.error = true;
    }
    return result;
}

// The streams are borrowed: the tool reads and writes them but does not close them. The marker's
// name contains the process id and is fixed here, so creating and removing it use the same path.
Tool::Tool(std::FILE* in, std::FILE* out)
    : in_(in), out_(out), block_(std::make_unique<PowerdInfo>()),
      marker_(bmc::rooted("/var/run/libi2cdebugserial" + std::to_string(::getpid()) + ".log"))
{}

Tool::~Tool() = default;

int Tool::run(int argc, char** argv)
{
    // The power daemon's data into the block from byte 16 on; what the copy
    // gives is the power library's business.
    (void)Quor_shm_memread(powerDataSegment, block_->powerData, 0, POWERD_POWER_DATA_SIZE);
    // Comes after the copy and before any command, so the commands find the block both filled and
    // initialized.
    PowerManagerInit(block_.get());
    return commandLine(argc, argv);
}

// Gives 0 only when nothing was refused and each action that reports a result succeeded.
int Tool::commandLine(int argc, char** argv)
{
    std::fflush(out_); // before getopt's complaints on standard error
    Options o = parseOptions(out_, argc, argv);
    // With no arguments there is nothing to act on, so the menu takes over, and its exit status is
    // 0 whatever its commands gave.
    if (argc <= 1) {
        menu();
        return 0;
    }

    std::array<uint8_t, blockBytes> writeBuffer{};
    std::size_t writeLength = 0;
    // getopt_long normally moves plain words behind the options, so optind marks the first data
    // byte: in "-w -p 0 -c 0xB0 0xFE 0xED" the bytes are 0xFE and 0xED. Without -w such words are
    // ignored.
    if (optind < argc) {
        if (o.write) {
            std::fprintf(out_, "Read bytes: ");
            const ByteArguments bytes = convertByteArguments(out_, optind, argc, argv);
            // Fits, because convertByteArguments() keeps at most blockBytes bytes, the size of
            // writeBuffer.
            std::copy(bytes.bytes.begin(), bytes.bytes.end(), writeBuffer.begin());
            writeLength = bytes.bytes.size();
            o.error |= bytes.error;
        }
        std::fprintf(out_, "\n");
    }
    // Has to stay ahead of the actions below: one bad value or byte means that no slot is switched
    // and nothing is written.
    if (o.help || o.error) {
        usage();
        return o.error || o.refused ? 1 : 0;
    }

    bool ok = true;
    // Made before the actions and removed after them. When it cannot be created the actions still
    // run, and there is nothing to remove.
    const bool marker = o.debug && createMarker();
    // The actions run in this fixed order, not in that of the command line, and &= does not skip
    // the later ones after a failure. With -e 1 -d 1 the slot is enabled first and then disabled.
    if (o.enableGiven) {
        ok &= slotAction(true, o.enableSlot);
    }
    if (o.disableGiven) {
        ok &= slotAction(false, o.disableSlot);
    }
    if (o.slotStatus) {
        ok &= slotStatus();
    }
    if (o.statusChanged) {
        insertRemoveCheck();
    }
    // A transfer needs both -p and -c, and giving -r together with -w runs neither direction.
    if (o.readGiven && !o.write && o.psuGiven && o.commandGiven) {
        ok &= pmbusRead(o.psu, o.command, o.readLength);
    }
    if (o.write && !o.readGiven && o.psuGiven && o.commandGiven) {
        ok &= pmbusWrite(o.psu, o.command, static_cast<uint8_t>(writeLength), writeBuffer.data());
    }
    if (marker) {
        ok &= removeMarker();
    }
    return ok && !o.refused ? 0 : 1;
}

void Tool::usage()
{
    for (const auto& u : usageTexts) {
        std::fputs(u.text, out_);
        if (u.line) {
            std::fputc('\n', out_);
        }
    }
}

bool Tool::pmbusRead(uint8_t psu, uint8_t command, uint8_t length)
{
    std::fprintf(out_, "Reading %u bytes from PSU %u with command code %x\n", length, psu, command);
    // Guards the fixed buffer below. Callers have already limited the length, but a uint8_t could
    // hold up to 255.
    if (length > blockBytes) {
        std::fprintf(out_, "at most %zu bytes can be read\n", blockBytes);
        return false;
    }
    std::array<uint8_t, blockBytes> buffer{};
    // The library takes the command before the PSU, the reverse of this method's own order. Both
    // are uint8_t, so the compiler would not notice a swap.
    const uint8_t status =
        PMBus_req_block(block_.get(), command, psu, length, buffer.data(), 0, nullptr, 0);
    if (status != 0) {
        // The buffer starts as zeros, so Data0 is defined even if the failed call stored nothing.
        std::fprintf(out_, "%s Error: PBMusStatus=%02x, Data0=%02x\n ", "PMBusRead", status,
                     buffer[0]);
        return false;
    }
    std::fprintf(out_, "Data: ");
    for (std::size_t i = 0; i < length; ++i) {
        std::fprintf(out_, "0x%02x ", buffer[i]);
    }
    std::fprintf(out_, "\n");
    // The hex bytes always appear; the text line is added when every byte is printable, so 31 32
    // 2e 35 also shows as "12.5".
    if (printable(buffer.data(), length)) {
        const std::string text(buffer.begin(), buffer.begin() + length);
        std::fprintf(out_, "PSU-%d Value = %s\n", psu, text.c_str());
    }
    return true;
}

bool Tool::pmbusWrite(uint8_t psu, uint8_t command, uint8_t length, const uint8_t* bytes)
{
    std::fprintf(out_, "Writing %u bytes to PSU %u with command code %x\n", length, psu, command);
    if (length > blockBytes) {
        std::fprintf(out_, "at most %zu bytes can be written\n", blockBytes);
        return false;
    }
    uint8_t receive[4] = {};
    // A write uses the same call as a read, with a read length of 0 and the last argument 1
    // instead of 0. The small receive buffer is there only to be passed.
    const uint8_t status =
        PMBus_req_block(block_.get(), command, psu, 0, receive, length, bytes, 1);
    if (status != 0) {
        std::fprintf(out_, "PMBus write failed, status - %d!!\n", status);
        return false;
    }
    return true;
}

bool Tool::slotAction(bool enable, uint8_t slot)
{
    const int changed = enable ? power_enable_PSU_slot(slot) : power_disable_PSU_slot(slot);
    uint16_t state = 0;
    // Read back even when the change failed, so the line shows the present group state. If this
    // read fails as well, the initial 0 may be what is printed.
    const int read = psu_group_control_read(&state);
    std::fprintf(out_, "%s PSU %u [0x%02X]\n", enable ? "Enabling " : "Disabling", slot, state);
    return changed == 0 && read == 0;
}

bool Tool::slotStatus()
{
    uint16_t state = 0;
    const int rc = psu_group_control_read(&state);
    std::fprintf(out_, "PSU Enable/Disable RC:%d Data:0x%02X\n", rc, state);
    return rc == 0;
}

// Initializes the PSU management on every call, ahead of the check. Neither result is reported, so
// this cannot change the exit status.
void Tool::insertRemoveCheck()
{
    PowerPSUMgmtInit(block_.get(), nullptr);
    PowerPSUMgmtPSUCheck(block_.get());
}

// Creates the file, or accepts one that exists without truncating it, and closes it at once.
// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
bool Tool::createMarker()
{
    const int fd =
        ::open(marker_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(out_, "%s could not be created: %s\n", marker_.c_str(), std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

bool Tool::removeMarker()
{
    const int rc = ::unlink(marker_.c_str());
    if (rc != 0) {
        std::fprintf(out_, "%s could not be removed, status=0x%04x\n", marker_.c_str(),
                     static_cast<unsigned>(rc));
        return false;
    }
    return true;
}

// Reads one line and copies its first word into buffer. It returns 1 for a word, 0 for a blank
// line or an unusable size, and EOF at the end of the input or on a read error; buffer is not
// written in the EOF case.
int Tool::untaint(char* buffer, std::size_t size)
{
    if (size > untaintLimit || size == 0) {
        return 0;
    }
    // One line, at most untaintLimit characters of it kept; the rest of an
    // over-long line is dropped with it, not read as the next answer.
    std::string line;
    int c;
    // Tells an empty line from the end of the input, and lets a last line without a newline count:
    // "5" followed by EOF still gives "5".
    bool any = false;
    while ((c = std::getc(in_)) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (line.size() < untaintLimit) {
            line.push_back(static_cast<char>(c));
        }
    }
    if (c == EOF && std::ferror(in_)) {
        wattsuite_logger(loggerPriority, loggerModule, "%s: fgets error: %s!", "untaint",
                         std::strerror(errno));
        // Clears the stream's error state so that a later question can try to read again.
        std::clearerr(in_);
        return EOF;
    }
    if (!any) {
        return EOF;
    }
    // The first blank-delimited word (a zero byte ends the line's text).
    line.resize(std::strlen(line.c_str()));
    std::size_t at = 0;
    while (at < line.size() && isBlank(static_cast<unsigned char>(line[at]))) {
        ++at;
    }
    std::size_t end = at;
    // Stops one short of size to leave room for the terminator. For "  12 34" the word runs from 2
    // to 4 and "12" is copied; a longer word is cut to size - 1 characters.
    while (end < line.size() && !isBlank(static_cast<unsigned char>(line[end])) &&
           end - at < size - 1) {
        ++end;
    }
    if (end == at) {
        buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, line.data() + at, end - at);
    buffer[end - at] = '\0';
    return 1;
}

// Sets number only when it returns Word::number. text receives the word, cut to choiceWidth, for
// the message about an unknown option.
Tool::Word Tool::readChoice(long& number, std::string& text)
{
    int c;
    // Newlines are blanks too, so empty lines are passed over without drawing the menu again.
    do {
        c = std::getc(in_);
    } while (c != EOF && isBlank(c));
    if (c == EOF) {
        if (std::ferror(in_)) {
            wattsuite_logger(loggerPriority, loggerModule, "%s: read error: %s!", "menu",
                             std::strerror(errno));
            std::clearerr(in_);
        }
        return Word::end;
    }
    text.clear();
    while (c != EOF && !isBlank(c) && text.size() < choiceWidth) {
        text.push_back(static_cast<char>(c));
        c = std::getc(in_);
    }
    // Drops the rest of the line, so that it is not taken as the answer to the next question: "1
    // 5" chooses 1 and the 5 is lost. Nothing is read when the word already ended at the newline.
    while (c != EOF && c != '\n') {
        c = std::getc(in_); // the rest of the line goes with the choice
    }
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        digits.remove_prefix(1);
    }
    // parseDecimal() takes no sign, so it was removed above. Four characters cannot exceed 9999,
    // and "10000" arrives here as "1000".
    const auto value = parseDecimal(digits, 9999);
    if (!value) {
        return Word::other;
    }
    number = negative ? -static_cast<long>(*value) : static_cast<long>(*value);
    return Word::number;
}

std::optional<unsigned> Tool::answer(const char* prompt, bool hex, unsigned max)
{
    std::fputs(prompt, out_);
    // The prompt may have no line end, so it is flushed before the tool waits for input.
    std::fflush(out_);
    char buffer[answerSize];
    // A blank line, the end of the input and a read error all count as no answer, and the callers
    // then drop the command.
    if (untaint(buffer, sizeof buffer) != 1) {
        return std::nullopt;
    }
    return hex ? parseHex(buffer, max) : parseDecimal(buffer, max);
}

void Tool::menuRead()
{
    std::fprintf(out_, "Reading from PSU\n");
    const auto psu = answer("Enter PSU (0 based!): ", false, psuMax);
    if (!psu) {
        std::fputs("Invalid Bus number ", out_);
        return;
    }
    const auto command = answer("Enter PMBus Cmd: ", true, 0xFF);
    if (!command) {
        std::fputs("Invalid PMBus Cmd ", out_);
        return;
    }
    // The length is hexadecimal here: "10" asks for 16 bytes, and "80" is 128.
    const auto length = answer("Enter Read Len: ", true, blockBytes);
    if (!length) {
        std::fputs("Invalid Read Len ", out_);
        return;
    }
    std::fprintf(out_, "\n");
    pmbusRead(static_cast<uint8_t>(*psu), static_cast<uint8_t>(*command),
              static_cast<uint8_t>(*length));
}

void Tool::menuWrite()
{
    std::fprintf(out_, "Writing to PSU\n");
    // The menu asks for no data bytes. What it writes is the chosen number of zeros from this
    // block, so a length of 4 sends four zero bytes.
    const std::array<uint8_t, blockBytes> cleared{};
    const auto psu = answer("Enter PSU (0 based!): ", true, psuMax);
    if (!psu) {
        std::fputs("Invalid Bus number ", out_);
        return;
    }
    const auto command = answer("Enter PMBus Cmd: ", true, 0xFF);
    if (!command) {
        std::fputs("Invalid PMBus Cmd ", out_);
        return;
    }
    const auto length = answer("Enter Write Len: ", true, blockBytes);
    if (!length) {
        std::fputs("Invalid Write Len ", out_);
        return;
    }
    std::fprintf(out_, "\n");
    pmbusWrite(static_cast<uint8_t>(*psu), static_cast<uint8_t>(*command),
               static_cast<uint8_t>(*length), cleared.data());
}

void Tool::menuSlot(bool enable)
{
    std::fprintf(out_, "%s\n", enable ? "Enabling PSU Slot" : "Disabling PSU Slot");
    const auto slot = answer("Enter PSU (0 based): \n", false, psuMax);
    if (!slot) {
        std::fputs("Invalid Bus number ", out_);
        return;
    }
    // The narrowing below is exact, as answer() has already held the slot within psuMax.
    std::fprintf(out_, "\n");
    slotAction(enable, static_cast<uint8_t>(*slot));
}

// Prints the completion line itself, because menu() returns right after this call and does not
// reach its own. The line names the Exit option even when the input simply ended.
void Tool::leaveMenu()
{
    std::fprintf(out_, "Exiting Test\n");
    std::fprintf(out_, "\n\nCompleted last cmd option %ld\n", exitChoice);
    // Only a marker made by option 98 is removed, and clearing the flag keeps a second removal
    // from being tried.
    if (menuDebug_) {
        removeMarker();
        menuDebug_ = false;
    }
}

// Runs one command per round until Exit or the end of the input. Results of the commands are not
// collected; failures show only in what they print.
void Tool::menu()
{
    for (;;) {
        for (const char* line : menuLines) {
            std::fprintf(out_, "%s\n", line);
        }
        std::fputs("Enter option: ", out_);
        std::fflush(out_);
        long choice = 0;
        std::string text;
        switch (readChoice(choice, text)) {
            case Word::end:
                // The end of the input leaves the menu as Exit does.
                leaveMenu();
                return;
            case Word::other:
                std::fprintf(out_, "\nNot an option: %s\n", text.c_str());
                // Starts the next round of the outer loop, so no completion line follows an
                // unknown word. The break below leaves only this switch.
                continue;
            case Word::number:
                break;
        }
        switch (choice) {
            case 1:
                menuRead();
                break;
            case 2:
                menuWrite();
                break;
            case 8:
                std::fprintf(out_, "Check for PSU Insert/Remove\n");
                insertRemoveCheck();
                break;
            case 9:
                slotStatus();
                break;
            case 10:
                menuSlot(true);
                break;
            case 11:
                menuSlot(false);
                break;
            case 98:
                // Choosing 98 again while debugging is on does nothing. If the marker could not be
                // created the flag stays false, so 98 can be tried again.
                if (!menuDebug_) {
                    menuDebug_ = createMarker();
                }
                break;
            case 99:
                if (menuDebug_) {
                    removeMarker();
                    menuDebug_ = false;
                }
                break;
            case exitChoice:
                leaveMenu();
                return;
            // A number without an entry, such as 3 or -1, does nothing and still gets the
            // completion line below.
            default:
                break;
        }
        std::fprintf(out_, "\n\nCompleted last cmd option %ld\n", choice);
    }
}

} // namespace bmc::railbus
