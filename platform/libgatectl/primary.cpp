// The primary CPLD's signature registers: a byte handshake that presents the
// device id, the configuration, the feature row and the signature held in
// run/bmcsim/cpld/primary/image (layout in platform/README.md).

#include "fileio/fileio.hpp"
#include "gatectl.h"
#include "models.hpp"
#include "simstate/simstate.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace {

using bmc::simstate::KeptLock;

constexpr int controlPin = 995;
constexpr int fifoPin = 996;

constexpr uint8_t startBit = 0x04;
constexpr uint8_t takenBit = 0x02;
constexpr int kindShift = 5;
constexpr uint8_t byteReady = 0x18;

constexpr std::size_t idBytes = 4;
constexpr std::size_t featureBytes = 10;
constexpr std::size_t signatureBytes = 512;
constexpr std::size_t pageBytes = 16;

// The state file: the read in progress, the stall, the access count.
struct State
{
    uint8_t kind = 0;      // 0: none selected
    uint32_t position = 0; // next byte of the kind's area
    uint8_t stallKind = 0; // 0: no stall
    uint32_t stallPosition = 0;
    uint64_t accesses = 0;
};
constexpr std::size_t stateSize = 32;
constexpr off_t kindAt = 0, positionAt = 4, stallKindAt = 8, stallPositionAt = 12, accessesAt = 16;

struct Area
{
    std::size_t offset = 0;
    std::size_t length = 0;
};

int load(int fd, State& s)
{
    uint8_t raw[stateSize] = {};
    if (int rc = bmc::readAt(fd, raw, sizeof(raw), 0); rc < 0) {
        return rc;
    }
    s.kind = raw[kindAt];
    s.position = bmc::loadLe<uint32_t>(raw + positionAt);
    s.stallKind = raw[stallKindAt];
    s.stallPosition = bmc::loadLe<uint32_t>(raw + stallPositionAt);
    s.accesses = bmc::loadLe<uint64_t>(raw + accessesAt);
    return 0;
}

int store(int fd, const State& s)
{
    uint8_t raw[stateSize] = {};
    raw[kindAt] = s.kind;
    bmc::storeLe(raw + positionAt, s.position);
    raw[stallKindAt] = s.stallKind;
    bmc::storeLe(raw + stallPositionAt, s.stallPosition);
    bmc::storeLe(raw + accessesAt, s.accesses);
    return bmc::writeAt(fd, raw, sizeof(raw), 0);
}

// The area of `kind` in an image of `size` bytes: 4 id bytes, P pages of
// configuration, 10 feature-row bytes, 512 signature bytes. An image of
// another size presents nothing.
Area areaOf(uint8_t kind, std::size_t size)
{
    constexpr std::size_t fixed = idBytes + featureBytes + signatureBytes;
    if (size < fixed || (size - fixed) % pageBytes != 0) {
        return {};
    }
    const std::size_t config = size - fixed;
    switch (kind) {
        case 5:
            return {0, idBytes};
        case 2:
            return {idBytes, config};
        case 1:
            return {idBytes + config, featureBytes};
        case 4:
            return {idBytes + config + featureBytes, signatureBytes};
        default:
            return {};
    }
}

// Runs `body(state, imageFd, imageSize)` under the model's locks and counts
// the access; the state is written back when `body` changed it.
template <typename Body>
int access(Body body)
{
    const KeptLock stateLock(bmc::simstate::keptPath("cpld/primary/state"), stateSize, {},
                             KeptLock::Mode::Exclusive);
    if (stateLock.error() < 0) {
        return stateLock.error();
    }
    // The image is replaced whole (renamed into place) by the simulator; a
    // missing one is made empty, which presents nothing.
    const KeptLock imageLock(bmc::simstate::keptPath("cpld/primary/image"), 0, {},
                             KeptLock::Mode::Shared);
    if (imageLock.error() < 0) {
        return imageLock.error();
    }
    struct stat st
    {};
    if (::fstat(imageLock.fd(), &st) < 0) {
        return -errno;
    }
    State s;
    if (int rc = load(stateLock.fd(), s); rc < 0) {
        return rc;
    }
    ++s.accesses;
    if (int rc = body(s, imageLock.fd(), static_cast<std::size_t>(st.st_size)); rc < 0) {
        return rc;
    }
    return store(stateLock.fd(), s);
}

bool byteLeft(const State& s, std::size_t imageSize)
{
    const Area area = areaOf(s.kind, imageSize);
    if (s.position >= area.length) {
        return false;
    }
    return !(s.stallKind != 0 && s.stallKind == s.kind && s.position >= s.stallPosition);
}

int readRegister(int pin, uint8_t& value)
{
    return access([&](State& s, int image, std::size_t size) {
        if (pin == controlPin) {
            value = byteLeft(s, size) ? byteReady : 0;
            return 0;
        }
        const Area area = areaOf(s.kind, size);
        value = 0;
        if (s.position < area.length) {
            return bmc::readAt(image, &value, 1, static_cast<off_t>(area.offset + s.position));
        }
        return 0;
    });
}

int writeRegister(int pin, uint8_t value)
{
    return access([&](State& s, int, std::size_t size) {
        if (pin != controlPin) {
            return 0; // the data register takes no writes
        }
        if ((value & startBit) != 0) {
            s.kind = 0;
            s.position = 0;
        }
        if (const auto kind = static_cast<uint8_t>(value >> kindShift); kind != 0) {
            s.kind = kind;
            s.position = 0;
        }
        if ((value & takenBit) != 0 && s.position < areaOf(s.kind, size).length) {
            ++s.position;
        }
        return 0;
    });
}

} // namespace

namespace gatectl {

const Model primaryModel{controlPin, fifoPin, readRegister, writeRegister};

} // namespace gatectl
