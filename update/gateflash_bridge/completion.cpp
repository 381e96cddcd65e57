/*
 * Finishes or fails a CPLD update job after the controller has restarted. startCpldUpdate checks
 * the platform, then the reset cause picks the branch: after a controller-only reset, requested
 * secondary CPLDs are programmed and a virtual AC cycle is asked for; after that cycle the job is
 * reported complete. The state that outlives the resets is in the Linux and boot loader status,
 * the request bits and the job id file. Within a run, global_JobID has to be filled by
 * populate_global_response before these branches report, and the busy flag keeps the check off a
 * running update. A job still pending at the end is failed.
 */
#include "completion.hpp"

#include "boardroot/boardroot.hpp"
#include "cfgattr.h"
#include "childproc/childproc.hpp"
#include "dbus/daemon_runner.hpp"
#include "gatesign/gatesign.h"
#include "pem_program.hpp"
#include "pinmap/pinmap.h"
#include "segmem.h"
#include "textkit.h"
#include "update_state.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bmc::gateflash_bridge {

namespace {

using namespace std::chrono_literals;

// Nominal times: pause passes them through bmc::scaled, so the real wait can differ.
constexpr auto statePause = 5s;
constexpr auto virtualAcWait = 120s;
constexpr std::size_t maxBootStatusLine = 99;

constexpr const char* debugLed = "BMC_DEBUG_LED0";
constexpr const char* writeProtect = "CPLD_SPI2SPIX_WRITE_PROTECT_REG";
constexpr const char* virtualAc = "BMC_REQ_VIRTUAL_AC_CYCLE";
// Bits 1 to 3, one for each secondary index that secondary_pass can reach. Bit 0 is left out: a
// group value of 1 does not start the secondary pass, while 4 does.
constexpr int secondaryRequestBits = 0x0E;
// Counts index 0 as well, which secondary_pass skips, so at most three CPLDs are programmed in a
// pass. Raising it means widening secondaryRequestBits too.
constexpr int maxCplds = 4;

// Segment 33, offset 4: the update-busy flag.
constexpr int flagSegment = 33;
constexpr int updateBusyOffset = 4;

constexpr int updateStatusCodeUnlockFailed = 29;
constexpr int requestBitsNotCleared = 26;
constexpr int dtsError = 7;
constexpr int hostOnOnce = 1;

// Shared with secondary_pass, whose messages therefore appear under the check's name in the log.
constexpr const char* checkTag = "check_do_vAC_or_send_complete";

void pause(std::chrono::seconds d)
{
    std::this_thread::sleep_for(bmc::scaled(d));
}

// The sync comes before the wait so that status and job id writes are on their way to storage
// before the caller goes on, possibly to a power cycle.
void syncAndPause()
{
    ::sync();
    pause(statePause);
}

// The job id file read into a zeroed 32-byte buffer: 0 and the length of
// the whole first line, or the attribute library's failure.
int readJobId(char (&buffer)[jobIdCopySize], int& length)
{
    std::memset(buffer, 0, sizeof(buffer));
    // Goes in as the buffer's capacity and comes back as the length of the whole first line, which
    // can be more than the buffer holds. Callers that need the full id have to compare it with the
    // limit.
    length = static_cast<int>(sizeof(buffer));
    return GetAttribute(jobIdFile, buffer, &length, 0);
}

// The update-busy flag is set (a failed read counts as clear).
bool updateBusy()
{
    uint8_t value = 0;
    // Reads the one flag byte. With a failed read taken as clear, the check goes ahead rather than
    // leaving a pending job unattended.
    if (Quor_shm_memread(flagSegment, &value, updateBusyOffset, 1) != 0) {
        return false;
    }
    return value > 0;
}

bool isAnyOf(int index, std::initializer_list<int> states)
{
    for (int s : states) {
        if (s == index) {
            return true;
        }
    }
    return false;
}

// Call it before a cleanup that empties the job id file, because the pending job is recognised by
// that file alone. alsoWhen covers recoveries, which turn the host on even with no job id saved.
void hostOnWhenAJobIsPending(bool alsoWhen = false)
{
    if (check_if_job_is_running() == 1 || alsoWhen) {
        check_host_and_turn_on(hostOnOnce);
    }
}

// The CORST branch: what follows the controller-only reset the update
// request (or a recovery) asked for. The exit value.
int afterControllerReset()
{
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Reset Cause: CORST\n", checkTag);
    char linuxName[CPLD_STATUS_NAME_SIZE] = {};
    char ubootName[CPLD_STATUS_NAME_SIZE] = {};
    const int linuxStatus = get_linux_cpld_status(linuxName);
    const int ubootStatus = get_uboot_cpld_status(ubootName);
    // The value for the early exits and for a reset with nothing to do. It ends up in the log
    // only; the caller does not branch on it.
    int exitValue = 1;

    if (ubootStatus == LINUX_CPLD_FAIL_UPDATE) {
        // The boot loader failed the request it was given.
        if (isAnyOf(linuxStatus, {LINUX_CPLD_PASS_RECOVER_REQ, LINUX_CPLD_PASS_UPDATE_REQ,
                                  LINUX_CPLD_PASS_USRRECOVER_REQ})) {
            // The host comes first: fail_and_clean_up may clear the job id, and the test for a
            // pending job would then find none.
            hostOnWhenAJobIsPending();
            fail_and_clean_up();
        }
        return exitValue;
    }
    // A failed read leaves through the early return, and fail_pending_job at the end of the check
    // then deals with the job.
    const int pending = BMC_ReadGroup(CPLD_UPD_REQ_GROUP);
    if (pending < 0) {
        return exitValue;
    }
    // Example: a group value of 4 masked with 0x0E is 4, so the secondary branch runs. A value of
    // 0 or 1 gives 0, and only the boot loader's status can then call for the AC cycle.
    if ((pending & secondaryRequestBits) != 0) {
        // A secondary CPLD is requested.
        if (cpld_update_shm_check_n_set() == 0) {
            int failedMask = 0;
            // With a single CPLD there is no secondary to program, so the stray request is only
            // withdrawn; left set, it would be found again at the next controller reset.
            if (cpldQuantity <= 1) {
                if (BMC_WriteToGroup(CPLD_UPD_REQ_GROUP, 0) < 0) {
                    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Failed to set CPLD_UPD_REQ\n",
                                     checkTag);
                    exitValue = requestBitsNotCleared;
                }
            } else {
                const SecondaryPass pass = secondary_pass(cpldQuantity);
                exitValue = pass.exitValue;
                failedMask = pass.failedMask;
            }
            // What is left of the pass: when the AC cycle came, nothing.
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: cpld_update_status = %d\n", checkTag,
                             failedMask);
            // Reached when the pass failed, when there was nothing to program, or when the AC
            // cycle did not come in time. The host is handled before the cleanup empties the job
            // id.
            hostOnWhenAJobIsPending();
            fail_and_clean_up();
        }
    } else if (ubootStatus == LINUX_CPLD_PASS_UPDATE_VACPENDING) {
        // The primary CPLD programmed: the AC cycle completes the update.
        update_linux_status_and_vAC();
        // Still running here means that the wait for the AC cycle ran out. The state is read again
        // because the call above changed it, and a recovery waiting for its cycle needs the host
        // on even without a job.
        const int afterRequest = get_linux_cpld_status(nullptr);
        hostOnWhenAJobIsPending(isAnyOf(afterRequest, {LINUX_CPLD_PASS_USRRECOVER_VACPENDING,
                                                       LINUX_CPLD_PASS_RECOVER_VACPENDING}));
        fail_and_clean_up();
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: CPLD_UPD_PND: %d\n", checkTag, pending);
    return exitValue;
}

