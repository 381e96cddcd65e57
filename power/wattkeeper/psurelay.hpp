#pragma once

// The PSU firmware update relay: the power library reports an update's
// progress through fwUpdateProgressCallback, on whichever thread it runs the
// update, and the relay writes it to the PSU updater's software object of
// the update's version id: Progress on every call, Activation once the
// library reports a final status.

#include <cstdint>
#include <string>

namespace bmc::wattkeeper {

inline constexpr const char* psuUpdaterService = "xyz.openbmc_project.Software.PSU.Updater";
inline constexpr const char* softwarePathPrefix = "/xyz/openbmc_project/software/";
inline constexpr const char* activationInterface = "xyz.openbmc_project.Software.Activation";
inline constexpr const char* progressInterface = "xyz.openbmc_project.Software.ActivationProgress";
// What the daemon asks of psuFwUpdateAll.
inline constexpr int psuUpdateFlags = 1104;

// The library's callback: hands the report on and returns 0. Nothing thrown
// leaves it.
extern "C" int fwUpdateProgressCallback(void* context, int progress, int status) noexcept;

// Writes the report for the update in progress: Progress (clamped to 0 to
// 100), and Activation when `status` is above 0 (Active for 1, Failed for any
// other), which ends the update. 0, or 1 when the Activation write failed.
int SendFwUpdateProgress(int status, int progress);

// The two property writes, through the calling thread's own default system
// bus connection; false when the write failed (logged).
bool updateStatusProgress(const std::string& versionId, uint8_t progress);
bool updateStatusStatus(const std::string& versionId, int status);

} // namespace bmc::wattkeeper
