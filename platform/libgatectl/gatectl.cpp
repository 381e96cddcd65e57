/*
 * Answers the CPLD calls from state files: pins and groups are 16-bit slots of one file, raw
 * registers are bytes of another, and link commands look up a reply table. Pin, group and register
 * accesses check the number, then the failure marks, and only then touch data, which for some pins
 * belongs to a device model instead of the file. Outputs are set only on success. The _from_buf
 * and _to_buf functions work purely on an image in the caller's memory, such as one from
 * cpld_read_buf. A stored pin write may also replace an ADC channel's file.
 */
#include "gatectl.h"

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "models.hpp"
#include "simstate/simstate.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bmc::simstate::KeptLock;

// A slot is two bytes, so this is the count of pin and group numbers the image has room for, and
// of their failure marks.
constexpr std::size_t slotCount = CPLD_BUF_SIZE / 2;
// Tables are indexed by the link number itself, counting from 0, so no offset for the first valid
// link is subtracted.
constexpr std::size_t linkCount = CPLD_TALLYWIRE_LINK_LAST + 1;
// One entry for each value of a uint8_t command, which is why commands need no range check.
constexpr std::size_t commandsPerLink = 256;
constexpr uint8_t presenceCommand = 4;
constexpr uint8_t policyQueryCommand = 2;
constexpr uint8_t policySetCommand = 10;
constexpr uint8_t noCardReply = 0x1E;
// Bits 3-4 of the policy query's reply hold the card's power policy; the set
// command puts policy 1 there.
constexpr uint8_t policyBits = 0x18;
constexpr uint8_t policyOne = 0x08;
constexpr int oneWireBuses = 8;

// Bits of the raw registers that the CPLD latches and that are cleared by
// writing 1.
uint8_t latchedBits(int address)
{
    // The result is a mask that cpld_rmw uses to split a write; 0 means that the whole register is
    // written plainly.
    switch (address) {
        case 17:
            return 0x01;
        case 43:
            return 0x10;
        case 48:
            return 0x08;
        case 62:
            return 0x02;
        case 63:
            return 0xAA;
        case 72:
            return 0x1A;
        default:
            return 0;
    }
}

// One state file of the CPLD.
struct File
{
    const char* name;
    std::size_t size;
    // Fills in the starting contents; null when the file needs none of its own.
    void (*init)(std::span<uint8_t>);
};

void initTallywire(std::span<uint8_t> replies)
{
    // Only the presence reply of each valid link is set, so a link reports no card until its state
    // is changed. For link 2 that is byte 2 * 256 + 4 = 516.
    for (std::size_t link = CPLD_TALLYWIRE_LINK_FIRST; link < linkCount; ++link) {
        replies[link * commandsPerLink + presenceCommand] = noCardReply;
    }
}

constexpr File valuesFile{"cpld/values", CPLD_BUF_SIZE, nullptr};
constexpr File registersFile{"cpld/registers", CPLD_REGISTER_COUNT, nullptr};
constexpr File failFile{"cpld/fail", slotCount, nullptr};
constexpr File failRegistersFile{"cpld/fail-registers", CPLD_REGISTER_COUNT, nullptr};
constexpr File tallywireFile{"cpld/tallywire", linkCount* commandsPerLink, initTallywire};
constexpr File tallywireFailFile{"cpld/tallywire-fail", linkCount, nullptr};
// One little-endian 32-bit count per link and command of the commands sent.
constexpr File tallywireCountFile{"cpld/tallywire-count", linkCount* commandsPerLink * 4, nullptr};

// A lock on a state file, whose descriptor is kept open across calls.
bmc::simstate::KeptLock lockState(const File& file, KeptLock::Mode mode)
{
    bmc::simstate::Init init;
    if (file.init != nullptr) {
        init = file.init;
    }
    return {bmc::simstate::keptPath(file.name), file.size, init, mode};
}

// Reads `length` bytes at `offset` of a state file under a shared lock.
int readState(const File& file, void* out, std::size_t length, off_t offset)
{
    // The lock object has to live until readAt is done, so it is a named local and not a
    // temporary.
    const auto lock = lockState(file, KeptLock::Mode::Shared);
    if (lock.error() < 0) {
        return lock.error();
    }
    return bmc::readAt(lock.fd(), out, length, offset);
}

