#include "atomicfile/atomicfile.hpp"

#include "fileio/fileio.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bmc::atomicfile {

namespace {

std::string directoryOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A directory held open, reached by path: entries made through it stay in
// that directory whatever is renamed above it.
std::string pathOf(int dir)
{
    return "/proc/self/fd/" + std::to_string(dir);
}

// `prefix` followed by the six characters mkostemp and mkdtemp replace.
std::vector<char> pattern(const std::string& prefix)
{
    std::vector<char> name(prefix.begin(), prefix.end());
    name.insert(name.end(), 6, 'X');
    name.push_back('\0');
    return name;
}

// The owner (when it is to change), then the mode: a change of owner
// clears the set-id bits, so the mode comes last.
int give(int fd, const Attributes& attributes)
{
    if (attributes.owner != static_cast<uid_t>(-1) || attributes.group != static_cast<gid_t>(-1)) {
        struct stat st
        {};
        if (::fstat(fd, &st) < 0) {
            return -errno;
        }
        const bool owner =
            attributes.owner != static_cast<uid_t>(-1) && attributes.owner != st.st_uid;
        const bool group =
            attributes.group != static_cast<gid_t>(-1) && attributes.group != st.st_gid;
        if ((owner || group) && ::fchown(fd, owner ? attributes.owner : static_cast<uid_t>(-1),
                                         group ? attributes.group : static_cast<gid_t>(-1)) < 0) {
            return -errno;
        }
    }
    return ::fchmod(fd, attributes.mode) < 0 ? -errno : 0;
}

// The new content in a temporary file named `prefix` and six random
// characters (mode 0600 from the start), given its attributes, synced and
// closed. 0 and its path, or -errno (nothing left behind).
int writeTemporary(const std::string& prefix, std::span<const uint8_t> data,
                   const Attributes& attributes, std::string& tmpName)
{
    std::vector<char> name = pattern(prefix);
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    tmpName = name.data();
    int rc = writeAll(fd, data);
    if (rc == 0) {
        rc = give(fd, attributes);
    }
    if (rc == 0 && ::fsync(fd) < 0) {
        rc = -errno;
    }
    if (::close(fd) < 0 && rc == 0) {
        rc = -errno;
    }
    if (rc < 0) {
        ::unlink(tmpName.c_str());
    }
    return rc;
}

// A directory of our own in `dir`, open: only we can reach what is in it.
// Its descriptor and name, or -errno.
int privateDirectory(int dir, const std::string& name, std::string& made)
{
    std::vector<char> path = pattern(pathOf(dir) + "/." + name + ".");
    if (::mkdtemp(path.data()) == nullptr) {
        return -errno;
    }
    made = baseOf(path.data());
    const int fd = ::openat(dir, made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int rc = fd < 0 ? -errno : 0;
    struct stat st
    {};
    if (rc == 0 && ::fstat(fd, &st) < 0) {
        rc = -errno;
    }
    // Another's directory put in its place before it was opened.
    if (rc == 0 && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
        rc = -EPERM;
    }
    if (rc < 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlinkat(dir, made.c_str(), AT_REMOVEDIR);
        return rc;
    }
    return fd;
}

} // namespace

int replace(const std::string& path, std::span<const uint8_t> data, mode_t mode)
{
    std::string tmp;
    if (int rc = writeTemporary(path + ".tmp", data, Attributes{mode}, tmp); rc < 0) {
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

int replaceAt(int dir, const std::string& name, std::span<const uint8_t> data,
              const Attributes& attributes)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return -EINVAL;
    }
    struct stat st
    {};
    if (::fstat(dir, &st) < 0) {
        return -errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return -ENOTDIR;
    }
    // Where others may write, they could take the temporary file's name
    // from under us: it goes into a directory only we can write.
    int work = dir;
    std::string privateName;
    if ((st.st_mode & S_IWOTH) != 0) {
        work = privateDirectory(dir, name, privateName);
        if (work < 0) {
            return work;
        }
    }
    std::string tmp;
    int rc = writeTemporary(pathOf(work) + "/" + name + ".tmp", data, attributes, tmp);
    if (rc == 0 && ::renameat(work, baseOf(tmp).c_str(), dir, name.c_str()) < 0) {
        rc = -errno;
        ::unlinkat(work, baseOf(tmp).c_str(), 0);
    }
    if (work != dir) {
        ::close(work);
        ::unlinkat(dir, privateName.c_str(), AT_REMOVEDIR);
    }
    if (rc == 0 && ::fsync(dir) < 0) {
        rc = -errno;
    }
    return rc;
}

} // namespace bmc::atomicfile