// The AC branch: after the virtual AC cycle. The exit value.
int afterAcCycle()
{
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Reset Cause: AC\n", checkTag);
    char linuxName[CPLD_STATUS_NAME_SIZE] = {};
    char ubootName[CPLD_STATUS_NAME_SIZE] = {};
    const int linuxStatus = get_linux_cpld_status(linuxName);
    get_uboot_cpld_status(ubootName);
    // Runs before the completion below, which clears the job id that this test looks at. A
    // finished recovery has the host turned on with or without a job.
    hostOnWhenAJobIsPending(
        isAnyOf(linuxStatus, {LINUX_CPLD_PASS_USRRECOVER, LINUX_CPLD_PASS_RECOVER}));
    if (linuxStatus == LINUX_CPLD_PASS_UPDATE) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: PASS_UPDATE: AC\n", checkTag);
        // Fills global_JobID for the report. When the id cannot be read or is not valid, nothing
        // is reported and the file is kept, and fail_pending_job at the end of the check picks it
        // up.
        if (populate_global_response() == 0) {
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: PASS_UPDATE -> Populating global\n", checkTag);
            cpld_update_status(jobComplete, "100", global_JobID);
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: PASS_UPDATE -> Sent update status\n", checkTag);
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: PASS_UPDATE -> Clearing saved JobID\n",
                             checkTag);
            // Once the id is gone, the fail_pending_job call that closes the check finds no job,
            // so a completed update is not failed afterwards.
            clean_up_id_cfg_attributes();
        }
    }
    return resetAc;
}

