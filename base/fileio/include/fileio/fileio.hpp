#pragma once

// File descriptors and the loops every program needs around read(2) and
// write(2): an owned descriptor, a whole file read into a string, all of a
// buffer written, and reads and writes at an offset.
//
// One convention throughout: a function returns 0 (or, where it says so, a
// count) when it succeeds and -errno when it fails. A call interrupted by a
// signal is made again, a short transfer is continued, and a write that
// moves nothing is an error (-EIO), never a reason to try for ever.

#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <type_traits>

namespace bmc {

// An open descriptor closed when its owner goes; moved, never copied.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // The descriptor, no longer owned.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the one held (its result unseen) and holds `fd`.
    void reset(int fd = -1);
    // Closes it now: 0 or -errno (a write-back error of the file shows
    // here). Nothing is held afterwards, whatever the result.
    int close();

private:
    int fd_ = -1;
};

// All `size` bytes of `data` written to `fd`: 0 or -errno.
int writeAll(int fd, const void* data, std::size_t size);
inline int writeAll(int fd, std::string_view text)
{
    return writeAll(fd, text.data(), text.size());
}
inline int writeAll(int fd, std::span<const uint8_t> data)
{
    return writeAll(fd, data.data(), data.size());
}

// The same through send(2) with `flags` (MSG_NOSIGNAL, say), for a socket.
int sendAll(int fd, const void* data, std::size_t size, int flags);

// Up to `size` bytes from the descriptor's position, fewer only where the
// file ends first: the count, or -errno.
ssize_t readFull(int fd, void* buffer, std::size_t size);

// Exactly `size` bytes at `offset`: 0 or -errno; -EIO when the file ends
// first.
int readAt(int fd, void* buffer, std::size_t size, off_t offset);
// All `size` bytes written at `offset`: 0 or -errno.
int writeAt(int fd, const void* data, std::size_t size, off_t offset);

// What is left to read on `fd`, up to its end, appended to `out`: 0 or
// -errno; -EFBIG once more than `limit` bytes would be held (what was read
// stays in `out`).
inline constexpr std::size_t noLimit = static_cast<std::size_t>(-1);
int readAll(int fd, std::string& out, std::size_t limit = noLimit);

// The whole file at `path` (opened read-only with `flags` added) in `out`:
// 0 or -errno, as readAll.
int readFile(const std::string& path, std::string& out, std::size_t limit = noLimit, int flags = 0);

// The file's bytes; nothing when it cannot be opened or read.
std::optional<std::string> readTextFile(const std::string& path);

// A regular file at `path` opened for reading, never waiting on a FIFO or a
// device (O_NONBLOCK) and, unless `followLink`, not through a link in its
// last component (O_NOFOLLOW): the descriptor, or -errno: -ELOOP for a link,
// -EISDIR for a directory, -EINVAL for anything else that is not a regular
// file. `st`, when given, receives the open file's status.
int openRegular(const std::string& path, struct stat* st = nullptr, bool followLink = false);

// Integers stored least significant byte first, whatever the machine's own
// order (a signed one as its two's complement).
template <std::integral T>
constexpr T loadLe(const uint8_t* p)
{
    using U = std::make_unsigned_t<T>;
    U value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<U>(value | static_cast<U>(static_cast<U>(p[i]) << (8 * i)));
    }
    return static_cast<T>(value);
}

template <std::integral T>
constexpr void storeLe(uint8_t* p, T value)
{
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
}

} // namespace bmc