// Runs `change` on the 16-bit slot of a state file under an exclusive lock.
template <typename Change>
int modifySlot(const File& file, off_t offset, std::size_t width, Change change)
{
    // One exclusive lock covers both the read and the write. With two separate locks, another
    // writer's change to the same slot could be lost in between.
    const auto lock = lockState(file, KeptLock::Mode::Exclusive);
    if (lock.error() < 0) {
        return lock.error();
    }
    uint8_t bytes[2] = {};
    if (int rc = bmc::readAt(lock.fd(), bytes, width, offset); rc < 0) {
        return rc;
    }
    // A width of 1 serves registers and link replies: the value is then a single byte, and the
    // high byte of the result is not written back.
    uint16_t value = width == 2 ? static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)) : bytes[0];
    value = change(value);
    bytes[0] = static_cast<uint8_t>(value & 0xFF);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    return bmc::writeAt(lock.fd(), bytes, width, offset);
}

// CPLD_EIO when failure injection marks the entry, 0 when not, -errno when
// the marks cannot be read.
// What an access is, for a failure injected on reads or on writes only.
enum class Access
{
    any,
    read,
    write,
};

// Marks of the pin and group failure file: any other non-zero mark fails
// every access.
constexpr uint8_t failReadsOnly = 2;
constexpr uint8_t failWritesOnly = 3;

// Callers for registers and links leave `access` at any, so there the marks 2 and 3 fail every
// access like any other non-zero mark. Callers test for a result other than 0, which covers both
// an injected failure and a failed read of the marks.
int injected(const File& file, std::size_t index, Access access = Access::any)
{
    uint8_t mark = 0;
    if (int rc = readState(file, &mark, 1, static_cast<off_t>(index)); rc < 0) {
        return rc;
    }
    if (mark == failReadsOnly && access == Access::write) {
        return 0;
    }
    if (mark == failWritesOnly && access == Access::read) {
        return 0;
    }
    return mark != 0 ? CPLD_EIO : 0;
}

// Adds one to the count of the link's command at `slot`.
int countCommand(off_t slot)
{
    const auto lock = lockState(tallywireCountFile, KeptLock::Mode::Exclusive);
    if (lock.error() < 0) {
        return lock.error();
    }
    uint8_t bytes[4] = {};
    if (int rc = bmc::readAt(lock.fd(), bytes, 4, 4 * slot); rc < 0) {
        return rc;
    }
    // Put together by hand so that the file's byte order does not depend on the machine: 00 01 00
    // 00 is 256. The top byte is widened to unsigned first, since shifting 0x80 or more by 24
    // would reach the sign bit of an int.
    uint32_t count = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint32_t{bytes[3]} << 24);
    // The count stays at its maximum instead of wrapping to 0, which would look like a command
    // never sent.
    if (count != UINT32_MAX) {
        ++count;
    }
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(count >> (8 * i));
    }
    // Counts are four bytes wide: command 10 of link 2 is slot 522 and starts at byte 2088.
    return bmc::writeAt(lock.fd(), bytes, 4, 4 * slot);
}

bool isPin(int number)
{
    return number >= CPLD_PIN_FIRST && number <= CPLD_PIN_LAST;
}

bool isGroup(int number)
{
    return number >= CPLD_GROUP_FIRST && number <= CPLD_GROUP_LAST;
}

// Like the other bad... helpers, prints the reason and returns the code, so that a caller can
// report and leave in one statement.
int badPin(const char* op, int pin)
{
    std::fprintf(stderr, "%s: %d is not a CPLD pin number (%d-%d)\n", op, pin, CPLD_PIN_FIRST,
                 CPLD_PIN_LAST);
    return CPLD_EINVAL;
}

int badGroup(const char* op, int group)
{
    std::fprintf(stderr, "%s: %d is not a CPLD group number (%d-%d)\n", op, group, CPLD_GROUP_FIRST,
                 CPLD_GROUP_LAST);
    return CPLD_EINVAL;
}

int badPointer(const char* op)
{
    std::fprintf(stderr, "%s: no buffer\n", op);
    return CPLD_EINVAL;
}

int badByte(const char* op, int value)
{
    std::fprintf(stderr, "%s: %d does not fit in a byte\n", op, value);
    return CPLD_EINVAL;
}

// Checks a number against the kind of access; CPLD_EINVAL with a message
// when it is of another kind.
int checkNumber(const char* op, int number, bool group)
{
    if (group) {
        return isGroup(number) ? 0 : badGroup(op, number);
    }
    return isPin(number) ? 0 : badPin(op, number);
}

