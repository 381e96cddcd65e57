#pragma once

// A directory of the service's own for the files one CPLD programming
// makes (the archive taken out of a signed file, what it unpacks to): a new
// mkdtemp directory, mode 0700, under /run/gateflash_bridge, which only
// root may write. Nothing in it has a name another program could guess or
// plant, and it goes, with everything in it, with the object.

#include <string>

namespace bmc::gateflash_bridge {

// Where the service makes its work directories (made at boot by its
// tmpfiles.d entry, or here when missing).
inline constexpr const char* workRoot = "/run/gateflash_bridge";

class WorkDir
{
public:
    // Makes the directory; on failure (logged under `tag`) valid() is
    // false.
    explicit WorkDir(const char* tag);
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    bool valid() const { return !path_.empty(); }
    // The directory as this process opens it (under the path root).
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace bmc::gateflash_bridge
