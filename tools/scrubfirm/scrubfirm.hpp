#pragma once

// scrubfirm, TulFilterJSON, scrubinventory: prunes a collected JSON document
// with a filter configuration. The name it is started under picks the mode.

#include <string>
#include <string_view>

namespace scrubfirm {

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

// The mode for program name `name` (argument 0), letter case ignored.
Mode modeFor(std::string_view name);
const ModeFiles& filesFor(Mode mode);

// Makes `text` the whole content of `path` (a board path, under the path
// root): a new file beside it, renamed over it, so that a failure leaves the
// old file as it was and a link at `path` is replaced, not followed. The
// directory must not be a link and must belong to root (or to the user we
// run as). 0 or an errno value.
int replaceOutput(const std::string& path, std::string_view text);

// The whole program: argument 0 names the mode, then the input file and
// optionally the configuration. The exit status.
int run(int argc, char** argv);

} // namespace scrubfirm