// The slot of `number` in the store: its low byte for a pin, the whole
// slot for a group.
int readSlot(const char* op, int number, bool group, uint16_t& value)
{
    // The number has to be checked first, because it becomes an index into the failure marks and a
    // file offset below.
    if (int rc = checkNumber(op, number, group); rc < 0) {
        return rc;
    }
    if (int rc = injected(failFile, static_cast<std::size_t>(number), Access::read); rc != 0) {
        return rc;
    }
    // Only pins go to a device model; a group number is read from the values file even if it lies
    // in a model's range.
    if (const auto* model = gatectl::modelFor(number); model != nullptr && !group) {
        uint8_t byte = 0;
        const int rc = model->read(number, byte);
        // Set even when the model fails, so callers must look at the result before they use
        // `value`.
        value = byte;
        return rc;
    }
    uint8_t bytes[2] = {};
    // Slot n occupies bytes 2n and 2n + 1: pin 5 is at 10 and 11.
    if (int rc = readState(valuesFile, bytes, 2, 2 * number); rc < 0) {
        return rc;
    }
    value = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    if (!group) {
        value &= 0xFF;
    }
    return 0;
}

// The multiplexer in front of an ADC channel: three CPLD pins select one
// of eight inputs, and the channel's file holds the selected input's
// reading. adc-mux/config names the channel and the pins ("CHANNEL PIN0
// PIN1 PIN2", bit 0 first); adc-mux/<position> holds the text the channel's
// file has while that position is selected (no file: the channel's file is
// missing too). A pin write that changes the selection replaces the
// channel's file whole before the write returns, as the hardware's output
// follows its select lines.
constexpr int muxPins = 3;
// A position's text is taken in one read of at most this many bytes.
constexpr std::size_t muxTextLimit = 4096;

// The next whitespace-separated decimal integer of [cursor, end), cursor
// moved past it; false when there is none.
bool readInt(const char*& cursor, const char* end, int& value)
{
    while (cursor != end && std::isspace(static_cast<unsigned char>(*cursor))) {
        ++cursor;
    }
    // from_chars accepts neither leading white space nor a "+", so both are skipped by hand.
    if (cursor != end && *cursor == '+') {
        ++cursor;
    }
    const auto [next, error] = std::from_chars(cursor, end, value);
    // A number too large for int ends up here as well, not just text without digits.
    if (error != std::errc{}) {
        return false;
    }
    cursor = next;
    return true;
}

