#pragma once

// scrubfirm, TulFilterJSON, scrubinventory: prunes a collected JSON document
// with a filter configuration. The name it is started under picks the mode.

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace bmc::scrubfirm {

enum class Mode
{
    systemData, // "tulfilterjson" in the name
    bios,       // "scrubfirm" in the name: the input is rewritten in place
    inventory,  // neither
};

struct ModeFiles
{
    const char* configuration;
    const char* output; // nullptr: the input file
};

// The mode for program name `name` (argument 0: its last path element,
// letter case ignored).
Mode modeFor(std::string_view name);
const ModeFiles& filesFor(Mode mode);

// Makes `text` the whole content of `path` (a board path, under the path
// root): a new file in its directory, renamed over it, so that a failure
// leaves the old file as it was and a link at `path` is replaced, not
// followed. The directory must not be a link and must belong to root (or
// to the user we run as); where others may write in it, the new file is
// made in a private directory inside it until it takes its place. The new
// file takes the owner and mode of `keep` when given (the document read,
// for one rewritten in place), else those of the regular file it replaces,
// else 0666 less the umask. 0 or an errno value.
int replaceOutput(const std::string& path, std::string_view text,
                  const struct stat* keep = nullptr);

// The whole program: argument 0 names the mode, then the input file and
// optionally the configuration. The exit status.
int run(int argc, char** argv);

} // namespace bmc::scrubfirm
