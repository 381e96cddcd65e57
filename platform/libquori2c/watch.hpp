#pragma once

// stat(2) results kept while the directories they depend on report no
// change (inotify), so that a transfer on a simulated bus that nothing has
// touched since the last one makes no stat at all: the bus directory, its
// device descriptions, the lock file and the kernel adapter's node all stay
// as the process last saw them until the kernel says otherwise.
//
// What a kept result depends on: the directory that holds the path (its
// entry of that name), and for a directory also everything in it (its own
// times change with its entries); for a path that does not exist, the
// deepest directory on the way that does (its entry of the next name); and
// every directory above, up to the path root, whose entry on the way may be
// moved or replaced. The watches are added before the path is looked at,
// so a change made after the look is always reported. A path that is a symbolic link is never
// kept (what it points to is watched by nobody).
//
// A file written in place is news when its writer closes it (a writer
// keeping it open and writing on is not watched). Writes to a `.state` file
// change no kept result (its content is read at every transfer and its
// directory's times stay as they are), so they are not news at all: a
// device's counter written at every transfer leaves the rest of the bus
// kept.
//
// Not thread-safe: the owner serialises every call. Without inotify (no
// instance to be had) every call is a plain stat.

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace bmc::quori2c {

class StatWatch
{
public:
    StatWatch() = default;
    ~StatWatch();
    StatWatch(const StatWatch&) = delete;
    StatWatch& operator=(const StatWatch&) = delete;

    // Takes in what the kernel reported since the last call, dropping the
    // kept results it concerns. A transfer calls it once, first.
    void readNews();

    // stat(2) of `path` (absolute): 0 and `st`, or -errno. From what is
    // kept when nothing reported since concerns it.
    int stat(const std::string& path, struct stat& st);

    // Forgets everything kept and closes the inotify instance (a child
    // after fork, whose copy of it would take its parent's news).
    void reset();

    // Whether results are kept at all (an inotify instance was had).
    bool watching();

private:
    struct Kept
    {
        int result = 0;
        struct stat st
        {};
        std::string dir;     // the watched directory whose entry `name` it depends on
        std::string name;    //
        bool ownDir = false; // a directory, watched itself too
    };

    // A watch of the directory `dir`, recorded under that name: its
    // descriptor, or -1 with errno.
    int watch(const std::string& dir, uint32_t flags = 0);
    // Watches every directory above `dir` up to the path root; false when
    // one cannot be watched.
    bool watchUp(std::string dir);
    void dropConcerning(const std::string& dir, const char* name);
    void dropAll();

    int fd_ = -1;
    bool tried_ = false;
    std::unordered_map<int, std::vector<std::string>> dirOf_; // watch → its directory's names
    std::unordered_set<std::string> watchedDirs_;
    std::unordered_map<std::string, Kept> kept_; // path → its result
};

} // namespace bmc::quori2c
