#include "simstate/simstate.hpp"

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <shared_mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace bmc::simstate {

std::string path(std::string_view relative)
{
    std::string p = "/run/bmcsim/";
    p.append(relative);
    return bmc::rooted(p);
}

const std::string& keptPath(std::string_view relative)
{
    struct Hash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const
        {
            return std::hash<std::string_view>{}(text);
        }
    };
    struct Paths
    {
        std::string root;
        std::unordered_map<std::string, std::string, Hash, std::equal_to<>> files;
    };
    thread_local Paths paths;
    const char* root = std::getenv("BMC_SYSROOT");
    if (const std::string_view now = root != nullptr ? root : ""; now != paths.root) {
        paths.root = now;
        paths.files.clear();
    }
    auto found = paths.files.find(relative);
    if (found == paths.files.end()) {
        found = paths.files.emplace(relative, path(relative)).first;
    }
    return found->second;
}

int makeDirs(const std::string& dir)
{
    if (dir.empty()) {
        return 0;
    }
    struct stat st
    {};
    if (::stat(dir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
    }
    const auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (int rc = makeDirs(dir.substr(0, slash)); rc < 0) {
            return rc;
        }
    }
    if (::mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) {
        return -errno;
    }
    return 0;
}

namespace {

int flockRetrying(int fd, int op)
{
    while (::flock(fd, op) < 0) {
        if (errno != EINTR) {
            return -errno;
        }
    }
    return 0;
}

} // namespace

FileLock::FileLock(int fd, Mode mode)
    : fd_(fd), error_(flockRetrying(fd, mode == Mode::Shared ? LOCK_SH : LOCK_EX))
{}

FileLock::~FileLock()
{
    if (error_ == 0) {
        ::flock(fd_, LOCK_UN);
    }
}

namespace {

std::string parentOf(const std::string& file)
{
    const auto slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string{} : file.substr(0, slash);
}

// A temporary file next to `file`, holding `data`, synced. Returns its
// descriptor and fills `tmpName`.
Fd writeTemporary(const std::string& file, std::span<const uint8_t> data, std::string& tmpName,
                  int& error)
{
    std::vector<char> name(file.begin(), file.end());
    const std::string suffix = ".tmpXXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    Fd fd{::mkostemp(name.data(), O_CLOEXEC)};
    if (!fd.valid()) {
        error = -errno;
        return {};
    }
    tmpName = name.data();
    error = 0;
    if (::fchmod(fd.get(), 0644) < 0) {
        error = -errno;
    } else if (int rc = bmc::writeAt(fd.get(), data.data(), data.size(), 0); rc < 0) {
        error = rc;
    } else if (::fsync(fd.get()) < 0) {
        error = -errno;
    }
    if (error < 0) {
        ::unlink(tmpName.c_str());
        return {};
    }
    return fd;
}

} // namespace

namespace {

// A state file is read after nearly every write of it, by this process or
// another: without O_NOATIME each such read would stamp the file's access
// time, a write of its inode to the file system. (Only the file's owner, or
// a process that may act as one, can ask for it: others open it plainly.)
int openState(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOATIME);
    if (fd >= 0 || errno != EPERM) {
        return fd;
    }
    return ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
}

} // namespace

Fd openSized(const std::string& file, std::size_t size, const Init& init, int& error)
{
    error = 0;
    Fd fd{openState(file)};
    if (!fd.valid()) {
        if (errno != ENOENT) {
            error = -errno;
            return {};
        }
        if (int rc = makeDirs(parentOf(file)); rc < 0) {
            error = rc;
            return {};
        }
        std::vector<uint8_t> content(size, 0);
        if (init) {
            init(content);
        }
        std::string tmp;
        Fd tmpFd = writeTemporary(file, content, tmp, error);
        if (!tmpFd.valid()) {
            return {};
        }
        // link() refuses to replace: when another process created the file
        // first, its file stands and ours goes.
        if (::link(tmp.c_str(), file.c_str()) < 0 && errno != EEXIST) {
            error = -errno;
            ::unlink(tmp.c_str());
            return {};
        }
        ::unlink(tmp.c_str());
        fd = Fd{openState(file)};
        if (!fd.valid()) {
            error = -errno;
            return {};
        }
    }
    struct stat st
    {};
    if (::fstat(fd.get(), &st) < 0) {
        error = -errno;
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        error = -EINVAL;
        return {};
    }
    if (static_cast<std::size_t>(st.st_size) < size) {
        FileLock lock(fd.get(), FileLock::Mode::Exclusive);
        if (::fstat(fd.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) < size &&
            ::ftruncate(fd.get(), static_cast<off_t>(size)) < 0) {
            error = -errno;
            return {};
        }
    }
    return fd;
}

// One state file kept open by KeptLock. Never freed while the process runs:
// another thread may still be waiting for its locks.
struct KeptLock::Kept
{
    std::shared_mutex threads; // the process's own lock on the file
    // The descriptor, the threads sharing it (readers and KeptFile users:
    // the first checks that it is current, the others take it as it is) and
    // those of them holding the shared flock on it (the first reader takes
    // the flock, the last releases it).
    std::mutex state;
    int fd = -1;
    std::size_t size = 0;
    int sharers = 0;
    int readers = 0;
};

