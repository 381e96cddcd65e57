#pragma once

// The bus lock of the simulated I2C buses: run/quori2c/bus<N>.lock under the
// path root, held with flock(2) for one whole transfer by every process and
// thread that uses the bus (libquori2c and the I2C device interface alike).

#include "simstate/simstate.hpp"

#include <cstdint>

namespace bmc::quori2c {

class BusLock
{
public:
    explicit BusLock(uint8_t bus);

    // 0, or -errno when the lock file could not be opened or locked.
    int error() const { return fd_.valid() ? lock_.error() : openError_; }

private:
    simstate::Fd open(uint8_t bus);

    int openError_ = 0;
    simstate::Fd fd_;
    simstate::FileLock lock_;
};

} // namespace bmc::quori2c
