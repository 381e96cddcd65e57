#pragma once

// Where the board's files are and how fast its clocks run.
//
// Every absolute path a program opens, lists, creates, watches or executes
// goes through rooted(): with $BMC_SYSROOT set it is placed under that
// directory, which is how the simulator and the tests give each program a
// board of its own. Every fixed period, sleep and time-out goes through
// scaled(), which multiplies it by $BMC_TIME_SCALE (default 1). A board
// with a path root is the simulated one (simulated()).

#include <chrono>
#include <string>
#include <string_view>

namespace bmc {

// The path root: $BMC_SYSROOT without a trailing '/', or "" when unset.
std::string sysroot();

// True when this board is the simulated one: the path root is set. The one
// rule by which every library picks its simulated side over the hardware's.
bool simulated();

// `path` under the path root. Relative paths and an unset or empty root
// leave the path as written.
std::string rooted(std::string_view path);

// $BMC_TIME_SCALE as a positive factor; 1 when unset or not a positive number.
double timeScale();

// `d` multiplied by the time scale.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d);

} // namespace bmc