namespace {

struct KeptFiles
{
    std::mutex mutex;
    std::unordered_map<std::string, KeptLock::Kept*> files;
    bool forked = false;
};

KeptFiles& keptFiles()
{
    static KeptFiles* kept = [] {
        auto* k = new KeptFiles; // lives as long as any descriptor it hands out
        ::pthread_atfork([] { keptFiles().mutex.lock(); }, [] { keptFiles().mutex.unlock(); },
                         [] {
                             keptFiles().forked = true;
                             keptFiles().mutex.unlock();
                         });
        return k;
    }();
    return *kept;
}

// The entry of `file`, created on first use. In a child after fork only the
// forking thread lives on: its descriptors are closed (flock locks belong to
// the open file, so the child needs files of its own) and its entries
// dropped, since a thread that no longer exists may have held their locks.
KeptLock::Kept* keptEntry(KeptFiles& kept, const std::string& file)
{
    if (kept.forked) {
        for (auto& [name, entry] : kept.files) {
            if (entry->fd >= 0) {
                ::close(entry->fd);
            }
        }
        kept.files.clear();
        kept.forked = false;
    }
    auto& entry = kept.files[file];
    if (entry == nullptr) {
        entry = new KeptLock::Kept;
    }
    return entry;
}

// The entry's descriptor, opened again when the file was replaced or removed
// (our inode then has no links) or is too short. Called with `state` held and
// no flock on the descriptor.
int currentFd(KeptLock::Kept& entry, const std::string& file, std::size_t size, const Init& init,
              int& error)
{
    struct stat st
    {};
    if (entry.fd >= 0 && ::fstat(entry.fd, &st) == 0 && st.st_nlink > 0 && entry.size >= size) {
        return entry.fd;
    }
    Fd opened = openSized(file, size, init, error);
    if (!opened.valid()) {
        return -1;
    }
    if (entry.fd >= 0) {
        // Nobody uses it: every user holds a sharer's or the writer's place.
        ::close(entry.fd);
    }
    entry.fd = opened.release();
    entry.size = size;
    return entry.fd;
}

} // namespace

KeptLock::KeptLock(const std::string& file, std::size_t size, const Init& init, Mode mode)
    : mode_(mode)
{
    auto& kept = keptFiles();
    {
        std::lock_guard lock(kept.mutex);
        kept_ = keptEntry(kept, file);
    }
    if (mode_ == Mode::Exclusive) {
        kept_->threads.lock();
        std::lock_guard lock(kept_->state);
        fd_ = currentFd(*kept_, file, size, init, error_);
        if (fd_ >= 0 && (error_ = flockRetrying(fd_, LOCK_EX)) == 0) {
            flocked_ = true;
        }
        return;
    }
    kept_->threads.lock_shared();
    std::lock_guard lock(kept_->state);
    fd_ = kept_->sharers > 0 ? kept_->fd : currentFd(*kept_, file, size, init, error_);
    if (fd_ < 0) {
        return;
    }
    if (kept_->readers == 0 && (error_ = flockRetrying(fd_, LOCK_SH)) < 0) {
        return;
    }
    ++kept_->sharers;
    ++kept_->readers;
    flocked_ = true;
}

KeptLock::~KeptLock()
{
    if (mode_ == Mode::Exclusive) {
        if (flocked_) {
            ::flock(fd_, LOCK_UN);
        }
        kept_->threads.unlock();
        return;
    }
    {
        std::lock_guard lock(kept_->state);
        if (flocked_) {
            --kept_->sharers;
            if (--kept_->readers == 0) {
                ::flock(fd_, LOCK_UN);
            }
        }
    }
    kept_->threads.unlock_shared();
}

KeptFile::KeptFile(const std::string& file, std::size_t size, const Init& init)
{
    auto& kept = keptFiles();
    {
        std::lock_guard lock(kept.mutex);
        kept_ = keptEntry(kept, file);
    }
    kept_->threads.lock_shared();
    std::lock_guard lock(kept_->state);
    fd_ = kept_->sharers > 0 ? kept_->fd : currentFd(*kept_, file, size, init, error_);
    if (fd_ >= 0) {
        ++kept_->sharers;
    }
}

KeptFile::~KeptFile()
{
    if (fd_ >= 0) {
        std::lock_guard lock(kept_->state);
        --kept_->sharers;
    }
    kept_->threads.unlock_shared();
}

int replaceFile(const std::string& file, std::span<const uint8_t> data)
{
    if (int rc = makeDirs(parentOf(file)); rc < 0) {
        return rc;
    }
    std::string tmp;
    int error = 0;
    Fd fd = writeTemporary(file, data, tmp, error);
    if (!fd.valid()) {
        return error;
    }
    if (::rename(tmp.c_str(), file.c_str()) < 0) {
        error = -errno;
        ::unlink(tmp.c_str());
        return error;
    }
    return 0;
}

int appendLine(const std::string& file, std::string_view line)
{
    if (int rc = makeDirs(parentOf(file)); rc < 0) {
        return rc;
    }
    Fd fd{::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (!fd.valid()) {
        return -errno;
    }
    FileLock lock(fd.get(), FileLock::Mode::Exclusive);
    if (lock.error() < 0) {
        return lock.error();
    }
    // The rest of a short write follows under the same lock, so a line is
    // never left without its end for the next one to join.
    return writeAll(fd.get(), line);
}

} // namespace bmc::simstate
