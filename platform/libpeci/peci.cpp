#include "peci.h"

#include "fileio/fileio.hpp"
#include "peci_sim.h"
#include "simstate/simstate.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// run/bmcsim/peci/0x<target>: one 32-byte record per energy counter, the
// package counter (index 3) at 0 and the DRAM counter (index 4) at 32.
//   0  uint32  counter value at the set time
//   4  uint8   non-zero: reads fail (PECI_CC_TIMEOUT)
//   5  uint8   completion code of the answers (0: PECI_DEV_CC_SUCCESS)
//   8  int64   set time, CLOCK_MONOTONIC nanoseconds
//   16 double  watts the counter runs at from the set time
constexpr std::size_t recordSize = 32;
constexpr std::size_t stateSize = 2 * recordSize;
constexpr double unitsPerJoule = 16384.0;
constexpr double counterRange = 4294967296.0;

struct Record
{
    uint32_t counter = 0;
    uint8_t fail = 0;
    uint8_t cc = 0;
    int64_t setTime = 0;
    double watts = 0;
};

void decode(const uint8_t* raw, Record& r)
{
    std::memcpy(&r.counter, raw, 4);
    r.fail = raw[4];
    r.cc = raw[5];
    std::memcpy(&r.setTime, raw + 8, 8);
    std::memcpy(&r.watts, raw + 16, 8);
}

void encode(const Record& r, uint8_t* raw)
{
    std::memset(raw, 0, recordSize);
    std::memcpy(raw, &r.counter, 4);
    raw[4] = r.fail;
    raw[5] = r.cc;
    std::memcpy(raw + 8, &r.setTime, 8);
    std::memcpy(raw + 16, &r.watts, 8);
}

int64_t monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The counter's value at `now`: it has run at the record's wattage since the
// set time, modulo 2^32. A wattage that is not a finite non-negative number
// (a hand-made file) counts as 0.
uint32_t counterAt(const Record& r, int64_t now)
{
    const double watts = std::isfinite(r.watts) && r.watts > 0 ? r.watts : 0.0;
    const double elapsed = now > r.setTime ? static_cast<double>(now - r.setTime) / 1e9 : 0.0;
    const double units = watts * unitsPerJoule * elapsed;
    // Whole units, modulo 2^32: below 2^63 the conversion to an integer is
    // the floor (units are never negative) and the low 32 bits the modulo,
    // without a call into the maths library at every read.
    if (units < 9223372036854775808.0) {
        return r.counter + static_cast<uint32_t>(static_cast<uint64_t>(units));
    }
    return r.counter + static_cast<uint32_t>(std::fmod(std::floor(units), counterRange));
}

bool validTarget(uint8_t target)
{
    return target >= PECI_MIN_ADDR && target <= PECI_MAX_ADDR;
}

// The record's place in the state file, or -1 for an index without a counter.
int recordOffset(uint8_t index)
{
    switch (index) {
        case PECI_PKG_INDEX_ENERGY_COUNTER:
            return 0;
        case PECI_PKG_INDEX_DRAM_ENERGY_COUNTER:
            return static_cast<int>(recordSize);
        default:
            return -1;
    }
}

std::string statePath(uint8_t target)
{
    char name[16];
    std::snprintf(name, sizeof name, "peci/0x%02x", target);
    return bmc::simstate::path(name);
}

// Reads or changes one record under the state file's lock. 0 or -errno.
template <typename Fn>
int withRecord(uint8_t target, int offset, bmc::simstate::KeptLock::Mode mode, Fn&& fn)
{
    const bmc::simstate::KeptLock lock(statePath(target), stateSize, {}, mode);
    if (lock.error() != 0) {
        return lock.error();
    }
    uint8_t raw[recordSize];
    if (int rc = bmc::readAt(lock.fd(), raw, recordSize, offset); rc < 0) {
        return rc;
    }
    Record r;
    decode(raw, r);
    if (!fn(r)) {
        return 0;
    }
    encode(r, raw);
    return bmc::writeAt(lock.fd(), raw, recordSize, offset);
}

} // namespace

extern "C" EPECIStatus peci_RdPkgConfig(uint8_t target, uint8_t index, uint16_t parameter,
                                        uint8_t length, uint8_t* buffer, uint8_t* cc)
{
    (void)parameter;
    if (buffer == nullptr || cc == nullptr) {
        std::fprintf(stderr, "peci_RdPkgConfig: no buffer or completion-code byte\n");
        return PECI_CC_INVALID_REQ;
    }
    if (!validTarget(target)) {
        std::fprintf(stderr, "peci_RdPkgConfig: 0x%02x is not a CPU address (0x%02x-0x%02x)\n",
                     target, PECI_MIN_ADDR, PECI_MAX_ADDR);
        return PECI_CC_INVALID_REQ;
    }
    if (length != 1 && length != 2 && length != 4) {
        std::fprintf(stderr, "peci_RdPkgConfig: a read of %u bytes is not 1, 2 or 4\n", length);
        return PECI_CC_INVALID_REQ;
    }
    const int offset = recordOffset(index);
    if (offset < 0) {
        std::memset(buffer, 0, length);
        *cc = PECI_DEV_CC_INVALID_REQ;
        return PECI_CC_SUCCESS;
    }
    try {
        Record r;
        const int rc = withRecord(target, offset, bmc::simstate::KeptLock::Mode::Shared,
                                  [&](const Record& found) {
                                      r = found;
                                      return false;
                                  });
        if (rc < 0) {
            std::fprintf(stderr, "peci_RdPkgConfig: the state of CPU 0x%02x cannot be read: %s\n",
                         target, std::strerror(-rc));
            return PECI_CC_DRIVER_ERR;
        }
        if (r.fail != 0) {
            return PECI_CC_TIMEOUT;
        }
        const uint8_t code = r.cc == 0 ? PECI_DEV_CC_SUCCESS : r.cc;
        *cc = code;
        if (code != PECI_DEV_CC_SUCCESS) {
            std::memset(buffer, 0, length);
            return PECI_CC_SUCCESS;
        }
        const uint32_t value = counterAt(r, monotonicNs());
        for (uint8_t i = 0; i < length; ++i) {
            buffer[i] = static_cast<uint8_t>(value >> (8 * i));
        }
        return PECI_CC_SUCCESS;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "peci_RdPkgConfig: %s\n", e.what());
        return PECI_CC_DRIVER_ERR;
    }
}

extern "C" int peci_sim_set_counter(uint8_t target, uint8_t index, uint32_t counter, double watts)
{
    const int offset = recordOffset(index);
    if (!validTarget(target) || offset < 0 || !std::isfinite(watts) || watts < 0) {
        return -EINVAL;
    }
    try {
        return withRecord(target, offset, bmc::simstate::KeptLock::Mode::Exclusive, [&](Record& r) {
            r.counter = counter;
            r.setTime = monotonicNs();
            r.watts = watts;
            return true;
        });
    } catch (const std::exception&) {
        return -ENOMEM;
    }
}

extern "C" int peci_sim_fail(uint8_t target, uint8_t index, int fail, uint8_t cc)
{
    const int offset = recordOffset(index);
    if (!validTarget(target) || offset < 0) {
        return -EINVAL;
    }
    try {
        return withRecord(target, offset, bmc::simstate::KeptLock::Mode::Exclusive, [&](Record& r) {
            r.fail = fail != 0 ? 1 : 0;
            r.cc = cc == PECI_DEV_CC_SUCCESS ? 0 : cc;
            return true;
        });
    } catch (const std::exception&) {
        return -ENOMEM;
    }
}
