/*
 * Replaces a file through a temporary sibling: writeTemporary() fills and syncs it, replace()
 * renames it over the path and syncs the directory. The sibling shares the directory because
 * rename() cannot cross file systems. Errors travel as negative errno values, read before any
 * cleanup call can change errno.
 */
#include "atomicfile/atomicfile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bmc::atomicfile {

namespace {

// "state.bin" gives ".", "/state.bin" gives "/" and "/a/b" gives "/a".
std::string directoryOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

int writeAll(int fd, std::span<const uint8_t> data)
{
    size_t done = 0;
    while (done < data.size()) {
        // write() may take only part of the data, so each round resumes at `done`. Empty data
        // skips the loop and succeeds.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        // No progress and no error would otherwise loop for ever.
        if (n == 0) {
            return -EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The new content in a temporary file next to `path`, synced and closed.
// 0 and its name, or -errno (nothing left behind).
int writeTemporary(const std::string& path, std::span<const uint8_t> data, mode_t mode,
                   std::string& tmpName)
{
    std::vector<char> name(path.begin(), path.end());
    for (const char c : std::string_view(".tmpXXXXXX")) {
        name.push_back(c);
    }
    name.push_back('\0');
    // Overwrites the six X in place, hence the writable, NUL-ended buffer.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    tmpName = name.data();
    int rc = 0;
    // Unlike a mode given at creation, fchmod() ignores the umask.
    if (::fchmod(fd, mode) < 0) {
        rc = -errno;
    } else if (rc = writeAll(fd, data); rc == 0 && ::fsync(fd) < 0) {
        rc = -errno;
    }
    // The first error is kept; close() counts only when all went well before it.
    if (::close(fd) < 0 && rc == 0) {
        rc = -errno;
    }
    if (rc < 0) {
        ::unlink(tmpName.c_str());
    }
    return rc;
}

} // namespace

int replace(const std::string& path, std::span<const uint8_t> data, mode_t mode)
{
    std::string tmp;
    if (int rc = writeTemporary(path, data, mode, tmp); rc < 0) {
        return rc;
    }
    if (::rename(tmp.c_str(), path.c_str()) < 0) {
        const int rc = -errno;
        ::unlink(tmp.c_str());
        return rc;
    }
    // The rename itself reaches the disk with the directory.
    const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return -errno;
    }
    const int rc = ::fsync(dir) < 0 ? -errno : 0;
    ::close(dir);
    return rc;
}

} // namespace bmc::atomicfile
