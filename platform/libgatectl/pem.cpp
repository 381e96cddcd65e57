// The primary CPLD's SPI bridge (pins 1721 to 1762, the CPLD_SPI2SPIX_*
// registers) and the one secondary CPLD behind it. Its contents are the
// files under run/bmcsim/cpld/pem/ (id, cfg, ufm, feature, usercode), the
// bridge and the device's mode in pem/state, every transaction a line of
// pem/log (layout in platform/README.md).

#include "fileio/fileio.hpp"
#include "gatectl.h"
#include "models.hpp"
#include "simstate/simstate.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <type_traits>

namespace {

using bmc::simstate::KeptLock;

constexpr int firstPin = 1721;
constexpr int commandPin = 1721;
constexpr int operandPin = 1722; // three of them
constexpr int statusPin = 1725;
constexpr int writeCountPin = 1726;
constexpr int readCountPin = 1727;
constexpr int writeProtectPin = 1728;
constexpr int chipSelectPin = 1729;
constexpr int resetPin = 1730;
constexpr int readBufferPin = 1731;  // 16 of them
constexpr int writeBufferPin = 1747; // 16 of them
constexpr int lastPin = 1762;

constexpr std::size_t bufferBytes = 16;
constexpr std::size_t pageBytes = 16;
constexpr uint8_t resetValue = 165;

// Status register bits read, and the values written.
constexpr uint8_t busyBit = 0x80;
constexpr uint8_t dataReadyBit = 0x10;
constexpr uint8_t readDirection = 1;
constexpr uint8_t writeDirection = 2;
constexpr uint8_t startBit = 0x40;

// Flags of byte 2 of the device's status word.
constexpr uint8_t deviceFail = 0x20;
constexpr uint8_t deviceBusy = 0x10;
constexpr uint8_t deviceDone = 0x01;

constexpr std::size_t stateSize = 128;

// The state file, little-endian.
struct State
{
    uint8_t command = 0;
    uint8_t operands[3] = {};
    uint8_t direction = 0; // direction written before the start
    uint8_t readCount = 0;
    uint8_t writeCount = 0;
    uint8_t writeProtect = 0;
    uint8_t chipSelect = 0;
    uint8_t dataReady = 0;
    uint8_t programming = 0; // the device's programming mode
    uint8_t section = 0;     // 0 configuration, 1 user flash
    uint8_t done = 0;
    uint8_t fail = 0;
    uint8_t neverReady = 0;
    uint32_t page = 0;
    uint32_t busyLeft = 0;
    uint32_t busyPolls = 0; // set by the simulator: busy polls after each start
    uint8_t writeBuffer[bufferBytes] = {};
    uint8_t readBuffer[bufferBytes] = {};
    uint64_t transactions = 0;
    uint64_t accesses = 0;
    // Set by the simulator: the bridge refuses the start of `failCount`
    // transactions of opcode `failOpcode` after letting `failSkip` of them
    // through; a program page of page `corruptPage` of section
    // `corruptSection` is stored with bit 0 of its first byte flipped.
    uint8_t failArmed = 0;
    uint8_t failOpcode = 0;
    uint32_t failCount = 0;
    uint32_t failSkip = 0;
    uint8_t corruptArmed = 0;
    uint8_t corruptSection = 0;
    uint32_t corruptPage = 0;
};

constexpr off_t pageAt = 16, busyLeftAt = 20, busyPollsAt = 24, writeBufferAt = 32,
                readBufferAt = 48, transactionsAt = 64, accessesAt = 72, failArmedAt = 80,
                failOpcodeAt = 81, failCountAt = 84, failSkipAt = 88, corruptArmedAt = 92,
                corruptSectionAt = 93, corruptPageAt = 96;

int load(int fd, State& s)
{
    uint8_t raw[stateSize] = {};
    if (int rc = bmc::readAt(fd, raw, sizeof(raw), 0); rc < 0) {
        return rc;
    }
    s.command = raw[0];
    std::memcpy(s.operands, raw + 1, 3);
    s.direction = raw[4];
    s.readCount = raw[5];
    s.writeCount = raw[6];
    s.writeProtect = raw[7];
    s.chipSelect = raw[8];
    s.dataReady = raw[9];
    s.programming = raw[10];
    s.section = raw[11];
    s.done = raw[12];
    s.fail = raw[13];
    s.neverReady = raw[14];
    s.page = bmc::loadLe<uint32_t>(raw + pageAt);
    s.busyLeft = bmc::loadLe<uint32_t>(raw + busyLeftAt);
    s.busyPolls = bmc::loadLe<uint32_t>(raw + busyPollsAt);
    std::memcpy(s.writeBuffer, raw + writeBufferAt, bufferBytes);
    std::memcpy(s.readBuffer, raw + readBufferAt, bufferBytes);
    s.transactions = bmc::loadLe<uint64_t>(raw + transactionsAt);
    s.accesses = bmc::loadLe<uint64_t>(raw + accessesAt);
    s.failArmed = raw[failArmedAt];
    s.failOpcode = raw[failOpcodeAt];
    s.failCount = bmc::loadLe<uint32_t>(raw + failCountAt);
    s.failSkip = bmc::loadLe<uint32_t>(raw + failSkipAt);
    s.corruptArmed = raw[corruptArmedAt];
    s.corruptSection = raw[corruptSectionAt];
    s.corruptPage = bmc::loadLe<uint32_t>(raw + corruptPageAt);
    return 0;
}

int store(int fd, const State& s)
{
    uint8_t raw[stateSize] = {};
    raw[0] = s.command;
    std::memcpy(raw + 1, s.operands, 3);
    raw[4] = s.direction;
    raw[5] = s.readCount;
    raw[6] = s.writeCount;
    raw[7] = s.writeProtect;
    raw[8] = s.chipSelect;
    raw[9] = s.dataReady;
    raw[10] = s.programming;
    raw[11] = s.section;
    raw[12] = s.done;
    raw[13] = s.fail;
    raw[14] = s.neverReady;
    bmc::storeLe(raw + pageAt, s.page);
    bmc::storeLe(raw + busyLeftAt, s.busyLeft);
    bmc::storeLe(raw + busyPollsAt, s.busyPolls);
    std::memcpy(raw + writeBufferAt, s.writeBuffer, bufferBytes);
    std::memcpy(raw + readBufferAt, s.readBuffer, bufferBytes);
    bmc::storeLe(raw + transactionsAt, s.transactions);
    bmc::storeLe(raw + accessesAt, s.accesses);
    raw[failArmedAt] = s.failArmed;
    raw[failOpcodeAt] = s.failOpcode;
    bmc::storeLe(raw + failCountAt, s.failCount);
    bmc::storeLe(raw + failSkipAt, s.failSkip);
    raw[corruptArmedAt] = s.corruptArmed;
    raw[corruptSectionAt] = s.corruptSection;
    bmc::storeLe(raw + corruptPageAt, s.corruptPage);
    return bmc::writeAt(fd, raw, sizeof(raw), 0);
}

// One content file of the device, opened for the transaction.
class Content
{
public:
    explicit Content(const char* name)
    {
        const std::string file = bmc::simstate::path(std::string("cpld/pem/") + name);
        fd_ = bmc::Fd{::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
        struct stat st
        {};
        if (fd_.valid() && ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            size_ = static_cast<std::size_t>(st.st_size);
        }
    }

    std::size_t size() const { return size_; }

    // `length` bytes at `offset`, zeros where the file has none.
    void read(uint8_t* out, std::size_t length, std::size_t offset) const
    {
        std::memset(out, 0, length);
        if (offset >= size_) {
            return;
        }
        const std::size_t n = std::min(length, size_ - offset);
        bmc::readAt(fd_.get(), out, n, static_cast<off_t>(offset));
    }

    // false when the bytes do not fit in the file.
    bool write(const uint8_t* data, std::size_t length, std::size_t offset) const
    {
        if (offset > size_ || length > size_ - offset) {
            return false;
        }
        return bmc::writeAt(fd_.get(), data, length, static_cast<off_t>(offset)) == 0;
    }

    // The whole file set to zero.
    bool erase() const
    {
        std::string zeros(size_, '\0');
        return bmc::writeAt(fd_.get(), zeros.data(), zeros.size(), 0) == 0;
    }

private:
    bmc::Fd fd_;
    std::size_t size_ = 0;
};

// How the device takes one command.
enum class Kind
{
    read,  // presents data to the bridge
    write, // takes data from the bridge
    plain,
};

struct Opcode
{
    uint8_t code;
    const char* name;
    Kind kind;
    uint8_t count; // bytes of data it reads or writes
};

constexpr Opcode opcodes[] = {
    {0xE0, "IDCODE_PUB", Kind::read, 4},
    {0x74, "ISC_ENABLE_X", Kind::plain, 0},
    {0x73, "LSC_READ_INCR_NV", Kind::read, 16},
    {0x0E, "ISC_ERASE", Kind::plain, 0},
    {0x5E, "ISC_PROGRAM_DONE", Kind::plain, 0},
    {0x46, "LSC_INIT_ADDR_NVCM0", Kind::plain, 0},
    {0x47, "LSC_INIT_ADDR_NVCM1", Kind::plain, 0},
    {0x70, "LSC_PROG_INCR_NV", Kind::write, 16},
    {0x3C, "LSC_READ_STATUS", Kind::read, 4},
    {0x79, "LSC_REFRESH", Kind::plain, 0},
    {0x26, "ISC_DISABLE", Kind::plain, 0},
    {0xB4, "LSC_WRITE_ADDRESS", Kind::write, 4},
    {0xE7, "LSC_READ_FEATURE", Kind::read, 8},
    {0xFB, "LSC_READ_FEABITS", Kind::read, 2},
    {0xC2, "ISC_PROGRAM_USERCODE", Kind::write, 4},
    {0xC0, "USERCODE", Kind::read, 4},
    {0xFF, "NOOP", Kind::plain, 0},
};

const Opcode* opcodeOf(uint8_t code)
{
    for (const auto& o : opcodes) {
        if (o.code == code) {
            return &o;
        }
    }
    return nullptr;
}

const char* sectionFile(uint8_t section)
{
    return section == 0 ? "cfg" : "ufm";
}

// A change of the device's flash or usercode: refused (the fail flag set)
// outside programming mode or while the bridge's write protection holds.
bool mayChange(State& s, std::string& note)
{
    if (s.programming == 0) {
        note = "refused: not in programming mode";
    } else if (s.writeProtect == resetValue) {
        note = "refused: write protected";
    } else {
        return true;
    }
    s.fail = 1;
    return false;
}

// Carries out the command the bridge holds; what it did goes to `note`.
void execute(State& s, const Opcode& op, std::string& note)
{
    uint8_t* out = s.readBuffer;
    const uint8_t* in = s.writeBuffer;
    switch (op.code) {
        case 0xE0:
            Content("id").read(out, 4, 0);
            break;
        case 0x74:
            s.programming = 1;
            break;
        case 0x26:
        case 0x79:
            s.programming = 0;
            break;
        case 0x46:
        case 0x47:
            s.section = op.code == 0x46 ? 0 : 1;
            s.page = 0;
            break;
        case 0xB4:
            s.section = (in[0] & 0x40) != 0 ? 1 : 0;
            s.page = static_cast<uint32_t>((in[2] << 8) | in[3]);
            break;
        case 0x73:
            Content(sectionFile(s.section)).read(out, pageBytes, s.page * pageBytes);
            ++s.page;
            break;
        case 0x70:
            if (mayChange(s, note)) {
                uint8_t page[pageBytes];
                std::memcpy(page, in, pageBytes);
                if (s.corruptArmed != 0 && s.corruptSection == s.section &&
                    s.corruptPage == s.page) {
                    page[0] ^= 0x01;
                    note = "stored with a bit flipped";
                }
                if (!Content(sectionFile(s.section)).write(page, pageBytes, s.page * pageBytes)) {
                    note = "refused: past the end of the section";
                    s.fail = 1;
                }
                ++s.page;
            }
            break;
        case 0x0E:
            if (mayChange(s, note)) {
                Content("cfg").erase();
                Content("ufm").erase();
                s.done = 0;
            }
            break;
        case 0x5E:
            if (mayChange(s, note)) {
                s.done = 1;
            }
            break;
        case 0xC2:
            if (mayChange(s, note)) {
                Content("usercode").write(in, 4, 0);
            }
            break;
        case 0xC0:
            Content("usercode").read(out, 4, 0);
            break;
        case 0xE7:
            Content("feature").read(out, 8, 0);
            break;
        case 0xFB:
            Content("feature").read(out, 2, 8);
            break;
        case 0x3C:
            out[2] = static_cast<uint8_t>((s.neverReady != 0 ? deviceBusy : 0) |
                                          (s.fail != 0 ? deviceFail : 0) |
                                          (s.done != 0 ? deviceDone : 0));
            break;
        default:
            break;
    }
}

std::string hex(const uint8_t* bytes, std::size_t n)
{
    std::string text;
    char two[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), i == 0 ? "%02x" : " %02x", bytes[i]);
        text += two;
    }
    return text;
}

