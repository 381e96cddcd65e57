#pragma once

// What the CPLD update service's routines share for the life of the
// process.

#include <cstddef>

namespace bmc::gateflash_bridge {

// The number of CPLDs: CPLD 0 is the primary, 1 to cpldQuantity - 1 are the
// secondary CPLDs behind the primary's SPI bridge. Set by check_cpld_dts
// during the update check; 1 until then.
extern int cpldQuantity;

// The job id of the running update, at most 31 characters, zero-terminated:
// every report to the job tool names it.
inline constexpr std::size_t jobIdCapacity = 33;
inline constexpr std::size_t jobIdCopySize = 32;
inline constexpr std::size_t maxJobIdLength = jobIdCopySize - 1;
extern char global_JobID[jobIdCapacity];

} // namespace bmc::gateflash_bridge
