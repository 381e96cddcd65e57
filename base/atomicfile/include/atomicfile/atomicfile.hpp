#pragma once

// Files written whole: a reader, or a controller that loses power, finds
// either the old content or the new one, never a part of it.

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

namespace bmc::atomicfile {

// Makes `data` the whole content of `path` (a path as the process opens
// it: apply the path root first). The bytes go to a new temporary file in
// the same directory, every write checked, the file is synced and then
// renamed over `path`, and the directory is synced. 0 on success, else
// -errno: a failure before the rename leaves `path` as it was and removes
// the temporary file; a failure to sync the directory after it leaves the
// new content in place, not known to be on the disk. `mode` is the new
// file's permission bits. The directory must exist. A symbolic link at
// `path` is replaced, not followed.
int replace(const std::string& path, std::span<const uint8_t> data, mode_t mode = 0644);

// What the new file is given once its content is written, before it takes
// the old one's place.
struct Attributes
{
    mode_t mode = 0644; // permission bits
    // Its owner and group; -1: the writer's own (as the file is made).
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

// replace() for the entry `name` (one path element) of the directory held
// open as `dir`: whatever is renamed around it meanwhile, the file lands in
// that directory. The temporary file is made with mode 0600 under a name no
// one can guess (mkostemp), written and then given the attributes; where
// the directory may be written by others (world-writable, as /tmp and
// /var/tmp are), it is made in a private directory (mode 0700, mkdtemp)
// made in it for the write and removed after it, so that no one else can
// open it, or replace or rename it before it takes its place. 0 or -errno
// as replace(); -EPERM when the owner cannot be given.
int replaceAt(int dir, const std::string& name, std::span<const uint8_t> data,
              const Attributes& attributes);

} // namespace bmc::atomicfile
