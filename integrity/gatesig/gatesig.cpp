// The CPLD authentication back end: eligibility, the reset cause, the boot
// run with its state reconciliation and automatic recovery, the power-cycle
// run, and the retry budget of internal errors.

#include "gatesig.hpp"

#include "boardroot/boardroot.hpp"
#include "gatesign/gatesign.h"
#include "pinmap/pinmap.hpp"
#include "segmem.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace bmc::gatesig {

namespace {

constexpr int flagSegment = 33;
constexpr int retryOffset = 3;
constexpr int retryLimit = 4;
constexpr int authStatusSize = 50;
constexpr int maxCplds = 8;

// A code that the service would take for something else than a failure
// (nothing to report, signature failure, success, retry, busy) is no
// failing routine's code.
int failureCode(int code)
{
    switch (code) {
        case CPLDAUTH_OK:
        case CPLDAUTH_FAILURE:
        case CPLDAUTH_SUCCESS:
        case CPLDAUTH_RETRY:
        case CPLDAUTH_BUSY:
            return CPLDAUTH_GENERIC_FAILURE;
        default:
            return code > 0 && code < 256 ? code : CPLDAUTH_GENERIC_FAILURE;
    }
}

// The boot loader's verdict fails on its failure states.
bool ubootFailed(int index)
{
    return index == LINUX_CPLD_FAIL_AUTH || index == LINUX_CPLD_FAIL_RECOVER ||
           index == LINUX_CPLD_FAIL_EXCEED_RETRY_RECOVER || index == LINUX_CPLD_FAIL_UPDATE;
}

// What the CPLDs answered.
struct Outcome
{
    int primary = 0;
    uint8_t failed = 0;   // bit i: CPLD i did not pass
    uint8_t internal = 0; // bit i: CPLD i gave neither 9 nor 6
    int firstInternal = 0;
    int firstSecondaryFailure = 0;
};

Outcome authenticateAll(int count)
{
    Outcome o;
    CpldDevice device{};
    o.primary = do_Auth(&device);
    if (o.primary != CPLDAUTH_SUCCESS) {
        o.failed |= 0x01;
        if (o.primary != CPLDAUTH_FAILURE) {
            o.internal |= 0x01;
            o.firstInternal = o.primary;
        }
    }
    for (int i = 1; i < count && i < maxCplds; ++i) {
        const int rc = pem_auth(i);
        if (rc != CPLDAUTH_SUCCESS) {
            o.failed = static_cast<uint8_t>(o.failed | (1u << i));
            if (o.firstSecondaryFailure == 0) {
                o.firstSecondaryFailure = rc;
            }
            if (rc != CPLDAUTH_FAILURE) {
                o.internal = static_cast<uint8_t>(o.internal | (1u << i));
                if (o.firstInternal == 0) {
                    o.firstInternal = rc;
                }
            }
        }
    }
    return o;
}

// The code of the run: the primary CPLD's, unless it passed and a secondary
// CPLD did not.
int resultOf(const Outcome& o)
{
    if (o.primary == CPLDAUTH_SUCCESS && o.firstSecondaryFailure != 0) {
        return o.firstSecondaryFailure;
    }
    return o.primary;
}

// Holds the run lock for the rest of the run (given back at exit).
struct RunLock
{
    bool held = false;
    ~RunLock()
    {
        if (held) {
            cpld_run_unlock();
        }
    }
};

} // namespace

std::optional<int> parseRequest(const char* text)
{
    if (text == nullptr || *text == '\0' || std::strlen(text) > 9) {
        return std::nullopt;
    }
    int value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return std::nullopt;
        }
        value = value * 10 + (*p - '0');
    }
    return value;
}

