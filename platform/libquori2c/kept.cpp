#include "kept.hpp"

#include "boardroot/boardroot.hpp"
#include "buslock.hpp"
#include "fileio/fileio.hpp"
#include "simstate/simstate.hpp"
#include "watch.hpp"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>

namespace bmc::quori2c {

namespace {

// How long after its last change a file's times are trusted to show the
// next change: well above the coarsest timestamp tick of a file system.
constexpr int64_t settleNs = 50'000'000;

int64_t ns(const timespec& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Stamp
{
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime = 0;
    int64_t ctime = 0;
    bool settled = false;

    static Stamp of(const struct stat& st)
    {
        Stamp s{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
        // The file system stamps its files from the coarse clock.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        s.settled = ns(now) - std::max(s.mtime, s.ctime) > settleNs;
        return s;
    }
    // Whether a copy read under `kept` still stands for the file now at `*this`.
    bool keeps(const Stamp& kept) const
    {
        return kept.settled && dev == kept.dev && ino == kept.ino && size == kept.size &&
               mtime == kept.mtime && ctime == kept.ctime;
    }
};

struct Listing
{
    Stamp stamp;
    std::shared_ptr<const std::vector<std::string>> names;
};

struct Description
{
    Stamp stamp;
    std::shared_ptr<const nlohmann::json> document;
};

struct StateFile
{
    int fd = -1;
    uint8_t* bytes = nullptr; // the file mapped, `mapped` bytes of it
    std::size_t mapped = 0;
    // The directory as it was when the descriptor was last found current:
    // while it stays so, no file in it was removed or replaced.
    Stamp dir;
};

} // namespace

struct BusLock::Entry
{
    std::mutex threads;
    // Guarded by `threads`: the open lock file, and which file it is.
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

namespace {

struct Kept
{
    std::mutex mutex;
    std::unordered_map<unsigned, BusLock::Entry*> buses;
    std::unordered_map<std::string, Listing> listings;
    std::unordered_map<std::string, Description> descriptions;
    std::unordered_map<std::string, StateFile> states;
    StatWatch watch;
    bool forked = false;
};

void unmap(StateFile& state)
{
    if (state.bytes != nullptr) {
        ::munmap(state.bytes, state.mapped);
        state.bytes = nullptr;
        state.mapped = 0;
    }
}

// Held with `mutex`. In a child after fork only the forking thread lives on:
// the parent's descriptors are closed and its bus entries left behind, as a
// thread that no longer exists may have held their locks.
void dropAfterFork(Kept& kept)
{
    if (!kept.forked) {
        return;
    }
    for (auto& [bus, entry] : kept.buses) {
        if (entry->fd >= 0) {
            ::close(entry->fd);
        }
    }
    kept.buses.clear();
    for (auto& [name, state] : kept.states) {
        unmap(state);
        ::close(state.fd);
    }
    kept.states.clear();
    kept.watch.reset(); // its news are the parent's
    kept.forked = false;
}

Kept& kept()
{
    static Kept* k = [] {
        auto* made = new Kept; // lives as long as the descriptors it hands out
        ::pthread_atfork([] { kept().mutex.lock(); }, [] { kept().mutex.unlock(); },
                         [] {
                             kept().forked = true;
                             kept().mutex.unlock();
                         });
        return made;
    }();
    return *k;
}

// Whether the kept descriptor is still the file at its name (a file removed
// or replaced meanwhile has no link left) and at least `size` bytes long.
bool current(int fd, std::size_t size)
{
    struct stat st
    {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0 &&
           static_cast<std::size_t>(st.st_size) >= size;
}

std::string lockFile(uint8_t bus)
{
    return bmc::rooted("/run/quori2c/bus" + std::to_string(bus) + ".lock");
}

// Whether the kept lock file is still the one at its name: every process
// must lock the same file.
bool lockCurrent(const BusLock::Entry& entry, uint8_t bus)
{
    struct stat st
    {};
    return entry.fd >= 0 && keptStat(lockFile(bus), st) == 0 && st.st_dev == entry.dev &&
           st.st_ino == entry.ino;
}

int openLockFile(uint8_t bus, BusLock::Entry& entry)
{
    const std::string file = lockFile(bus);
    if (int rc = bmc::simstate::makeDirs(file.substr(0, file.rfind('/'))); rc < 0) {
        return rc;
    }
    // flock needs no write access, so a lock file made by root serves every
    // user of the bus.
    const int opened = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (opened < 0) {
        return -errno;
    }
    struct stat st
    {};
    if (::fstat(opened, &st) < 0) {
        const int error = -errno;
        ::close(opened);
        return error;
    }
    if (entry.fd >= 0) {
        ::close(entry.fd);
    }
    entry.fd = opened;
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    return 0;
}

} // namespace

BusLock::BusLock(uint8_t bus)
{
    auto& k = kept();
    {
        std::lock_guard lock(k.mutex);
        dropAfterFork(k);
        k.watch.readNews();
        auto& entry = k.buses[bus];
        if (entry == nullptr) {
            entry = new Entry; // never freed: see dropAfterFork
        }
        entry_ = entry;
    }
    threads_ = std::unique_lock(entry_->threads);
    if (!lockCurrent(*entry_, bus)) {
        if (error_ = openLockFile(bus, *entry_); error_ < 0) {
            return;
        }
    }
    while (::flock(entry_->fd, LOCK_EX) < 0) {
        if (errno != EINTR) {
            error_ = -errno;
            return;
        }
    }
}

BusLock::~BusLock()
{
    if (error_ == 0) {
        ::flock(entry_->fd, LOCK_UN);
    }
}

int keptStat(const std::string& path, struct stat& st)
{
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    dropAfterFork(k);
    return k.watch.stat(path, st);
}

std::shared_ptr<const std::vector<std::string>> descriptionNames(const std::string& dir,
                                                                 const struct stat& st)
{
    const Stamp now = Stamp::of(st);
    auto& k = kept();
    {
        std::lock_guard lock(k.mutex);
        if (auto it = k.listings.find(dir); it != k.listings.end() && now.keeps(it->second.stamp)) {
            return it->second.names;
        }
    }
    auto names = std::make_shared<std::vector<std::string>>();
    if (DIR* d = ::opendir(dir.c_str()); d != nullptr) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name.size() > 5 && name.substr(name.size() - 5) == ".json") {
                names->emplace_back(name);
            }
        }
        ::closedir(d);
    }
    std::lock_guard lock(k.mutex);
    k.listings[dir] = Listing{now, names};
    return names;
}

std::shared_ptr<const nlohmann::json> description(const std::string& file, int& error)
{
    error = 0;
    struct stat st
    {};
    if (keptStat(file, st) < 0) {
        error = -ENXIO;
        return nullptr;
    }
    const Stamp now = Stamp::of(st);
    auto& k = kept();
    {
        std::lock_guard lock(k.mutex);
        if (auto it = k.descriptions.find(file);
            it != k.descriptions.end() && now.keeps(it->second.stamp)) {
            return it->second.document;
        }
    }
    const auto in = bmc::readTextFile(file);
    if (!in) {
        error = -ENXIO;
        return nullptr;
    }
    auto document = std::make_shared<nlohmann::json>(nlohmann::json::parse(*in, nullptr, false));
    if (document->is_discarded()) {
        error = -EIO;
        return nullptr;
    }
    // The stamp is the one taken before the read: a change during it makes
    // the next transfer read again.
    std::lock_guard lock(k.mutex);
    k.descriptions[file] = Description{now, document};
    return document;
}

KeptState stateFile(const std::string& file, std::size_t size, const struct stat& dirStat,
                    int& error)
{
    error = 0;
    const Stamp dir = Stamp::of(dirStat);
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    dropAfterFork(k);
    auto& state = k.states[file];
    if (state.fd >= 0 && dir.keeps(state.dir)) {
        return {state.fd, state.bytes};
    }
    if (!current(state.fd, size)) {
        bmc::Fd opened = bmc::simstate::openSized(file, size, {}, error);
        if (!opened.valid()) {
            return {};
        }
        unmap(state);
        if (state.fd >= 0) {
            ::close(state.fd);
        }
        state.fd = opened.release();
    }
    if (state.bytes == nullptr || state.mapped < size) {
        unmap(state);
        void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, state.fd, 0);
        if (at != MAP_FAILED) {
            state.bytes = static_cast<uint8_t*>(at);
            state.mapped = size;
        }
    }
    state.dir = dir;
    return {state.fd, state.bytes};
}

} // namespace bmc::quori2c