// The check once the platform takes CPLD updates: the reset cause decides;
// nothing is done while an update or recovery holds the busy flag.
void check_do_vAC_or_send_complete()
{
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: >>>>>> Enter\n", checkTag);
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Start Cpld Update Reset Cause Check\n", checkTag);
    // Read and logged before the busy test, so the log names the reset cause even when the check
    // then stops.
    const int cause = check_reset_cause_update();
    int exitValue = 0;
    // Also sets the cpldQuantity that the controller reset branch uses. The error is only
    // remembered here, because a busy flag takes precedence over it.
    const bool dtsFailed = check_cpld_dts(&cpldQuantity) != 0;
    if (dtsFailed) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Cpld dts error\n", checkTag);
    }
    // Leaves without fail_pending_job: the saved job id belongs to the update in progress, and
    // failing it here would clear the id under that update.
    if (updateBusy()) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: CPLD Update already in Progress\n",
                         "cpld_update_shm_check");
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: <<<<<< Exit, SHM in progress: %d\n", checkTag,
                         checkImpossible);
        return;
    }
    if (dtsFailed) {
        exitValue = dtsError;
    } else if (cause == resetCorst) {
        exitValue = afterControllerReset();
    } else if (cause == resetAc) {
        exitValue = afterAcCycle();
    } else {
        // Neither an AC nor a controller-only reset, or no readable cause. No branch applies, and
        // a pending job is failed below.
        exitValue = cause;
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: <<<<<< Exit: %d\n", checkTag, exitValue);
    // Whatever the branch left pending, nothing after this check would
    // finish: a job whose state is no longer its update's (a recovery
    // restored the old image), a reset that is not the update's, a request
    // the boot loader never saw. A branch that handed the job to a reset
    // does not come back here.
    fail_pending_job();
}

} // namespace

// The cast matters where char is signed: bytes from 0x80 up would be negative, compare below 0x20
// and be refused. As it stands they are accepted, while an embedded NUL, a newline and DEL are
// not.
bool validJobId(std::string_view jobId)
{
    if (jobId.empty() || jobId.size() > maxJobIdLength) {
        return false;
    }
    for (const char c : jobId) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return false;
        }
    }
    return true;
}

