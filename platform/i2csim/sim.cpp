// The simulated I2C buses behind the I2C device interface.

#include "bmci2c/sim.hpp"

#include "buslock.hpp"
#include "simbus.hpp"
#include "simstate/simstate.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace bmc::i2cdev {
namespace {

// busOf compares this prefix byte for byte, so a path such as "/dev/i2c/3" names no simulated bus.
constexpr std::string_view nodePrefix = "/dev/i2c-";
constexpr unsigned maxMessages = 42; // I2C_RDWR_IOCTL_MAX_MSGS
constexpr unsigned maxLength = 8192;

// Sets errno and yields -1 in one step, so callers can return its result directly. It takes a
// positive error number; codes that arrive negated are negated again first.
int fail(int error)
{
    errno = error;
    return -1;
}

// The descriptors of simulated buses and their bus numbers.
class SimTable
{
public:
    void add(int fd, uint8_t bus)
    {
        std::lock_guard hold(lock_);
        // Assignment overwrites an entry left under the same number, so a descriptor number the
        // system reuses maps to the newest bus.
        buses_[fd] = bus;
    }
    void remove(int fd)
    {
        std::lock_guard hold(lock_);
        buses_.erase(fd);
    }
    // The bus of a simulated descriptor, or -1.
    int find(int fd)
    {
        std::lock_guard hold(lock_);
        const auto it = buses_.find(fd);
        // Bus numbers are stored as uint8_t and widen to 0-255, so none can be mistaken for -1.
        return it == buses_.end() ? -1 : it->second;
    }

private:
    std::mutex lock_;
    std::unordered_map<int, uint8_t> buses_;
};

// The one table shared by the exported functions. It is built on first use, which C++ makes safe
// when several threads arrive together.
SimTable& simTable()
{
    static SimTable table;
    return table;
}

// N of "/dev/i2c-N" for a bus the simulator can have (0-255), else -1.
int busOf(std::string_view path)
{
    if (path.substr(0, nodePrefix.size()) != nodePrefix) {
        return -1;
    }
    const std::string_view digits = path.substr(nodePrefix.size());
    // A leading zero is refused so that each bus has a single spelling: "0" and "7" pass, "07"
    // does not.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
        return -1;
    }
    unsigned bus = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bus);
    // from_chars stops at the first character that is no digit, so "1a" parses as 1 but fails the
    // end check. The limit of 255 keeps the callers' cast to uint8_t exact.
    if (ec != std::errc{} || end != digits.data() + digits.size() || bus > 255) {
        return -1;
    }
    return static_cast<int>(bus);
}

// A bus exists when its directory does. The descriptor returned is one on that directory: it
// reserves a real number for the table, and no I2C data passes through it.
int simOpen(uint8_t bus, int flags)
{
    const std::string dir = simstate::path("i2c/" + std::to_string(bus));
    struct stat st
    {};
    if (::stat(dir.c_str(), &st) < 0) {
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(ENOENT);
    }
    // The directory itself is opened read-only whatever the caller asked for, so the requested
    // access is checked separately here, against the effective user and group.
    int mode = R_OK | W_OK;
    if ((flags & O_ACCMODE) == O_RDONLY) {
        mode = R_OK;
    } else if ((flags & O_ACCMODE) == O_WRONLY) {
        mode = W_OK;
    }
    if (::faccessat(AT_FDCWD, dir.c_str(), mode, AT_EACCESS) < 0) {
        return -1;
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | (flags & O_CLOEXEC));
    if (fd >= 0) {
        simTable().add(fd, bus);
    }
    return fd;
}

// Whether the message asks for the exchange's read (after its write).
bool reads(const i2c_msg& m)
{
    return (m.flags & I2C_M_RD) != 0;
}

// Checks every message before taking the lock, so a malformed one fails the call with nothing
// transferred.
int simTransfer(uint8_t bus, void* argument)
{
    const auto* data = static_cast<const i2c_rdwr_ioctl_data*>(argument);
    if (data == nullptr) {
        return fail(EFAULT);
    }
    if (data->msgs == nullptr || data->nmsgs == 0 || data->nmsgs > maxMessages) {
        return fail(EINVAL);
    }
    const std::span<const i2c_msg> msgs(data->msgs, data->nmsgs);
    for (const auto& m : msgs) {
        if (m.len > maxLength || (m.flags & I2C_M_TEN) != 0 || m.addr > 0x7F) {
            return fail(EINVAL);
        }
        if (m.len > 0 && m.buf == nullptr) {
            return fail(EFAULT);
        }
    }
    // Lives until the function returns, so all messages of one call run under the same lock.
    quori2c::BusLock lock(bus);
    if (lock.error() < 0) {
        return fail(-lock.error());
    }
    quori2c::SimBus sim(bus, "I2C_RDWR");
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const std::size_t first = i;
        const i2c_msg& m = msgs[i];
        // Checked inside the loop, so messages ahead of a reserved address have already been
        // transferred when the call fails.
        if (m.addr < 0x08 || m.addr > 0x77) {
            return fail(ENXIO); // reserved: no device answers there
        }
        std::span<const uint8_t> write;
        std::span<uint8_t> read;
        if (reads(m)) {
            read = {m.buf, m.len};
        } else {
            write = {m.buf, m.len};
            // A write directly followed by a read from the same address becomes one exchange. For
            // example, write 0x50, read 0x50, read 0x50 makes two transfers: the pair, then a read
            // with an empty write.
            if (i + 1 < msgs.size() && reads(msgs[i + 1]) && msgs[i + 1].addr == m.addr) {
                ++i;
                read = {msgs[i].buf, msgs[i].len};
            }
        }
        bool firstOnly = false;
        // The model takes the address in 8-bit form, shifted left by one: 0x50 is passed as 0xA0.
        if (const int rc = sim.transfer(static_cast<uint8_t>(m.addr << 1), write, read, &firstOnly);
            rc < 0) {
            return fail(-rc);
        }
        if (firstOnly) {
            // A device that takes one message only: the call ends with the
            // messages transferred so far, as the kernel reports a short
            // transfer.
            return static_cast<int>(first + 1);
        }
    }
    return static_cast<int>(msgs.size());
}

} // namespace
} // namespace bmc::i2cdev

extern "C" {

int bmci2c_sim_open(const char* path, int flags)
{
    using namespace bmc::i2cdev;
    if (path == nullptr) {
        return fail(EFAULT);
    }
    try {
        const int bus = busOf(path);
        if (bus < 0) {
            return fail(ENOENT);
        }
        return simOpen(static_cast<uint8_t>(bus), flags);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int bmci2c_sim_ioctl(int fd, unsigned long request, void* argument)
{
    using namespace bmc::i2cdev;
    // The descriptor is looked up before the request is examined, so an unknown one gives EBADF
    // even with an unsupported request.
    const int bus = simTable().find(fd);
    if (bus < 0) {
        return fail(EBADF);
    }
    if (request != I2C_RDWR) {
        return fail(ENOTTY);
    }
    try {
        return simTransfer(static_cast<uint8_t>(bus), argument);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    } catch (...) {
        return fail(EIO);
    }
}

bool bmci2c_sim_owns(int fd)
{
    return bmc::i2cdev::simTable().find(fd) >= 0;
}

void bmci2c_sim_forget(int fd)
{
    // Only the table entry goes; the descriptor stays open. Forgetting must precede close, or
    // another thread could be given the same number in between and lose its entry.
    bmc::i2cdev::simTable().remove(fd);
}

} // extern "C"
