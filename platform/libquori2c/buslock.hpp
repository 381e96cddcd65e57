#pragma once

// The bus lock of the simulated I2C buses: run/quori2c/bus<N>.lock under the
// path root, held with flock(2) for one whole transfer by every process and
// thread that uses the bus (libquori2c and the I2C device interface alike).
// The lock file stays open in the process between transfers (kept.hpp).

#include <cstdint>
#include <mutex>

namespace bmc::quori2c {

// Shared by every process and, within one, by its threads.
class BusLock
{
public:
    explicit BusLock(uint8_t bus);
    ~BusLock();
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;

    // 0, or -errno when the lock file cannot be opened or locked.
    int error() const { return error_; }

    struct Entry; // one bus, internal to kept.cpp

private:
    Entry* entry_ = nullptr;
    std::unique_lock<std::mutex> threads_;
    int error_ = 0;
};

} // namespace bmc::quori2c