// Takes decimal digits followed by nothing or by one newline. "96\n" gives 96; an empty text, "
// 96", "96 " and "0x60" give no value, the last because the digits stop after the 0 and "x60" is
// left over.
std::optional<unsigned long> parseBootStatus(std::string_view text)
{
    std::size_t i = 0;
    unsigned long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned long digit = static_cast<unsigned long>(text[i] - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap unnoticed. With a 32-bit
        // unsigned long and 429496729 so far, a next digit 5 is let through to 4294967295, while a
        // 6 compares against 429496728 and is refused.
        if (value > (~0UL - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (i == 0) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(i);
    if (!rest.empty() && rest != "\n") {
        return std::nullopt;
    }
    return value;
}

// The AC bits are tested first and win when both groups are set: 36 is 0x24, which has 0x20 from
// the AC mask and 0x04 from the other, and counts as AC. 4 or 8 alone is a controller-only reset;
// 0 or 1 is neither.
int classifyResetCause(unsigned long status)
{
    if ((status & 0x60) != 0) {
        return resetAc;
    }
    if ((status & 0x0C) != 0) {
        return resetCorst;
    }
    return resetOther;
}

int check_reset_cause_update()
{
    constexpr const char* tag = "check_reset_cause_update";
    // The e in the mode sets close-on-exec, so a program started meanwhile does not inherit the
    // descriptor.
    std::FILE* file = std::fopen(bmc::rooted(bootStatusFile).c_str(), "re");
    if (file == nullptr) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: No reset_cause file found\n", tag);
        return resetUnknown;
    }
    // Room for 99 characters and the terminator; fgets cuts a longer line there. A cut run of 99
    // digits overflows in parseBootStatus and so is not taken for a cause.
    char line[maxBootStatusLine + 1] = {};
    const bool read = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    if (!read) {
        return resetUnknown;
    }
    // The format ends without a newline because fgets keeps the one from the file.
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: reset_cause: %s", tag, line);
    // Only a whole decimal number is a reset cause.
    const auto status = parseBootStatus(line);
    if (!status) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: reset_cause is not a decimal number\n", tag);
        return resetUnknown;
    }
    return classifyResetCause(*status);
}

// Runs the job tool's updatestatus command and blocks until it ends. The tool takes job,
// percentage and status, the reverse of this parameter order. A result of 0 means only that the
// tool exited by itself; its own exit code is logged, not returned.
int cpld_update_status(const char* status, const char* progress, const char* jobId)
{
    constexpr const char* tag = "cpld_update_status";
    // The job tool by its absolute path: nothing on the search path stands
    // in for it.
    const pid_t pid = bmc::spawnChild({jobTool, "updatestatus", jobId, progress, status});
    if (pid < 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Failed to fork child", tag);
        return 1;
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Waiting for updateStatus to finish\n", tag);
    int raw = 0;
    pid_t got = 0;
    // A signal can interrupt waitpid before the child ends. Giving up then would lose the result
    // and leave the child unreaped.
    do {
        got = ::waitpid(pid, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid && WIFEXITED(raw)) {
        cpld_aur_log_msg(LOG_LEVEL_INFO,
                         "[%s]: gate_flasher updateStatus exited with return code: %d\n", tag,
                         WEXITSTATUS(raw));
        return 0;
    }
    if (got == pid && WIFSIGNALED(raw)) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: gate_flasher stopped by signal: %d\n", tag,
                         WTERMSIG(raw));
        return 1;
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: gate_flasher ended with unknown error\n", tag);
    return 1;
}

// Copies the saved job id to global_JobID and returns 0, or returns 1 when there is no usable one.
// Callers send a report only on 0. An over-long line is recognised by the length from readJobId,
// as the buffer holds just its beginning.
int populate_global_response()
{
    constexpr const char* tag = "populate_global_response";
    char buffer[jobIdCopySize];
    int length = 0;
    int result = 0;
    if (readJobId(buffer, length) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Error reading job_id cfg attribute", tag);
        result = 1;
    } else if (length > static_cast<int>(maxJobIdLength) ||
               !validJobId(std::string_view(buffer, static_cast<std::size_t>(length)))) {
        // Cut, it would name another job; an empty file names none.
        if (length > 0) {
            cpld_aur_log_msg(LOG_LEVEL_INFO,
                             "[%s]: Job id file holds no job id of %zu "
                             "characters or less\n",
                             tag, maxJobIdLength);
        }
        // Makes global_JobID empty in the copy below, so neither a cut id nor that of an earlier
        // call stays behind.
        std::memset(buffer, 0, sizeof(buffer));
        result = 1;
    }
    __builtin__strlcpy_chk(global_JobID, buffer, jobIdCopySize, sizeof(global_JobID), tag,
                           __LINE__);
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: global_JobID: %s\n", tag, global_JobID);
    return result;
}

// Looks at the first character only and does not ask validJobId. An over-long or malformed id thus
// counts as a running job, which is what lets fail_pending_job find and clear it. A failed read
// counts as no job.
int check_if_job_is_running()
{
    constexpr const char* tag = "check_if_job_is_running";
    char buffer[jobIdCopySize];
    int length = 0;
    if (readJobId(buffer, length) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Error reading job_id cfg attribute", tag);
        std::memset(buffer, 0, sizeof(buffer));
    }
    const bool running = buffer[0] != '\0';
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Job Status: %s\n", tag,
                     running ? "JOB_RUNNING" : "JOB_NOT_RUNNING");
    return running ? 1 : 0;
}

// Emptying the file is what ends the job for check_if_job_is_running, so a report that needs the
// id has to be sent first. The call takes at least the length of statePause.
void clean_up_id_cfg_attributes()
{
    if (SetAttribute(jobIdFile, "") != 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Error setting Job_ID cfg attribute to empty string",
                         "clean_up_id_cfg_attributes");
    }
    syncAndPause();
}