int check_platform_eligibility()
{
    constexpr const char* tag = "check_platform_eligibility";
    int fuse = 0;
    const int fuseEntry = check_fuses(&fuse);
    const int pin = BMC_ReadPin("BMC_DEBUG_LED0");
    bool enabled = false;
    if (pin < 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: gpio_read error occurred, status=%d\n", tag, pin);
        if (fuse != 0) {
            enabled = true;
        } else if (fuseEntry != 0) {
            return CPLDAUTH_GENERIC_FAILURE;
        }
    } else {
        enabled = pin == 0 || fuse != 0;
    }
    if (!enabled) {
        logMessage(LOG_LEVEL_INFO, "[%s]: CPLD Auth Disabled\n", tag);
        return CPLDAUTH_DISABLED;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: CPLD Auth Enabled - ZUB\n", tag);
    return 0;
}

int internal_error_check(int failingCode)
{
    constexpr const char* tag = "internal_error_check";
    uint8_t counter = 0;
    bool counted = Quor_shm_memread(flagSegment, &counter, retryOffset, 1) == 0;
    if (counted && counter + 1 <= retryLimit) {
        const uint8_t next = static_cast<uint8_t>(counter + 1);
        counted = Quor_shm_memwrite(flagSegment, &next, retryOffset, 1) == 0;
        if (counted) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Internal error, retrying\n", tag);
            return CPLDAUTH_RETRY;
        }
    }
    // A counter that cannot be kept spends the budget: retrying without one
    // would never end.
    if (!counted) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Retry counter unusable, failing CPLD Auth\n", tag);
    } else {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Retry exceeds 5, failing CPLD Auth\n", tag);
    }
    set_AuthStatus(1);
    return failureCode(failingCode);
}

int gatesig_host_powercycle_handler()
{
    constexpr const char* tag = "gatesig_host_powercycle_handler";
    const int eligible = check_platform_eligibility();
    if (eligible == CPLDAUTH_GENERIC_FAILURE) {
        std::printf("[%s]: CPLDAUTH_INTERNAL_ERROR detecting platform\n", tag);
        std::fflush(stdout);
        logMessage(LOG_LEVEL_ERROR, "[%s]: CPLDAUTH_INTERNAL_ERROR detecting platform\n", tag);
        set_AuthStatus(1);
        return CPLDAUTH_GENERIC_FAILURE;
    }
    if (eligible == CPLDAUTH_DISABLED) {
        return CPLDAUTH_DISABLED;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Entered handler\n", tag);

    // Another run holds the lock: it is in progress.
    RunLock lock;
    const int locked = cpld_run_lock(0);
    if (locked == CPLDAUTH_BUSY) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Exiting CPLD Auth since it is already in Progress\n",
                   tag);
        return CPLDAUTH_BUSY;
    }
    lock.held = locked == 0;
    if (lock.held) {
        // Nothing else runs: a set byte was left by a run that ended
        // before it could clear it.
        uint8_t inProgress = 0;
        if (Quor_shm_memread(flagSegment, &inProgress, 2, 1) == 0 && inProgress != 0) {
            logMessage(LOG_LEVEL_WARNING, "[%s]: In-progress flag %d left by an ended run\n", tag,
                       inProgress);
            shm_clear();
        }
    }
    if (shm_check_n_set(requestPowerCycle) == 1) {
        return CPLDAUTH_BUSY;
    }

    int count = 0;
    check_cpld_dts(&count);
    const Outcome o = authenticateAll(count);
    set_AuthStatus(o.failed != 0 ? 1 : 0);
    shm_clear();
    return resultOf(o);
}

