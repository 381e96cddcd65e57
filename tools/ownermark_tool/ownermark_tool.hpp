#pragma once

// ownermark_tool: dumps the raw baseboard FRU image or sets the baseboard's
// asset tag from a shell, through libownermark's two plain calls.

namespace bmc::ownermark_tool {

// The read length of -r: the argument's leading decimal number (0 when it
// does not begin with one), held within int so that a huge number stays
// huge rather than wrapping.
int leadingNumber(const char* text);

// The whole program: its exit status.
int run(int argc, char** argv);

} // namespace bmc::ownermark_tool
