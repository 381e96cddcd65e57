#pragma once

// What a process keeps of the simulated buses between transfers, so that a
// device polled ten times a second costs no open, read and parse of files
// that have not changed: the bus lock files (buslock.hpp) and the devices'
// state files stay open, the bus directories' listings and the devices' descriptions
// are kept while their files stay as they were (same inode, size and
// times). A file changed within the last few milliseconds is read again
// on the next transfer as well, since a second change in the same tick of
// the file system's clock would leave its times as they were.
//
// After fork the child keeps nothing of its parent's: a lock file shared
// with the parent would lock for both.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace bmc::quori2c {

// stat(2) of `path` (absolute) through the process's watch: no system call
// while nothing reported since the last look could change the answer.
// 0, or -errno.
int keptStat(const std::string& path, struct stat& st);

// The names in `dir` (its stat `st`, just taken) ending in ".json".
std::shared_ptr<const std::vector<std::string>> descriptionNames(const std::string& dir,
                                                                 const struct stat& st);

// The JSON document of `file`: null with `error` -ENXIO when the file is
// missing, -EIO when it is no JSON document.
std::shared_ptr<const nlohmann::json> description(const std::string& file, int& error);

// The state file `file` (at least `size` bytes, created zero-filled when
// missing) in the directory whose stat `dirStat` was just taken, kept open
// and mapped shared, so that its words are read and written in place:
// another process's reads and writes of the file see the same bytes, and a
// transfer pays no system call for them. Borrowed, valid while the caller
// holds the bus lock. `bytes` is null, with `error`, when it cannot be
// opened, and null with a descriptor when it cannot be mapped (the caller
// then reads and writes the descriptor). While the directory stays as it
// was, its files were neither removed nor replaced, and what is kept is
// taken as it is. (A state file is replaced whole, never cut short in
// place: the mapping of a file cut short faults.)
struct KeptState
{
    int fd = -1;
    uint8_t* bytes = nullptr;
};
KeptState stateFile(const std::string& file, std::size_t size, const struct stat& dirStat,
                    int& error);

} // namespace bmc::quori2c
