#pragma once

// The power daemon's start-up and main loop.

namespace bmc::wattkeeper {

// Exit statuses.
inline constexpr int exitLoopEnded = 0;     // stopped by SIGTERM or SIGINT
inline constexpr int exitStartFailed = 255; // the power library did not start
inline constexpr int exitException = 1;     // start-up or the loop ended by an error

// Starts the daemon with the command line and runs its loop; the result is
// the process's exit status.
int runDaemon(int argc, const char* const argv[]);

} // namespace bmc::wattkeeper
