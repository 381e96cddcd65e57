/*
 * Wraps descriptor calls so that short transfers and EINTR are dealt with here and failures come
 * back as negative errno values. The send, write and positioned calls share loop(), for which a
 * count of 0 is an error. readFull() and readAll() loop on their own, because end of file is a
 * normal end for them.
 */
#include "fileio/fileio.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bmc {

void Fd::reset(int fd)
{
    // Resetting to the descriptor already held must not close it, or the object would keep a
    // closed number.
    if (fd_ >= 0 && fd_ != fd) {
        ::close(fd_);
    }
    fd_ = fd;
}

int Fd::close()
{
    const int fd = release();
    if (fd < 0) {
        return 0;
    }
    // Linux releases the descriptor even when close reports EINTR: never
    // close it twice.
    return ::close(fd) < 0 && errno != EINTR ? -errno : 0;
}

namespace {

// `transfer` over `size` bytes until all are moved: 0 or -errno.
template <typename Transfer>
int loop(std::size_t size, Transfer&& transfer)
{
    // `transfer` is told how much is done and resumes there: 10 bytes moved as 4 and 6 call it
    // with 0, then 4. A size of 0 never calls it.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = transfer(done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        // Retrying without progress could spin forever; for readAt() this is the file ending
        // before `size` bytes.
        if (n == 0) {
            return -EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace

int writeAll(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const char*>(data);
    return loop(size, [&](std::size_t done) { return ::write(fd, p + done, size - done); });
}

int sendAll(int fd, const void* data, std::size_t size, int flags)
{
    const auto* p = static_cast<const char*>(data);
    return loop(size, [&](std::size_t done) { return ::send(fd, p + done, size - done, flags); });
}

// Returns fewer than `size` bytes when the file ends early. An error after some bytes gives only
// -errno, not their count.
ssize_t readFull(int fd, void* buffer, std::size_t size)
{
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int readAt(int fd, void* buffer, std::size_t size, off_t offset)
{
    auto* p = static_cast<char*>(buffer);
    return loop(size, [&](std::size_t done) {
        return ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
    });
}

int writeAt(int fd, const void* data, std::size_t size, off_t offset)
{
    const auto* p = static_cast<const char*>(data);
    return loop(size, [&](std::size_t done) {
        return ::pwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
    });
}

// Appends to `out`, and `limit` counts only the bytes added here. On failure, what was read before
// it stays in `out`.
int readAll(int fd, std::string& out, std::size_t limit)
{
    const std::size_t start = out.size();
    // Read straight into the string, whose room grows as a vector's does.
    std::size_t held = start;
    int rc = 0;
    for (;;) {
        if (held == out.size()) {
            // The string is sized past its real content, `held` marking where that ends; the
            // resize after the loop cuts the surplus on every outcome.
            out.resize(std::max(held + 4096, out.capacity()));
        }
        // Capping by what is left of the limit keeps the subtraction from wrapping below zero.
        const std::size_t room = std::min(out.size() - held, limit - (held - start));
        if (room == 0) {
            // At the limit: one byte more says whether the file ends here.
            char probe = 0;
            const ssize_t n = ::read(fd, &probe, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            rc = n < 0 ? -errno : n > 0 ? -EFBIG : 0;
            break;
        }
        const ssize_t n = ::read(fd, out.data() + held, room);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            rc = -errno;
            break;
        }
        if (n == 0) {
            break;
        }
        held += static_cast<std::size_t>(n);
    }
    out.resize(held);
    return rc;
}

int readFile(const std::string& path, std::string& out, std::size_t limit, int flags)
{
    // Cleared before the open, so a failed open leaves no stale content.
    out.clear();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
    if (!fd.valid()) {
        return -errno;
    }
    return readAll(fd.get(), out, limit);
}

std::optional<std::string> readTextFile(const std::string& path)
{
    std::string text;
    if (readFile(path, text) < 0) {
        return std::nullopt;
    }
    return text;
}

int openRegular(const std::string& path, struct stat* st, bool followLink)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the type check then
    // refuses.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) {
        return -errno;
    }
    struct stat own
    {};
    struct stat& status = st != nullptr ? *st : own;
    // Asks the open descriptor, not the path, so the type belongs to the very file returned. `*st`
    // is filled even when that type is refused.
    if (::fstat(fd.get(), &status) < 0) {
        return -errno;
    }
    if (!S_ISREG(status.st_mode)) {
        return S_ISDIR(status.st_mode) ? -EISDIR : -EINVAL;
    }
    // From here the caller owns the descriptor and must close it.
    return fd.release();
}

} // namespace bmc
