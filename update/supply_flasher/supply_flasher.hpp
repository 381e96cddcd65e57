#pragma once

// supply_flasher: the job front end of a power-supply firmware update. The
// software updater runs it with startUpdate and the version identifier of an
// uploaded PSU image; it stages the image's software object, logs the
// update's start and hands the update to the power daemon, whose result is
// its exit status. updatestatus sets a job's progress and outcome.

#include "flasher.hpp"

#include <string>

namespace bmc::supplyflasher {

inline constexpr const char* updaterService = "xyz.openbmc_project.Software.PSU.Updater";
inline constexpr const char* powerdService = "xyz.openbmc_project.powerd";
inline constexpr const char* powerdPath = "/xyz/openbmc_project/powerd";
inline constexpr const char* powerdInterface = "xyz.openbmc_project.powerd";

inline constexpr flasher::Tool tool{updaterService, "PSU", flasher::Tool::Reports::exceptionInfo,
                                    true};

// startUpdate V: the exit status, the power daemon's result when it is one
// (0 to 255), else 1.
int startUpdate(jobtool::Bus& bus, const std::string& versionId);

// The exit status for the power daemon's result: itself when 0 to 255 (an
// exit status keeps only 8 bits, so 256 would read as success), else 1.
int exitStatusOf(int32_t result);

} // namespace bmc::supplyflasher