int gatesig_boot_run()
{
    constexpr const char* tag = "gatesig_boot_run";
    int count = 0;
    if (const int rc = check_cpld_dts(&count); rc != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Device Tree Error = %d", tag, rc);
    }
    if (get_linux_cpld_status(nullptr) < 0) {
        logMessage(LOG_LEVEL_INFO,
                   "[%s]: File LinuxCPLDStatus does not exist, populating with PASS_NOACTION\n",
                   tag);
        set_linux_cpld_status(LINUX_CPLD_PASS_NOACTION);
    }
    {
        char saved[authStatusSize] = {};
        if (read_file(AUTH_STATUS_FILE, saved, sizeof(saved)) != 0) {
            logMessage(LOG_LEVEL_INFO,
                       "[%s]: File AuthStatus does not exist, populating with UNKNOWN\n", tag);
            if (write_attribute_file(AUTH_STATUS_FILE, "UNKNOWN") != 0) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: Error: Failed to save cfg_Attribute\n", tag);
            }
        }
    }

    logMessage(LOG_LEVEL_INFO, "[%s]: Checking reset cause\n", tag);
    const int reset = check_reset_cause();
    if (reset == CPLDAUTH_DISABLED) {
        // A controller-only reset: the CPLDs were not touched, the saved
        // result stands.
        char saved[authStatusSize] = {};
        int size = authStatusSize;
        if (read_attribute_file(AUTH_STATUS_FILE, saved, &size) != 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Failed to Open AuthStatus File\n", tag);
            return CPLDAUTH_OK;
        }
        logMessage(LOG_LEVEL_INFO,
                   "[%s]: Reset is Corst, Recovered saved authentication status = %s\n", tag,
                   saved);
        if (std::strcmp(saved, "FAIL") == 0) {
            set_AuthStatus(1);
            return CPLDAUTH_FAILURE;
        }
        return CPLDAUTH_OK;
    }
    if (reset == CPLDAUTH_RESET_UNREADABLE) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Reset Cause Failed to Open\n", tag);
        return internal_error_check(reset);
    }
    if (reset < 0) {
        return CPLDAUTH_OK;
    }

    logMessage(LOG_LEVEL_INFO, "[%s]: Setting CPLD Auth in Progress SHM\n", tag);
    shm_check_n_set(requestBoot);

    char linuxName[CPLD_STATUS_NAME_SIZE] = {};
    char ubootName[CPLD_STATUS_NAME_SIZE] = {};
    char linuxOp[CPLD_STATUS_NAME_SIZE] = {};
    char ubootOp[CPLD_STATUS_NAME_SIZE] = {};
    const int linuxIndex = get_linux_cpld_status(linuxName);
    const int ubootIndex = get_uboot_cpld_status(ubootName);
    extract_status_operation_name(linuxName, linuxOp);
    extract_status_operation_name(ubootName, ubootOp);
    logMessage(LOG_LEVEL_INFO, "[%s]: Current Linux Status: %s : %d\n", tag, linuxName, linuxIndex);
    logMessage(LOG_LEVEL_INFO, "[%s]: Current Uboot Status: %s : %d\n", tag, ubootName, ubootIndex);
    logMessage(LOG_LEVEL_INFO, "[%s]: Extracted Linux OP: %s\n", tag, linuxOp);
    logMessage(LOG_LEVEL_INFO, "[%s]: Extracted Uboot OP: %s\n", tag, ubootOp);

    const Outcome o = authenticateAll(count);
    const bool ubootPass = !ubootFailed(ubootIndex);

    if (o.failed == 0 && ubootPass) {
        logMessage(LOG_LEVEL_INFO, "[%s]: AC - Auth Passed\n", tag);
        set_AuthStatus(0);
        logMessage(LOG_LEVEL_INFO, "[%s]: Linux Msg: %s\n", tag, linuxName);
        if (std::strstr(linuxName, "vacpending") != nullptr ||
            std::strstr(linuxName, "req") != nullptr) {
            // A pending update or recovery has been programmed.
            update_linux_cpld_status(CPLD_STATUS_PASS);
            log_linux_cpld_status(get_linux_cpld_status(nullptr));
        } else {
            const int next = ubootIndex == LINUX_CPLD_PASS_RECOVER ? LINUX_CPLD_PASS_RECOVER
                                                                   : LINUX_CPLD_PASS_AUTH;
            set_linux_cpld_status(next);
            log_linux_cpld_status(next);
        }
    } else {
        logMessage(LOG_LEVEL_ERROR, "[%s]: AC - Auth Failed\n", tag);
        set_AuthStatus(1);
        if (std::strcmp(linuxOp, "recover") == 0 || std::strcmp(ubootOp, "recover") == 0 ||
            linuxIndex == LINUX_CPLD_FAIL_EXCEED_RETRY_RECOVER ||
            ubootIndex == LINUX_CPLD_FAIL_EXCEED_RETRY_RECOVER) {
            // The last attempt was a recovery: no second one.
            set_linux_cpld_status(LINUX_CPLD_FAIL_EXCEED_RETRY_RECOVER);
            log_linux_cpld_status(LINUX_CPLD_FAIL_EXCEED_RETRY_RECOVER);
        } else {
            set_linux_cpld_status(LINUX_CPLD_FAIL_AUTH);
            logMessage(LOG_LEVEL_INFO, "[%s]: Calling Recovery\n", tag);
            // Only the boot loader's verdict failed: the primary CPLD is
            // the one it programs, so that is the one to restore.
            const uint8_t mask = o.failed != 0 ? o.failed : 0x01;
            // Recorded, so that a restart in this boot undoes a request
            // whose reset never came instead of taking it for this boot's.
            cpld_recovery_recorded(CPLD_RECOVERY_AUTO, mask);
        }
    }

    shm_clear();
    logMessage(LOG_LEVEL_INFO, "[%s]: Checking Internal Errors\n", tag);
    if (o.internal != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: An internal error occured\n", tag);
        return internal_error_check(o.firstInternal);
    }
    if (o.failed != 0) {
        return CPLDAUTH_FAILURE;
    }
    // Passing CPLDs behind a failed boot loader verdict: a failure.
    return ubootPass ? CPLDAUTH_SUCCESS : CPLDAUTH_FAILURE;
}

