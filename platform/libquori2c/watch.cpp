#include "watch.hpp"

#include "boardroot/boardroot.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

namespace bmc::quori2c {

namespace {

// Everything that can change what stat(2) says of an entry or of the
// directory itself (reading and opening change nothing kept). A file
// written in place counts when its writer closes it: a write alone is not
// news, so that the state files this process keeps open and writes at every
// transfer cost it no news of its own to read.
constexpr uint32_t watchMask = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int plainStat(const std::string& path, struct stat& st)
{
    return ::stat(path.c_str(), &st) < 0 ? -errno : 0;
}

// A device's state file written in place by another process: its counter
// changes at every transfer, and nothing kept depends on it.
bool stateWrite(uint32_t mask, std::string_view name)
{
    const uint32_t what = mask & ~static_cast<uint32_t>(IN_ISDIR);
    constexpr std::string_view suffix = ".state";
    return what == IN_CLOSE_WRITE && name.size() > suffix.size() &&
           name.substr(name.size() - suffix.size()) == suffix;
}

bool under(const std::string& path, const std::string& dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           (dir == "/" || path[dir.size()] == '/');
}

} // namespace

StatWatch::~StatWatch()
{
    reset();
}

void StatWatch::reset()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    tried_ = false;
    dirOf_.clear();
    watchedDirs_.clear();
    kept_.clear();
}

bool StatWatch::watching()
{
    if (!tried_) {
        tried_ = true;
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    return fd_ >= 0;
}

int StatWatch::watch(const std::string& dir, uint32_t flags)
{
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), watchMask | flags);
    if (wd >= 0) {
        auto& dirs = dirOf_[wd];
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
            dirs.push_back(dir);
        }
        watchedDirs_.insert(dir);
    }
    return wd;
}

void StatWatch::dropAll()
{
    kept_.clear();
}

void StatWatch::dropConcerning(const std::string& dir, const char* name)
{
    // The entry changed (or the directory itself, when no name is given):
    // whatever lies under it too, as a directory on the way may have been
    // moved or replaced.
    const std::string changed = name == nullptr ? dir : (dir == "/" ? "/" : dir + "/") + name;
    for (auto it = kept_.begin(); it != kept_.end();) {
        const Kept& k = it->second;
        const bool entry = k.dir == dir && (name == nullptr || k.name == name);
        const bool inside = k.ownDir && it->first == dir;
        const bool beneath = it->first == changed || under(it->first, changed);
        it = entry || inside || beneath ? kept_.erase(it) : std::next(it);
    }
}

bool StatWatch::watchUp(std::string dir)
{
    // Up to the path root (the board's own tree), or to / for a path
    // outside it: a directory on the way moved away shows in its parent.
    const std::string top = bmc::sysroot();
    const bool inRoot = !top.empty() && (dir == top || under(dir, top));
    while (dir != "/" && !(inRoot && dir == top)) {
        dir = parentOf(dir);
        if (!watchedDirs_.contains(dir) && watch(dir) < 0) {
            return false;
        }
    }
    return true;
}

void StatWatch::readNews()
{
    if (fd_ < 0) {
        return;
    }
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) {
                dropAll(); // news lost: nothing kept can be trusted
            }
            return;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if ((e->mask & IN_Q_OVERFLOW) != 0) {
                dropAll();
                continue;
            }
            const auto found = dirOf_.find(e->wd);
            if (found == dirOf_.end()) {
                continue;
            }
            const bool self = e->len == 0 || (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
            if (!self && stateWrite(e->mask, e->name)) {
                continue;
            }
            for (const auto& dir : found->second) {
                dropConcerning(dir, self ? nullptr : e->name);
            }
            if ((e->mask & IN_IGNORED) != 0) {
                // The directory is gone: watched again when looked at.
                for (const auto& dir : found->second) {
                    watchedDirs_.erase(dir);
                }
                dirOf_.erase(found);
            }
        }
    }
}

int StatWatch::stat(const std::string& path, struct stat& st)
{
    if (!watching() || path.empty() || path[0] != '/') {
        return plainStat(path, st);
    }
    if (const auto it = kept_.find(path); it != kept_.end()) {
        st = it->second.st;
        return it->second.result;
    }
    // Watch first, then look: a change after the look is then reported.
    Kept k;
    k.dir = parentOf(path);
    k.name = nameOf(path);
    bool parentWatched = true;
    while (watch(k.dir) < 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || k.dir == "/") {
            return plainStat(path, st); // cannot be watched: nothing kept
        }
        k.name = nameOf(k.dir);
        k.dir = parentOf(k.dir);
        parentWatched = false;
    }
    if (!watchUp(k.dir)) {
        return plainStat(path, st);
    }
    if (parentWatched && path != "/") {
        if (watch(path, IN_DONT_FOLLOW) >= 0) {
            k.ownDir = true;
        } else if (errno != ENOTDIR && errno != ENOENT) {
            return plainStat(path, st);
        }
    }
    if (::lstat(path.c_str(), &k.st) < 0) {
        k.result = -errno;
    } else if (S_ISLNK(k.st.st_mode)) {
        return plainStat(path, st);
    }
    st = k.st;
    const int result = k.result;
    kept_.emplace(path, std::move(k));
    return result;
}

} // namespace bmc::quori2c
