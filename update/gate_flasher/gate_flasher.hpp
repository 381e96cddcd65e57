#pragma once

// gate_flasher: the job front end of a CPLD firmware update, one command
// per run.
//
//   gate_flasher startUpdate VERSION_ID       (the software updater)
//   gate_flasher updatestatus JOB PERCENT STATUS   (gateflash_bridge)
//   gate_flasher getjobstatus JOB             (anyone)
//
// startUpdate checks the platform and the update settings, copies the
// uploaded image to the persistent payload directory, writes the job
// record, stages the software object and hands the job to the CPLD update
// service with cpldUpdateTrigger. updatestatus writes the progress to the
// software object and the record, and on completion sets the activation,
// removes the record and logs the outcome. getjobstatus reads the job's
// state from the exit status.

#include "jobtool/jobtool.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace bmc::gateflasher {

inline constexpr const char* updaterService = "xyz.openbmc_project.Software.CPLD.Updater";
inline constexpr const char* updateService = "xyz.openbmc_project.CPLD_AUR.update";
inline constexpr const char* updatePath = "/xyz/openbmc_project/CPLD_AUR/update";
inline constexpr const char* updateInterface = "xyz.openbmc_project.CPLD_AUR.update";
inline constexpr const char* settingsService = "xyz.openbmc_project.Settings";
inline constexpr const char* applyTimePath = "/xyz/openbmc_project/software/apply_time";
inline constexpr const char* applyTimeInterface = "xyz.openbmc_project.Software.ApplyTime";
inline constexpr const char* applyTimeImmediate =
    "xyz.openbmc_project.Software.ApplyTime.RequestedApplyTimes.Immediate";

// The persistent payload directory, emptied by startUpdate; an image lies
// in it under its version identifier.
inline constexpr const char* payloadRoot = "/media/hostfw/cpldupdate";
// An image directory right under this one is used where it lies.
inline constexpr const char* recoveryImageRoot = "/media/hostfw/27763";
// The job id of the update that the CPLD update service is carrying out;
// non-empty from its request until the job ends (across the controller's
// resets).
inline constexpr const char* pendingJobFile = "/var/lib/cpld-update/JobID";
// What startUpdate copies at most.
inline constexpr unsigned long long maxImageBytes = 64ull << 20;
// The longest job id the CPLD update service takes (its reports name the
// job by it).
inline constexpr std::size_t maxJobIdLength = 31;
// How long cpldUpdateTrigger may take (scaled): the service's request runs
// inside the call, with its pauses, the host's power-off and power-on
// (up to 90 s each), and the 300 s wait for the controller reset.
inline constexpr std::chrono::seconds triggerTimeout{600};

// Exit statuses of getjobstatus.
inline constexpr int jobCompleted = 0;
inline constexpr int jobProgressing = 1;
inline constexpr int jobNotFound = 2;
inline constexpr int jobInternalError = 3;

// The usage text on standard output.
void usage(const char* program);

// The image copy of startUpdate: empties the payload directory, then copies
// `imageDirectory` (regular files and directories only, maxImageBytes in
// all) into it under `versionId`; an image right under recoveryImageRoot is
// not copied. The path handed on, or "" with the reason logged.
std::string copyImage(const std::string& versionId, const std::string& imageDirectory);

// A job id the CPLD update service takes: 1 to maxJobIdLength characters,
// none of them a control character.
bool validJobId(std::string_view jobId);

// The job id of a pending CPLD update ("" when none). Throws
// std::system_error when the file is there but cannot be read.
std::string pendingJob();

int startUpdate(const std::string& versionId);
int updateStatus(const std::string& jobId, const std::string& percentage,
                 const std::string& status);
int getJobStatus(const std::string& jobId);

// The whole program: the exit status.
int run(int argc, const char* const* argv);

} // namespace bmc::gateflasher