bool bootRunDone()
{
    const int fd =
        ::open(bmc::rooted(bootMarkerPath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    ::close(fd);
    return n == 1;
}

void markBootRunDone()
{
    constexpr const char* tag = "markBootRunDone";
    static constexpr char text[] = "done\n";
    const int fd = ::open(bmc::rooted(bootMarkerPath).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0 && ::write(fd, text, sizeof(text) - 1) == sizeof(text) - 1;
    const int error = errno;
    if (fd >= 0 && ::close(fd) != 0) {
        written = false;
    }
    if (!written) {
        // The next start of the service would take itself for a boot.
        logMessage(LOG_LEVEL_ERROR, "[%s]: Cannot record the end of the boot run in %s: %s\n", tag,
                   bootMarkerPath, std::strerror(error));
    }
}

int gatesig_restart_run()
{
    constexpr const char* tag = "gatesig_restart_run";
    logMessage(LOG_LEVEL_INFO,
               "[%s]: Boot run already done since the controller started, reporting the "
               "stored state\n",
               tag);
    // A request state left by the last boot stands: its reset came, and the
    // next AC power-on's run completes it.
    char saved[authStatusSize] = {};
    int size = authStatusSize;
    if (read_attribute_file(AUTH_STATUS_FILE, saved, &size) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Failed to Open AuthStatus File\n", tag);
        return CPLDAUTH_OK;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Saved authentication status = %s\n", tag, saved);
    if (std::strcmp(saved, "FAIL") == 0) {
        return CPLDAUTH_FAILURE;
    }
    return std::strcmp(saved, "PASS") == 0 ? CPLDAUTH_SUCCESS : CPLDAUTH_OK;
}

int run(int argc, const char* const* argv)
{
    constexpr const char* tag = "main";
    if (argc != 2) {
        return CPLDAUTH_GENERIC_FAILURE;
    }
    const auto parsed = parseRequest(argv[1]);
    const int request = parsed.value_or(0);
    logMessage(LOG_LEVEL_INFO, "[%s]: Auth Request = %d", tag, request);
    logMessage(LOG_LEVEL_INFO, "[%s]: Start CPLD Auth File\n", tag);

    // A boot run holds the run lock from here on: it waits for a run in
    // progress to end, and none starts beside it.
    RunLock lock;
    if (request == requestBoot) {
        lock.held = cpld_run_lock(1) == 0;
        // A recovery of this boot whose process ended (the service stopped
        // or restarted) before its reset came is undone, whatever else this
        // run finds: nothing else would give its busy flag back.
        if (lock.held && cpld_recovery_undo_interrupted() == CPLD_RECOVERY_AUTO && !bootRunDone()) {
            // It was this boot's run, ended inside its recovery after it had
            // stored its result: that run is over.
            shm_clear();
            markBootRunDone();
        }
    }

    const auto exiting = [&](int rc) {
        logMessage(LOG_LEVEL_INFO, "[%s]: Cpld Auth Exiting: ret = %d\n", tag, rc);
        return rc;
    };
    const int eligible = check_platform_eligibility();
    if (eligible == CPLDAUTH_GENERIC_FAILURE) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: CPLDAUTH_INTERNAL_ERROR detecting platform\n", tag);
        return exiting(internal_error_check(eligible));
    }
    if (eligible == CPLDAUTH_DISABLED) {
        logMessage(LOG_LEVEL_INFO, "[%s]: CPLDAUTH_DISABLED, not X7R platform\n", tag);
        return exiting(CPLDAUTH_OK);
    }
    if (request == requestBoot) {
        if (bootRunDone()) {
            return exiting(gatesig_restart_run());
        }
        const int rc = gatesig_boot_run();
        // A retry runs the boot run again; any other end is this boot's.
        if (rc != CPLDAUTH_RETRY) {
            markBootRunDone();
        }
        return exiting(rc);
    }
    if (request == requestPowerCycle) {
        return exiting(gatesig_host_powercycle_handler());
    }
    logMessage(LOG_LEVEL_ERROR, "[%s]: Invalid request argument\n", tag);
    return CPLDAUTH_GENERIC_FAILURE;
}

} // namespace bmc::gatesig
