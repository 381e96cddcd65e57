#pragma once

// The CPLD update after the controller restart, and the small routines the
// update request shares with it: the status report to the job tool, the
// job id file and the two clean-ups.
//
// An update crosses two restarts. After the controller-only reset (CORST)
// that the update request asked for, the boot loader has programmed the
// primary CPLD: the check programs the secondary CPLDs that were requested
// and asks the CPLD for a virtual AC cycle of the whole system; after that
// AC cycle it reports the job complete. Every failure fails the job and
// cleans up. Everything runs in the service's one thread and blocks it
// while it waits.

#include <optional>
#include <string_view>

namespace bmc::gateflash_bridge {

inline constexpr const char* jobIdFile = "/var/lib/cpld-update/JobID";
inline constexpr const char* jobTool = "/usr/bin/gate_flasher";
inline constexpr const char* bootStatusFile =
    "/sys/devices/platform/ahb/ahb:apb/f000801c.watchdog/watchdog/watchdog0/bootstatus";

// Status words of a report to the job tool.
inline constexpr const char* jobProgressing = "0";
inline constexpr const char* jobComplete = "1";
inline constexpr const char* jobFailed = "3";

// Reset causes of check_reset_cause_update.
inline constexpr int resetAc = 2;
inline constexpr int resetCorst = 1;
inline constexpr int resetOther = 0;
inline constexpr int resetUnknown = -1;

// Results of startCpldUpdate.
inline constexpr int checkDone = 0;
inline constexpr int checkImpossible = 33;
// The platform check found CPLD update not enabled (check_X7R_platform).
inline constexpr int platformNotEnabled = 1;

// A job id the service takes: 1 to 31 characters, none of them a control
// character.
bool validJobId(std::string_view jobId);

// The watchdog's boot status: a decimal number, at most a line end after
// it; nullopt for anything else.
std::optional<unsigned long> parseBootStatus(std::string_view text);

// The reset cause a boot status stands for: AC when a bit of 0x60 is set,
// else CORST when a bit of 0x0C is set, else another reset.
int classifyResetCause(unsigned long status);

// The reset cause of this boot from the watchdog's boot status file: -1
// without the file or without a decimal number in it.
int check_reset_cause_update();

// Runs the job tool's "updatestatus" for the job and waits for it: 0 when
// it ran and exited (whatever its exit code), 1 otherwise.
int cpld_update_status(const char* status, const char* progress, const char* jobId);

// The job id file into global_JobID: 0, or 1 when it cannot be read or does
// not hold a job id the service takes (global_JobID then empty).
int populate_global_response();

// 1 when the job id file holds a job id, else 0.
int check_if_job_is_running();

// Empties the job id file.
void clean_up_id_cfg_attributes();

// The state to the virtual-AC-pending form of its operation, then the
// virtual AC cycle requested and waited for (120 s).
void update_linux_status_and_vAC();

// Fails the operation recorded in LinuxCPLDStatus, the job when it was an
// update, and clears the update-busy flag.
void fail_and_clean_up();

// Fails the running update request.
void fail_update_request();

// Whether CPLD update runs on this platform: 0 yes, 1 no, 33 it cannot be
// told.
int check_X7R_platform();

// Whether the check after the restart could finish a job taken now: 0 when
// the platform takes CPLD updates and the reset cause, LinuxCPLDStatus and
// the CPLD count can be read; else platformNotEnabled or checkImpossible,
// the reason logged. Touches nothing.
int check_update_completable();

// Fails the job of the job id file, if there is one: reported failed at
// 100 %, its id cleared, LinuxCPLDStatus "FAIL_update" when it still names
// an update under way, the host powered on. For a job the check after a
// restart cannot finish.
void fail_pending_job();

// What the secondary CPLDs' programming left.
struct SecondaryPass
{
    int exitValue = 0;  // 0 programmed and the virtual AC cycle asked for,
                        // 26 the request bits not cleared, else the last
                        // CPLD's result
    int failedMask = 0; // bit i: secondary CPLD i not unlocked, programmed or locked
};

// Programs secondary CPLDs 1 to quantity - 1, each between an unlock and a
// lock of the bridge's write protection, clears the request bits and, when
// every one was programmed and locked, asks for the virtual AC cycle.
SecondaryPass secondary_pass(int quantity);

// The update check after a controller restart: 0, or 33 when the platform
// check could not be made.
int startCpldUpdate();

} // namespace bmc::gateflash_bridge