void update_linux_status_and_vAC()
{
    constexpr const char* tag = "update_linux_status_and_vAC";
    update_linux_cpld_status(CPLD_STATUS_VACPENDING);
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Updating LinuxCPLDUpdate -> VAC_PENDING", tag);
    // The pending state has to be stored before the pin is set, because the cycle cuts the run
    // short and afterAcCycle decides by the state it reads after the restart.
    syncAndPause();
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Initiating vAC\n", "request_vAC");
    if (BMC_WriteToPin(virtualAc, 1, nullptr) < 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Failed to set vAC\n", "request_vAC");
    }
    // The AC cycle ends this process; what follows runs only when it did
    // not come. A stop in the wait is the cycle's own: it ends the process.
    const bmc::dbus::EndOnStop endedByTheCycle;
    // Returning from this wait means that the cycle did not come; callers treat it as a failure
    // and clean up.
    pause(virtualAcWait);
}

// Marks the current operation as failed, then acts on the state that results. A failed update has
// its job reported and cleared; other states, such as those of a recovery, are only logged. It
// must not run once an update has succeeded.
void fail_and_clean_up()
{
    constexpr const char* tag = "fail_and_clean_up";
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Programming or vAC failed, cleaning up\n", tag);
    update_linux_cpld_status(CPLD_STATUS_FAIL);
    syncAndPause();
    // Read back rather than assumed, since the failed state depends on what was in progress before
    // the call.
    const int state = get_linux_cpld_status(nullptr);
    log_linux_cpld_status(state);
    if (state == LINUX_CPLD_FAIL_UPDATE) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Failed Update -> Failing job", tag);
        if (populate_global_response() == 0) {
            cpld_update_status(jobFailed, "100", global_JobID);
            clean_up_id_cfg_attributes();
        }
    }
    // Done in every case and last, so that the flag covers the whole cleanup. Left set, it would
    // make the next check stop at updateBusy.
    cpld_update_shm_clear();
}

// Reports under global_JobID as it stands, so the caller must have filled it. Unlike
// fail_and_clean_up, it sets the failed update state directly, whatever the state was before.
void fail_update_request()
{
    cpld_update_status(jobFailed, "100", global_JobID);
    clean_up_id_cfg_attributes();
    set_linux_cpld_status(LINUX_CPLD_FAIL_UPDATE);
    cpld_update_shm_clear();
    log_linux_cpld_status(get_linux_cpld_status(nullptr));
}

// Returns 0 when updates are enabled, 1 when they are not and checkImpossible when that cannot be
// told. The pin enables at level 0, or bit 0 of the fuses does: pin 1 with fuses 3 is enabled, pin
// 1 with fuses 2 is not.
int check_X7R_platform()
{
    constexpr const char* tag = "check_X7R_platform";
    int fuse = 0;
    if (check_fuses(&fuse) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: fuses read error", tag);
        return checkImpossible;
    }
    const int pin = BMC_ReadPin(debugLed);
    // The pin's low byte, as a signed number.
    const auto value = static_cast<int8_t>(pin & 0xFF);
    // Catches a failed read as well as a low byte from 0x80 up, which turns negative as a signed
    // number.
    if (pin < 0 || value < 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: gpio_read error occurred, status=%d\n", tag, value);
        return checkImpossible;
    }
    if (value == 0 || (fuse & 1) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: CPLD Update Enabled - DRAV\n", tag);
        return 0;
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: CPLD Update Not Enabled through Pelma\n", tag);
    return 1;
}

// Tests in advance what the check after the reset depends on: the platform, a readable reset
// cause, the Linux status and the CPLD count. A new dependency there belongs here too, or an
// update could start that cannot be finished. Apart from logging it does not change anything
// itself.
int check_update_completable()
{
    constexpr const char* tag = "check_update_completable";
    const int platform = check_X7R_platform();
    if (platform != 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: %s\n", tag,
                         platform == platformNotEnabled
                             ? "CPLD update is not enabled on this platform"
                             : "The platform cannot be told: the update could not be completed");
        return platform == platformNotEnabled ? platformNotEnabled : checkImpossible;
    }
    // Any readable cause will do, resetOther included, since the cause that counts comes from a
    // later reset.
    if (check_reset_cause_update() == resetUnknown) {
        cpld_aur_log_msg(LOG_LEVEL_INFO,
                         "[%s]: No reset cause: the update could not be completed\n", tag);
        return checkImpossible;
    }
    if (get_linux_cpld_status(nullptr) < 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO,
                         "[%s]: No LinuxCPLDStatus: the update could not be completed\n", tag);
        return checkImpossible;
    }
    // A local count, so this test leaves the shared cpldQuantity alone.
    int quantity = 0;
    if (check_cpld_dts(&quantity) != 0 || quantity < 1) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Cpld dts error\n", tag);
        return checkImpossible;
    }
    return 0;
}

