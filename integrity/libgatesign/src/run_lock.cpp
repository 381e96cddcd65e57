// The run lock: one CPLD authentication, recovery or update at a time
// across processes, counted within a process.

#include "boardroot/boardroot.hpp"
#include "internal.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Guards lockFd and holds, which change together: lockFd is a valid descriptor exactly while holds
// is above zero, and -1 otherwise.
std::mutex lockMutex;
int lockFd = -1;
int holds = 0;

} // namespace

extern "C" {

int cpld_run_lock(int wait)
{
    constexpr const char* tag = "cpld_run_lock";
    std::lock_guard guard(lockMutex);
    // The count belongs to the process, not to a thread, so any thread gets in here without
    // touching the file. After two locks and one unlock holds is 1 and the file stays locked.
    if (holds > 0) {
        ++holds;
        return 0;
    }
    const std::string path = bmc::rooted(CPLD_RUN_LOCK_FILE);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Cannot open %s: %s\n", tag, CPLD_RUN_LOCK_FILE,
                   std::strerror(errno));
        return CPLDAUTH_GENERIC_FAILURE;
    }
    int rc = 0;
    do {
        // With wait at 0, LOCK_NB makes a lock held elsewhere fail with EWOULDBLOCK, reported
        // below as CPLDAUTH_BUSY. A signal during the wait only starts it again.
        rc = ::flock(fd, LOCK_EX | (wait != 0 ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return CPLDAUTH_BUSY;
        }
        logMessage(LOG_LEVEL_ERROR, "[%s]: Cannot lock %s: %s\n", tag, CPLD_RUN_LOCK_FILE,
                   std::strerror(error));
        return CPLDAUTH_GENERIC_FAILURE;
    }
    lockFd = fd;
    holds = 1;
    return 0;
}

void cpld_run_unlock(void)
{
    std::lock_guard guard(lockMutex);
    // An unlock without a hold is ignored, so the count cannot go negative.
    if (holds == 0) {
        return;
    }
    if (--holds == 0) {
        ::close(lockFd); // gives the lock back
        lockFd = -1;
    }
}

} // extern "C"