// Whether the simulator asked for this transaction to be refused.
bool injectedRefusal(State& s, const Opcode& op)
{
    if (s.failArmed == 0 || op.code != s.failOpcode) {
        return false;
    }
    if (s.failSkip > 0) {
        --s.failSkip;
        return false;
    }
    if (s.failCount > 0) {
        --s.failCount;
    }
    if (s.failCount == 0) {
        s.failArmed = 0;
    }
    return true;
}

// A start: the command is decoded, checked against the direction and count
// written, carried out and logged. False when the bridge refused the start
// itself (a failure the simulator injected): the start write then fails.
bool start(State& s)
{
    ++s.transactions;
    s.busyLeft = s.busyPolls;
    s.dataReady = 0;
    std::memset(s.readBuffer, 0, bufferBytes);

    const Opcode* op = opcodeOf(s.command);
    std::string note;
    bool refusedStart = false;
    char head[96];
    std::snprintf(head, sizeof(head), "%llu %s %02x %02x %02x %02x",
                  static_cast<unsigned long long>(s.transactions), op != nullptr ? op->name : "?",
                  s.command, s.operands[0], s.operands[1], s.operands[2]);
    std::string line = head;
    if (op == nullptr) {
        note = "refused: unknown opcode";
        s.fail = 1;
    } else if (op->kind == Kind::write &&
               (s.direction != writeDirection || s.writeCount != op->count)) {
        note = "refused: needs write direction and count " + std::to_string(op->count);
        s.fail = 1;
    } else if (op->kind != Kind::write &&
               (s.direction != readDirection || s.readCount != op->count)) {
        note = "refused: needs read direction and count " + std::to_string(op->count);
        s.fail = 1;
    } else if (injectedRefusal(s, *op)) {
        note = "refused: injected failure";
        s.fail = 1;
        refusedStart = true;
    } else {
        // The fail flag tells of the last command other than a status read.
        if (op->code != 0x3C) {
            s.fail = 0;
        }
        execute(s, *op, note);
        if (op->kind == Kind::read) {
            s.dataReady = 1;
            line += " read " + hex(s.readBuffer, op->count);
        } else if (op->kind == Kind::write) {
            line += " write " + hex(s.writeBuffer, op->count);
        }
    }
    if (!note.empty()) {
        line += " " + note;
    }
    bmc::simstate::appendLine(bmc::simstate::path("cpld/pem/log"), line + "\n");
    return !refusedStart;
}