// Last resort for a job that nothing will finish any more; without a saved id it returns at once.
// It must not be called while an update is running, so both callers test the busy flag first.
void fail_pending_job()
{
    constexpr const char* tag = "fail_pending_job";
    if (check_if_job_is_running() != 1) {
        return;
    }
    const int state = get_linux_cpld_status(nullptr);
    // Only an update still in progress is turned into a failed one. Recovery states and finished
    // states keep their value.
    if (state == LINUX_CPLD_PASS_UPDATE_REQ || state == LINUX_CPLD_PASS_UPDATE_VACPENDING) {
        set_linux_cpld_status(LINUX_CPLD_FAIL_UPDATE);
        log_linux_cpld_status(get_linux_cpld_status(nullptr));
    }
    // A request the boot loader never took would have it program the CPLD
    // from the failed job's payload at a later controller reset, the host
    // running: withdrawn with the job.
    if (BMC_ReadGroup(CPLD_UPD_REQ_GROUP) > 0 && BMC_WriteToGroup(CPLD_UPD_REQ_GROUP, 0) < 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Failed to set CPLD_UPD_REQ\n", tag);
    }
    // A job id the reports cannot name is cleared all the same: it would
    // refuse every later update.
    const bool named = populate_global_response() == 0;
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Job %s cannot be completed, failing it\n", tag,
                     global_JobID);
    if (named) {
        cpld_update_status(jobFailed, "100", global_JobID);
    }
    clean_up_id_cfg_attributes();
    check_host_and_turn_on(hostOnOnce);
}

// Unlocks, programs and locks again each secondary CPLD from index 1 up, carrying on after a
// failure. failedMask has bit i set for a failed CPLD i: with a quantity of 3, indices 1 and 2 are
// tried, and a failure of the second gives 4. The AC cycle is requested only when all of them
// passed.
SecondaryPass secondary_pass(int quantity)
{
    SecondaryPass pass;
    int lastResult = 0;
    for (int i = 1; i < quantity && i < maxCplds; ++i) {
        if (BMC_WriteToPin(writeProtect, 0, nullptr) < 0) {
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Failed to clear write protect: %d\n", checkTag,
                             i);
            lastResult = updateStatusCodeUnlockFailed;
            pass.failedMask |= 1 << i;
        } else {
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Clear write protect PEM: %d\n", checkTag, i);
            lastResult = pem_cpld_jed_file_prep(i);
            if (lastResult != 0) {
                cpld_aur_log_msg(LOG_LEVEL_INFO,
                                 "[%s]: Failed to finished programing PEM CPLD: %d\n", checkTag, i);
                pass.failedMask |= 1 << i;
            } else {
                cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Finished programing PEM CPLD: %d\n",
                                 checkTag, i);
            }
        }
        // The lock is set again after a failed unlock or failed programming as well, so an error
        // does not leave the protection off.
        if (lock_pem_wp() == 0) {
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Lock write protect PEM: %d\n", checkTag, i);
        } else {
            // A CPLD left writable is not a programmed one.
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Failed to set write protect: %d\n", checkTag,
                             i);
            lastResult = updateStatusCodeUnlockFailed;
            pass.failedMask |= 1 << i;
        }
    }
    // Withdrawn before the AC cycle and also after failures; otherwise the next controller reset
    // would find the bits and start the pass again.
    if (BMC_WriteToGroup(CPLD_UPD_REQ_GROUP, 0) < 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Failed to set CPLD_UPD_REQ\n", checkTag);
        pass.exitValue = requestBitsNotCleared;
    } else if (lastResult == 0 && pass.failedMask == 0) {
        update_linux_status_and_vAC();
        pass.exitValue = 0;
    } else {
        pass.exitValue = lastResult;
    }
    return pass;
}

// Entry point of the check. The result says whether the platform could be determined, not how the
// update ended; the branch results are only logged.
int startCpldUpdate()
{
    constexpr const char* tag = "startCpldUpdate";
    const int platform = check_X7R_platform();
    int outcome = checkDone;
    if (platform == checkImpossible) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Error checking platform gen\n", tag);
        outcome = checkImpossible;
    }
    if (platform == 0) {
        check_do_vAC_or_send_complete();
    } else if (!updateBusy()) {
        // Nothing here can finish a job taken before: it ends failed.
        fail_pending_job();
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Ret: %d\n", tag, outcome);
    return outcome;
}

} // namespace bmc::gateflash_bridge
