#include "buslock.hpp"

#include "boardroot/boardroot.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>

namespace bmc::quori2c {

BusLock::BusLock(uint8_t bus)
    : fd_(open(bus)), lock_(fd_.get(), simstate::FileLock::Mode::Exclusive)
{}

simstate::Fd BusLock::open(uint8_t bus)
{
    const std::string dir = bmc::rooted("/run/quori2c");
    if (openError_ = simstate::makeDirs(dir); openError_ < 0) {
        return {};
    }
    const std::string file = dir + "/bus" + std::to_string(bus) + ".lock";
    // flock needs no write access, so a lock file made by root serves
    // every user of the bus.
    simstate::Fd fd{::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (!fd.valid()) {
        openError_ = -errno;
    }
    return fd;
}

} // namespace bmc::quori2c
