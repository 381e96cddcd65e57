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

} // namespace bmc::atomicfile
