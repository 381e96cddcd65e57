#include "bmci2c/i2cdev.hpp"

#include "bmci2c/sim.hpp"
#include "boardroot/boardroot.hpp"
#include "dynlib/dynlib.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bmc::i2cdev {
namespace {

int fail(int error)
{
    errno = error;
    return -1;
}

// The simulated buses (bmci2c/sim.hpp), from the stand-in library opened by
// name when the simulated board first opens a node that is not the
// kernel's: the simulator is no part of this library, and a controller's
// image lacks it.
#define SIM_CALLS(CALL)                                                                            \
    CALL(bmci2c_sim_open)                                                                          \
    CALL(bmci2c_sim_ioctl)                                                                         \
    CALL(bmci2c_sim_owns)                                                                          \
    CALL(bmci2c_sim_forget)

struct Sim
{
    SIM_CALLS(BMC_DYNLIB_MEMBER)
};

// Set once the simulated buses are loaded: until then no descriptor is theirs.
std::atomic<const Sim*> loadedSim{nullptr};

// The simulated buses, or null (errno ENOSYS, the reason on standard error
// once) when their library cannot be had.
const Sim* sim()
{
    static const auto loaded =
        bmc::dynlib::load<Sim>(BMCI2CSIM_SONAME, [](bmc::dynlib::Library& library, Sim& calls) {
            SIM_CALLS(BMC_DYNLIB_BIND)
        });
    if (loaded.get() == nullptr) {
        static const bool reported = [&] {
            std::fprintf(stderr, "bmci2c: %s\n", loaded.error.c_str());
            return true;
        }();
        (void)reported;
        errno = ENOSYS;
        return nullptr;
    }
    loadedSim.store(loaded.get(), std::memory_order_release);
    return loaded.get();
}

// The simulated buses when the descriptor is one of theirs, else null.
const Sim* simOf(int fd)
{
    const Sim* s = loadedSim.load(std::memory_order_acquire);
    return s != nullptr && s->bmci2c_sim_owns(fd) ? s : nullptr;
}

} // namespace

int open(const char* path, int flags)
{
    if (path == nullptr) {
        return fail(EFAULT);
    }
    try {
        const std::string node = bmc::rooted(path);
        struct stat st
        {};
        if (::stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
            const int fd = ::open(node.c_str(), flags);
            if (const Sim* s = loadedSim.load(std::memory_order_acquire); fd >= 0 && s != nullptr) {
                s->bmci2c_sim_forget(fd); // a number once used by a simulated bus
            }
            return fd;
        }
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
    if (!bmc::simulated()) {
        return fail(ENOENT);
    }
    const Sim* s = sim();
    return s != nullptr ? s->bmci2c_sim_open(path, flags) : -1;
}

int ioctl(int fd, unsigned long request, void* argument)
{
    if (const Sim* s = simOf(fd)) {
        return s->bmci2c_sim_ioctl(fd, request, argument);
    }
    return ::ioctl(fd, request, argument);
}

int close(int fd)
{
    if (const Sim* s = loadedSim.load(std::memory_order_acquire)) {
        s->bmci2c_sim_forget(fd);
    }
    return ::close(fd);
}

bool simulated(int fd)
{
    return simOf(fd) != nullptr;
}

} // namespace bmc::i2cdev