// Called by writeSlot once the pin is stored. It returns nothing: a failure here is printed, and
// the pin write still counts as successful.
void followAdcMux(int pin)
{
    const std::string dir = bmc::simstate::path("adc-mux/");
    bmc::Fd config{::open((dir + "config").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (!config.valid()) {
        // No configuration means that there is no multiplexer, so that case ends silently.
        if (errno != ENOENT) {
            std::fprintf(stderr, "ADC multiplexer: cannot open its configuration: %s\n",
                         std::strerror(errno));
        }
        return;
    }
    // Held while the channel's file is replaced: two writers of the select
    // pins leave the file of the last selection.
    bmc::simstate::FileLock lock(config.get(), bmc::simstate::FileLock::Mode::Exclusive);
    char text[128] = {};
    const ssize_t got = ::pread(config.get(), text, sizeof text - 1, 0);
    // The lock and the read are judged together, before any of the text is used.
    if (lock.error() < 0 || got < 0) {
        std::fprintf(stderr, "ADC multiplexer: cannot read its configuration\n");
        return;
    }
    int channel = -1;
    int pins[muxPins] = {};
    const char* cursor = text;
    const char* const end = text + got;
    const bool read = readInt(cursor, end, channel) && readInt(cursor, end, pins[0]) &&
                      readInt(cursor, end, pins[1]) && readInt(cursor, end, pins[2]);
    // The pins are not range-checked here but one by one before their slots are read.
    if (!read || channel < 0 || channel > 15) {
        std::fprintf(stderr,
                     "ADC multiplexer: its configuration is not \"CHANNEL PIN0 PIN1 PIN2\"\n");
        return;
    }
    // Every successful write of a stored pin comes through here; those that are not select lines
    // leave without touching the channel's file.
    if (pin != pins[0] && pin != pins[1] && pin != pins[2]) {
        return;
    }
    // The first configured pin has the lowest weight: levels 1, 0, 1 give 1 + 4 = 5.
    int position = 0;
    for (int bit = 0; bit < muxPins; ++bit) {
        uint8_t bytes[2] = {};
        // isPin must come before the read, since a number from the configuration turns into a file
        // offset. The slots are read straight from the file, so neither failure marks nor device
        // models affect the selection.
        if (!isPin(pins[bit]) || readState(valuesFile, bytes, 2, 2 * pins[bit]) < 0) {
            std::fprintf(stderr, "ADC multiplexer: cannot read select pin %d\n", pins[bit]);
            return;
        }
        position |= (bytes[0] & 0x01) << bit;
    }
    const std::string adc = bmc::rooted("/sys/bus/iio/devices/iio:device0/in_voltage" +
                                        std::to_string(channel) + "_raw");
    bmc::Fd input{
        ::open((dir + std::to_string(position)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    // An input that cannot be opened for whatever reason is treated as one without a reading. The
    // channel's file may already be gone, so ENOENT from unlink is no error.
    if (!input.valid()) {
        if (::unlink(adc.c_str()) < 0 && errno != ENOENT) {
            std::fprintf(stderr, "ADC multiplexer: cannot remove %s: %s\n", adc.c_str(),
                         std::strerror(errno));
        }
        return;
    }
    std::vector<uint8_t> reading(muxTextLimit);
    const ssize_t n = ::read(input.get(), reading.data(), reading.size());
    if (n < 0) {
        std::fprintf(stderr, "ADC multiplexer: cannot read input %d\n", position);
        return;
    }
    // Cut to what was read; otherwise the channel's file would be padded with zero bytes up to the
    // limit.
    reading.resize(static_cast<std::size_t>(n));
    const auto slash = adc.rfind('/');
    // The directory has to exist before the file can be put in it. rc keeps the first failure, so
    // one message serves both steps.
    int rc = bmc::simstate::makeDirs(adc.substr(0, slash));
    if (rc == 0) {
        rc = bmc::simstate::replaceFile(adc, reading);
    }
    if (rc < 0) {
        std::fprintf(stderr, "ADC multiplexer: cannot write %s: %s\n", adc.c_str(),
                     std::strerror(-rc));
    }
}

// The write side of readSlot, with the same order of checks. `change` maps the old slot value to
// the new one, which lets bit, byte and group writes share the path and run under modifySlot's
// lock.
template <typename Change>
int writeSlot(const char* op, int number, bool group, Change change)
{
    if (int rc = checkNumber(op, number, group); rc < 0) {
        return rc;
    }
    if (int rc = injected(failFile, static_cast<std::size_t>(number), Access::write); rc != 0) {
        return rc;
    }
    if (const auto* model = gatectl::modelFor(number); model != nullptr && !group) {
        // A device register keeps no byte of its own to merge a bit into.
        return model->write(number, static_cast<uint8_t>(change(0)));
    }
    const int rc = modifySlot(valuesFile, 2 * number, 2, change);
    // Runs only after the new value is in the file, because followAdcMux reads the select pins
    // back from there. Model pins have returned above and never get this far.
    if (rc == 0 && !group) {
        followAdcMux(number);
    }
    return rc;
}

uint16_t slotOf(const uint8_t* buffer, int number)
{
    // Low byte first: 0x34 0x12 is 0x1234. Neither this nor setSlot checks anything, so callers
    // must have checked the pointer and the number.
    return static_cast<uint16_t>(buffer[2 * number] | (buffer[2 * number + 1] << 8));
}

void setSlot(uint8_t* buffer, int number, uint16_t value)
{
    buffer[2 * number] = static_cast<uint8_t>(value & 0xFF);
    buffer[2 * number + 1] = static_cast<uint8_t>(value >> 8);
}

bool isRegister(int address)
{
    return address >= 0 && address < CPLD_REGISTER_COUNT;
}

int badRegister(const char* op, int address)
{
    std::fprintf(stderr, "%s: %d is not a CPLD register address (0-%d)\n", op, address,
                 CPLD_REGISTER_COUNT - 1);
    return CPLD_EINVAL;
}

// Every export runs its body here, so that nothing thrown leaves the library.
template <typename Body>
int guarded(const char* op, Body body) noexcept
{
    // The body's own result passes through unchanged. Whatever is thrown, of any type, is reported
    // as lack of memory with -ENOMEM.
    try {
        return body();
    } catch (...) {
        std::fprintf(stderr, "%s: out of memory\n", op);
        return -ENOMEM;
    }
}

} // namespace

namespace gatectl {

const Model* modelFor(int pin)
{
    // Ranges include both ends, and primaryModel is asked before pemModel. Null tells the caller
    // that the pin lives in the values file.
    for (const Model* model : {&primaryModel, &pemModel}) {
        if (pin >= model->first && pin <= model->last) {
            return model;
        }
    }
    return nullptr;
}

} // namespace gatectl

extern "C" {

int cpld_read_bit(int pin, uint8_t* bit)
{
    constexpr const char* op = "cpld_read_bit";
    return guarded(op, [&] {
        if (bit == nullptr) {
            return badPointer(op);
        }
        uint16_t value = 0;
        const int rc = readSlot(op, pin, false, value);
        // The level is bit 0 of the slot; the remaining bits of the low byte are visible through
        // cpld_read_byte only.
        if (rc == 0) {
            *bit = value & 0x01;
        }
        return rc;
    });
}

int cpld_read_byte(int pin, uint8_t* out)
{
    constexpr const char* op = "cpld_read_byte";
    return guarded(op, [&] {
        if (out == nullptr) {
            return badPointer(op);
        }
        uint16_t value = 0;
        const int rc = readSlot(op, pin, false, value);
        if (rc == 0) {
            *out = static_cast<uint8_t>(value);
        }
        return rc;
    });
}

int cpld_read_group(int group, uint16_t* out)
{
    constexpr const char* op = "cpld_read_group";
    return guarded(op, [&] {
        if (out == nullptr) {
            return badPointer(op);
        }
        uint16_t value = 0;
        const int rc = readSlot(op, group, true, value);
        if (rc == 0) {
            *out = value;
        }
        return rc;
    });
}

int cpld_write_bit(int pin, int value)
{
    constexpr const char* op = "cpld_write_bit";
    return guarded(op, [&] {
        // Any non-zero value sets the pin, including negative ones.
        const uint16_t bit = value != 0 ? 1 : 0;
        // Bits 1-7 are kept and the high byte is cleared: an old 0x01F3 written with 0 becomes
        // 0x00F2.
        return writeSlot(op, pin, false,
                         [bit](uint16_t old) { return static_cast<uint16_t>((old & 0xFE) | bit); });
    });
}

int cpld_write_byte(int pin, int value)
{
    constexpr const char* op = "cpld_write_byte";
    return guarded(op, [&] {
        if (value < 0 || value > 0xFF) {
            // Checked after the number, so a bad number is named first.
            if (int rc = checkNumber(op, pin, false); rc < 0) {
                return rc;
            }
            return badByte(op, value);
        }
        const auto byte = static_cast<uint16_t>(value);
        // The old slot is ignored, so the high byte becomes 0 as well.
        return writeSlot(op, pin, false, [byte](uint16_t) { return byte; });
    });
}

int cpld_write_group(int group, int value)
{
    constexpr const char* op = "cpld_write_group";
    return guarded(op, [&] {
        // Unlike a byte, a group value that is too wide is cut to its low 16 bits, not refused:
        // 0x12345 is stored as 0x2345 and -1 as 0xFFFF.
        const auto word = static_cast<uint16_t>(static_cast<unsigned>(value) & 0xFFFFu);
        return writeSlot(op, group, true, [word](uint16_t) { return word; });
    });
}

int cpld_read_bit_from_buf(int pin, const uint8_t* buffer, uint8_t* bit)
{
    constexpr const char* op = "cpld_read_bit_from_buf";
    // As in the other buffer functions, no size is passed, so the caller must supply a full image
    // of CPLD_BUF_SIZE bytes. They do without guarded because nothing in them allocates.
    if (buffer == nullptr || bit == nullptr) {
        return badPointer(op);
    }
    if (!isPin(pin)) {
        return badPin(op, pin);
    }
    *bit = slotOf(buffer, pin) & 0x01;
    return 0;
}

int cpld_read_byte_from_buf(int pin, const uint8_t* buffer, uint8_t* value)
{
    constexpr const char* op = "cpld_read_byte_from_buf";
    if (buffer == nullptr || value == nullptr) {
        return badPointer(op);
    }
    if (!isPin(pin)) {
        return badPin(op, pin);
    }
    *value = static_cast<uint8_t>(slotOf(buffer, pin) & 0xFF);
    return 0;
}

int cpld_read_group_from_buf(int group, const uint8_t* buffer, uint16_t* value)
{
    constexpr const char* op = "cpld_read_group_from_buf";
    if (buffer == nullptr || value == nullptr) {
        return badPointer(op);
    }
    if (!isGroup(group)) {
        return badGroup(op, group);
    }
    *value = slotOf(buffer, group);
    return 0;
}

int cpld_write_bit_to_buf(int pin, int value, uint8_t* buffer)
{
    constexpr const char* op = "cpld_write_bit_to_buf";
    if (buffer == nullptr) {
        return badPointer(op);
    }
    if (!isPin(pin)) {
        return badPin(op, pin);
    }
    // Merges as cpld_write_bit does, but changes the caller's image alone: no state file is
    // written and no multiplexer follows.
    setSlot(buffer, pin, static_cast<uint16_t>((slotOf(buffer, pin) & 0xFE) | (value != 0)));
    return 0;
}

int cpld_write_byte_to_buf(int pin, int value, uint8_t* buffer)
{
    constexpr const char* op = "cpld_write_byte_to_buf";
    if (buffer == nullptr) {
        return badPointer(op);
    }
    if (!isPin(pin)) {
        return badPin(op, pin);
    }
    // Checked after the pin, so that here too a bad number is named before a bad value.
    if (value < 0 || value > 0xFF) {
        return badByte(op, value);
    }
    setSlot(buffer, pin, static_cast<uint16_t>(value));
    return 0;
}

int cpld_write_group_to_buf(int group, int value, uint8_t* buffer)
{
    constexpr const char* op = "cpld_write_group_to_buf";
    if (buffer == nullptr) {
        return badPointer(op);
    }
    if (!isGroup(group)) {
        return badGroup(op, group);
    }
    // Cut to 16 bits in the same way as in cpld_write_group.
    setSlot(buffer, group, static_cast<uint16_t>(static_cast<unsigned>(value) & 0xFFFFu));
    return 0;
}

int cpld_read_buf(uint8_t* buffer, size_t size)
{
    constexpr const char* op = "cpld_read_buf";
    return guarded(op, [&] {
        if (buffer == nullptr) {
            return badPointer(op);
        }
        // A larger buffer is accepted; bytes beyond the image are left as they were.
        if (size < CPLD_BUF_SIZE) {
            std::fprintf(stderr, "%s: buffer of %zu bytes is smaller than the image (%d)\n", op,
                         size, CPLD_BUF_SIZE);
            return CPLD_EINVAL;
        }
        std::array<uint8_t, CPLD_BUF_SIZE> image{};
        // One read under one lock, so the slots belong to the same moment, which separate calls
        // per pin cannot promise. Failure marks and device models are not consulted here: the
        // image holds what the values file holds.
        if (int rc = readState(valuesFile, image.data(), image.size(), 0); rc < 0) {
            return rc;
        }
        std::memcpy(buffer, image.data(), image.size());
        return 0;
    });
}

int cpld_get_one_wire_payloads(int bus, uint8_t* payload, size_t size, size_t* length)
{
    constexpr const char* op = "cpld_get_one_wire_payloads";
    return guarded(op, [&] {
        if (payload == nullptr || length == nullptr) {
            return badPointer(op);
        }
        if (bus < 0 || bus >= oneWireBuses) {
            std::fprintf(stderr, "%s: %d is not a one-wire bus (0-%d)\n", op, bus,
                         oneWireBuses - 1);
            return CPLD_EINVAL;
        }
        const std::string file = bmc::simstate::path("cpld/onewire/" + std::to_string(bus));
        bmc::Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
        if (!fd.valid()) {
            // A bus without a file reports an I/O error rather than a missing file; other causes
            // keep their errno.
            return errno == ENOENT ? CPLD_EIO : -errno;
        }
        struct stat st
        {};
        if (::fstat(fd.get(), &st) < 0) {
            return -errno;
        }
        // The size is used as the payload length below, which makes sense for a regular file only.
        if (!S_ISREG(st.st_mode)) {
            return CPLD_EIO;
        }
        const auto bytes = static_cast<std::size_t>(st.st_size);
        // Refused whole rather than cut. `length` is not set in this case; the size needed appears
        // only in the message.
        if (bytes > size) {
            std::fprintf(stderr, "%s: payload of %zu bytes does not fit in %zu\n", op, bytes, size);
            return CPLD_EINVAL;
        }
        // Read into a buffer of its own first, so that a failed read leaves the caller's payload
        // as it was.
        std::vector<uint8_t> data(bytes);
        if (int rc = bmc::readAt(fd.get(), data.data(), bytes, 0); rc < 0) {
            return rc;
        }
        std::memcpy(payload, data.data(), bytes);
        *length = bytes;
        return 0;
    });
}

int cpld_read(uint8_t* value, int address)
{
    constexpr const char* op = "cpld_read";
    return guarded(op, [&] {
        if (value == nullptr) {
            return badPointer(op);
        }
        if (!isRegister(address)) {
            return badRegister(op, address);
        }
        if (int rc = injected(failRegistersFile, static_cast<std::size_t>(address)); rc != 0) {
            return rc;
        }
        uint8_t byte = 0;
        // Registers are one byte each, so the address is the file offset, unlike the doubled
        // offset of pins.
        if (int rc = readState(registersFile, &byte, 1, address); rc < 0) {
            return rc;
        }
        *value = byte;
        return 0;
    });
}

int cpld_rmw(uint8_t mask, uint8_t value, int address)
{
    constexpr const char* op = "cpld_rmw";
    return guarded(op, [&] {
        if (!isRegister(address)) {
            return badRegister(op, address);
        }
        if (int rc = injected(failRegistersFile, static_cast<std::size_t>(address)); rc != 0) {
            return rc;
        }
        // Splits the masked bits into those stored as given and those cleared by a 1. Register 43
        // latches 0x10: with mask and value 0x11 and an old 0x10, `plain` is 0x01 and `cleared` is
        // 0x10, so bit 0 is set, bit 4 is cleared and 0x01 is stored.
        const uint8_t latched = latchedBits(address);
        const auto plain = static_cast<uint8_t>(mask & ~latched);
        // A latched bit written as 0, or left out of the mask, keeps its state, and no call can
        // set one.
        const auto cleared = static_cast<uint8_t>(mask & value & latched);
        return modifySlot(registersFile, address, 1, [=](uint16_t old) {
            auto next = static_cast<uint8_t>((old & ~plain) | (value & plain));
            return static_cast<uint16_t>(next & ~cleared);
        });
    });
}

int CpldTallywireVexoPlusCmd(uint8_t command, uint8_t link, uint8_t* reply)
{
    constexpr const char* op = "CpldTallywireVexoPlusCmd";
    return guarded(op, [&] {
        if (reply == nullptr) {
            return badPointer(op);
        }
        if (link < CPLD_TALLYWIRE_LINK_FIRST || link > CPLD_TALLYWIRE_LINK_LAST) {
            std::fprintf(stderr, "%s: %d is not a Tallywire link (%d-%d)\n", op, link,
                         CPLD_TALLYWIRE_LINK_FIRST, CPLD_TALLYWIRE_LINK_LAST);
            return CPLD_EINVAL;
        }
        // The same slot number finds the reply in the reply table and, times four, the count in
        // the count file.
        const off_t slot = link * commandsPerLink + command;
        // Every command that reaches the link is counted, answered or not.
        if (int rc = countCommand(slot); rc < 0) {
            return rc;
        }
        // Comes after the count but before the policy change, so a link marked as failing counts
        // the command without acting on it.
        if (int rc = injected(tallywireFailFile, link); rc != 0) {
            return rc;
        }
        if (command == policySetCommand) {
            // Setting the policy changes what a later policy query on this link answers, leaving
            // its other bits alone: 0x11 becomes 0x01 and then 0x09. The reply to the set command
            // itself still comes from its own slot below.
            const off_t query = link * commandsPerLink + policyQueryCommand;
            if (int rc =
                    modifySlot(tallywireFile, query, 1,
                               [](uint16_t old) {
                                   return static_cast<uint16_t>((old & ~policyBits) | policyOne);
                               });
                rc < 0) {
                return rc;
            }
        }
        uint8_t byte = 0;
        if (int rc = readState(tallywireFile, &byte, 1, slot); rc < 0) {
            return rc;
        }
        *reply = byte;
        return 0;
    });
}

} // extern "C"