void resetBridge(State& s)
{
    s.command = 0;
    std::memset(s.operands, 0, sizeof(s.operands));
    s.direction = 0;
    s.readCount = 0;
    s.writeCount = 0;
    s.dataReady = 0;
    s.busyLeft = 0;
    std::memset(s.writeBuffer, 0, bufferBytes);
    std::memset(s.readBuffer, 0, bufferBytes);
    bmc::simstate::appendLine(bmc::simstate::path("cpld/pem/log"), "reset\n");
}

// Runs `body(state)` under the model's lock, which also guards the content
// files, and counts the access.
template <typename Body>
int access(Body body)
{
    // `body` returns nothing, or 0 / a negative CPLD result.
    const KeptLock lock(bmc::simstate::keptPath("cpld/pem/state"), stateSize, {},
                        KeptLock::Mode::Exclusive);
    if (lock.error() < 0) {
        return lock.error();
    }
    State s;
    if (int rc = load(lock.fd(), s); rc < 0) {
        return rc;
    }
    ++s.accesses;
    int result = 0;
    if constexpr (std::is_same_v<decltype(body(s)), void>) {
        body(s);
    } else {
        result = body(s);
    }
    if (int rc = store(lock.fd(), s); rc < 0) {
        return rc;
    }
    return result;
}

