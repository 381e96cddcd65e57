#pragma once

// Files of the simulated board's state under $BMC_SYSROOT/run/bmcsim, shared
// by the platform stand-ins (layout in platform/README.md). Internal to the
// stand-ins: nothing here is exported from their shared libraries.
//
// Errors are returned as -errno; nothing here throws except std::bad_alloc.

#include "fileio/fileio.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace bmc::simstate {

// `relative` under the state directory: rooted("/run/bmcsim/" + relative).
std::string path(std::string_view relative);
// The same path, made once per board root: for the accesses every pin or
// register read makes. The reference stays valid until $BMC_SYSROOT changes.
const std::string& keptPath(std::string_view relative);

// Creates `dir` and its missing parents (mode 0755). 0 or -errno.
int makeDirs(const std::string& dir);

// Holds flock(2) on a file for its lifetime.
class FileLock
{
public:
    enum class Mode
    {
        Shared,
        Exclusive,
    };
    FileLock(int fd, Mode mode);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // 0, or -errno when the lock could not be taken.
    int error() const { return error_; }

private:
    int fd_;
    int error_ = 0;
};

// Opens the state file at `file` (an absolute path) read-write, creating it
// with its directory when missing: `size` bytes, zero-filled, then given to
// `init`; the new file appears whole (written under a temporary name and
// linked into place). An existing file shorter than `size` is extended with
// zeros. Returns the descriptor or -errno in `error`.
using Init = std::function<void(std::span<uint8_t>)>;
Fd openSized(const std::string& file, std::size_t size, const Init& init, int& error);

// A lock on the state file `file`, opened as openSized() does on first use
// and then kept open for the life of the process, so that a hot path pays no
// open and close per access. The file is opened again when it has been
// replaced or removed meanwhile, and in a child after fork.
//
// flock(2) locks belong to the open file, which all threads of the process
// share through the kept descriptor, so the lock also takes a lock of the
// process's own in the same mode: other processes are kept out by flock,
// other threads by that lock.
class KeptLock
{
public:
    using Mode = FileLock::Mode;
    KeptLock(const std::string& file, std::size_t size, const Init& init, Mode mode);
    ~KeptLock();
    KeptLock(const KeptLock&) = delete;
    KeptLock& operator=(const KeptLock&) = delete;

    // 0, or -errno when the file could not be opened or locked.
    int error() const { return error_; }
    // The kept descriptor while the lock is held; borrowed, never close it.
    int fd() const { return fd_; }

    struct Kept; // one kept file, internal to simstate.cpp

private:
    Kept* kept_ = nullptr;
    Mode mode_;
    int fd_ = -1;
    int error_ = 0;
    bool flocked_ = false;
};

// A state file kept open as KeptLock keeps it, with no flock: for files of
// which every access is one read or one write that needs no lock against
// other processes (a segment of shared memory, a single byte of a flag
// file). The process's own shared lock keeps the descriptor from being
// replaced while it is in use.
class KeptFile
{
public:
    KeptFile(const std::string& file, std::size_t size, const Init& init);
    ~KeptFile();
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    // 0, or -errno when the file could not be opened.
    int error() const { return error_; }
    // The kept descriptor while this object lives; borrowed, never close it.
    int fd() const { return fd_; }

private:
    KeptLock::Kept* kept_ = nullptr;
    int fd_ = -1;
    int error_ = 0;
};

// Writes `data` as the whole content of `file`: temporary file in the same
// directory, fsync, rename. 0 or -errno.
int replaceFile(const std::string& file, std::span<const uint8_t> data);

// Appends `line` under an exclusive lock (the rest of a short write
// follows under the same lock), creating the
// file (mode 0644) and its directory when missing. 0 or -errno.
int appendLine(const std::string& file, std::string_view line);

} // namespace bmc::simstate