int readRegister(int pin, uint8_t& value)
{
    return access([&](State& s) {
        if (pin == statusPin) {
            if (s.busyLeft > 0) {
                --s.busyLeft;
                value = busyBit;
            } else {
                value = s.dataReady != 0 ? dataReadyBit : 0;
            }
        } else if (pin == readCountPin || pin == writeCountPin) {
            value = 0; // the counts are taken, not kept
        } else if (pin == commandPin) {
            value = s.command;
        } else if (pin >= operandPin && pin < operandPin + 3) {
            value = s.operands[pin - operandPin];
        } else if (pin == writeProtectPin) {
            value = s.writeProtect;
        } else if (pin == chipSelectPin) {
            value = s.chipSelect;
        } else if (pin >= readBufferPin && pin < readBufferPin + static_cast<int>(bufferBytes)) {
            value = s.readBuffer[pin - readBufferPin];
        } else if (pin >= writeBufferPin && pin < writeBufferPin + static_cast<int>(bufferBytes)) {
            value = s.writeBuffer[pin - writeBufferPin];
        } else {
            value = 0;
        }
    });
}

int writeRegister(int pin, uint8_t value)
{
    return access([&](State& s) -> int {
        if (pin == statusPin) {
            if ((value & startBit) != 0) {
                if (!start(s)) {
                    return CPLD_EIO;
                }
            } else if (value == readDirection || value == writeDirection) {
                s.direction = value;
                s.dataReady = 0;
            } else if (value == 0) {
                s.direction = 0;
                s.dataReady = 0;
            }
        } else if (pin == readCountPin) {
            s.readCount = value;
        } else if (pin == writeCountPin) {
            s.writeCount = value;
        } else if (pin == commandPin) {
            s.command = value;
        } else if (pin >= operandPin && pin < operandPin + 3) {
            s.operands[pin - operandPin] = value;
        } else if (pin == writeProtectPin) {
            s.writeProtect = value;
        } else if (pin == chipSelectPin) {
            s.chipSelect = value;
        } else if (pin == resetPin) {
            if (value == resetValue) {
                resetBridge(s);
            }
        } else if (pin >= writeBufferPin && pin < writeBufferPin + static_cast<int>(bufferBytes)) {
            s.writeBuffer[pin - writeBufferPin] = value;
        }
        // the read buffer takes no writes
        return 0;
    });
}

} // namespace

namespace gatectl {

const Model pemModel{firstPin, lastPin, readRegister, writeRegister};

} // namespace gatectl
