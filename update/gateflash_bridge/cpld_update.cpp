#include "cpld_update.hpp"

#include "boardroot/boardroot.hpp"
#include "cfgattr.h"
#include "completion.hpp"
#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "gatesign/gatesign.h"
#include "lineout/lineout.hpp"
#include "payload_check.hpp"
#include "pinmap/pinmap.h"
#include "textkit.h"
#include "update_state.hpp"

#include <chrono>
#include <exception>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace bmc::gateflash_bridge {

namespace {

using namespace std::chrono_literals;

constexpr auto jobIdPause = 5s;
constexpr auto resetWait = 300s;
constexpr int hostTries = 6;

void pause(std::chrono::seconds d)
{
    std::this_thread::sleep_for(bmc::scaled(d));
}

// `path` is `root`, a slash and one more name.
bool rightUnder(std::string_view path, std::string_view root)
{
    if (path.size() <= root.size() + 1 || path.substr(0, root.size()) != root ||
        path[root.size()] != '/') {
        return false;
    }
    const std::string_view name = path.substr(root.size() + 1);
    return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// The request bits of every CPLD: bits 0 to cpldQuantity - 1.
int requestBits()
{
    if (cpldQuantity < 1) {
        return 0;
    }
    if (cpldQuantity >= 8) {
        return 0xFF;
    }
    return ((1 << cpldQuantity) - 1) & 0xFF;
}

} // namespace

bool acceptedPayloadDirectory(std::string_view path)
{
    if (!rightUnder(path, updatePayloadRoot) && !rightUnder(path, recoveryPayloadRoot)) {
        return false;
    }
    struct stat st
    {};
    return ::lstat(bmc::rooted(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string readAuthReady()
{
    try {
        boost::asio::io_context io;
        auto bus = bmc::dbus::Connection::system(io);
        auto reply = bus->call(authService, authPath, "org.freedesktop.DBus.Properties", "Get",
                               std::string(authInterface), std::string("authReady"));
        sdbus::Variant value;
        reply >> value;
        return value.get<std::string>();
    } catch (const sdbus::Error& e) {
        // Errors of the bus and of the connection: the call was not made.
        if (e.getName().rfind("org.freedesktop.DBus.Error.", 0) == 0 ||
            e.getName().rfind("org.sdbuscpp.", 0) == 0) {
            cpld_aur_log_msg(LOG_LEVEL_ERROR, "Error making DBus call: %s", e.what());
        } else {
            cpld_aur_log_msg(LOG_LEVEL_ERROR, "Unable to get Cpld Auth Stauts");
        }
    } catch (const std::exception& e) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "Error making DBus call: %s", e.what());
    }
    return {};
}

cpldUpdate::cpldUpdate(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path,
                       boost::asio::io_context& /*io*/)
    : object(bus, path), bus_(std::move(bus))
{
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Register AuthFinished Callback\n", "cpldUpdate");
    if (registerSignalCallback() != 0) {
        cpld_aur_log_msg(LOG_LEVEL_CRITICAL, "[%s]: Failed to register dbus callback handler\n",
                         "cpldUpdate");
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Done register AuthFinished Callback\n", "cpldUpdate");

    const std::string ready = readAuthReady();
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Auth status: %s\n", "cpldUpdate", ready.c_str());
    if (ready == "true" && !authFinishedSeen_) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Auth done, calling cpld-update initial check\n",
                         "cpldUpdate");
        initialCheck();
    }
}

cpldUpdate::~cpldUpdate() = default;

int cpldUpdate::registerSignalCallback()
{
    callback_ = [this](sdbus::Message& message) { return authFinished(message); };
    try {
        authFinishedMatch_ = std::make_unique<bmc::dbus::Match>(
            bus_, authFinishedRule, [this](sdbus::Message& message) { callback_(message); });
    } catch (const std::exception&) {
        cpld_aur_log_msg(LOG_LEVEL_CRITICAL,
                         "[%s]: Failed to register cpld auth finished dbus event\n",
                         "registerSignalCallback");
        return 1;
    }
    return 0;
}

void cpldUpdate::initialCheck()
{
    cpld_aur_log_msg(LOG_LEVEL_INFO, "Starting Initial CPLD Update Check");
    startCpldUpdate();
    cpld_aur_log_msg(LOG_LEVEL_INFO, "Done Initial CPLD Update Check");
    authFinishedSeen_ = true;
}

int cpldUpdate::authFinished(sdbus::Message& message)
{
    constexpr const char* tag = "operator()";
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Cpld AuthFinished signal callback\n", tag);
    if (bmc::dbus::isErrorMessage(message)) {
        cpld_aur_log_msg(LOG_LEVEL_CRITICAL, "[%s]: Signal callback error\n", tag);
        return 1;
    }
    // Every AuthFinished runs the check again.
    initialCheck();
    return 0;
}

int32_t cpldUpdate::cpldUpdateTrigger(std::string jobId, std::string versionId, std::string path)
{
    constexpr const char* tag = "cpldUpdateTrigger";
    // A job id the reports could not name whole is no job: nothing is
    // touched and nothing reported.
    if (!validJobId(jobId)) {
        cpld_aur_log_msg(LOG_LEVEL_INFO,
                         "[%s]: Job id refused: 1 to %zu characters, no control characters\n", tag,
                         maxJobIdLength);
        return updateNotAccepted;
    }
    if (!authFinishedSeen_) {
        cpld_aur_log_msg(
            LOG_LEVEL_INFO,
            "[%s]: Cpld AuthFinished signal not recieved yet, not calling cpld update\n", tag);
        cpld_update_status(jobFailed, "100", jobId.c_str());
        return updateNotAccepted;
    }
    // A job the check after the restart could not finish is refused before
    // the host or the request bits are touched.
    if (const int completable = check_update_completable(); completable != 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Cpld update refused: it could not be completed\n",
                         tag);
        cpld_update_status(jobFailed, "100", jobId.c_str());
        return completable == platformNotEnabled ? updateNotEnabled : updateNotCompletable;
    }
    return cpld_update_handler(jobId, versionId, path);
}

int cpldUpdate::cpld_update_handler(const std::string& jobId, const std::string& versionId,
                                    const std::string& path)
{
    constexpr const char* tag = "cpld_update_handler";
    bool flagSet = false;
    int rc = updateNotAccepted;
    try {
        bmc::out() << "Starting CPLD Update" << std::endl;
        __builtin__strlcpy_chk(global_JobID, jobId.c_str(), jobIdCopySize, sizeof(global_JobID),
                               tag, __LINE__);
        rc = cpld_update_shm_check_n_set();
        if (rc == CPLDAUTH_SHM_READ_ERROR) {
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Cpld Update SHM error\n", tag);
            fail_update_request();
        } else if (rc != 0) {
            // Another update or recovery runs: its flag and job id stay.
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Cpld Update in Progres\n", tag);
            cpld_update_status(jobFailed, "100", jobId.c_str());
        } else {
            flagSet = true;
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Calling firmware update for Cpld Update\n",
                             tag);
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: JobID:  %s\n", tag, jobId.c_str());
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: VersionID:  %s\n", tag, versionId.c_str());
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Path: %s\n", tag, path.c_str());
            rc = requestUpdate(jobId, path);
            if (rc != 0) {
                fail_update_request();
            }
        }
    } catch (const std::exception& e) {
        bmc::err() << "Cpld Update Handler Exception Type:" << e.what() << std::endl;
        rc = updateNotAccepted;
        // The request holds the busy flag: it is failed, so that the next
        // one is not refused for ever.
        if (flagSet) {
            try {
                fail_update_request();
            } catch (const std::exception& again) {
                bmc::err() << "Cpld Update Handler Exception Type:" << again.what() << std::endl;
            }
        }
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: EXIT<<<<. Ret: %d\n", tag, rc);
    return rc;
}

// Steps of a request holding the busy flag, up to the controller reset:
// 0 never (the reset ends the process), else the failure's code. The
// caller fails the request.
int cpldUpdate::requestUpdate(const std::string& jobId, const std::string& path)
{
    // Only a staged payload directory, taken as it is named.
    if (!acceptedPayloadDirectory(path) || check_payload_and_header(path.c_str()) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Payload error\n", "cpld_update_handler");
        return updatePayloadError;
    }

    // Without its job id the job could never be completed or failed after
    // the reset: the request ends before the host is touched.
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Writing Transaction_ID and Job_ID\n",
                     "populate_id_cfg_attributes");
    if (SetAttribute(jobIdFile, jobId.c_str()) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Error setting Job_ID cfg attribute",
                         "populate_id_cfg_attributes");
        return updateJobIdNotRecorded;
    }
    ::sync();
    pause(jobIdPause);

    check_host_and_turn_off(hostTries);

    constexpr const char* tag = "set_cpld_update_request";
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: >>>>>> Enter\n", tag);
    const int bits = requestBits();
    int rc = 0;
    if (BMC_WriteToGroup(CPLD_UPD_REQ_GROUP, bits) < 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Failed to set CPLD_UPD_REQ\n", tag);
        rc = updateRequestBitsFailed;
    } else {
        const int read = BMC_ReadGroup(CPLD_UPD_REQ_GROUP);
        const int readBits = read & 0xFF;
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: CPLD_UPD_REQ bits: 0x%.2x\n", tag, readBits);
        if (read < 0 || readBits != bits) {
            // The boot loader would not program what was asked for: the
            // request is withdrawn.
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: CPLD_UPD_REQ reads 0x%.2x, not 0x%.2x\n", tag,
                             readBits, bits);
            rc = updateRequestBitsFailed;
            if (BMC_WriteToGroup(CPLD_UPD_REQ_GROUP, 0) < 0) {
                cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed to clear cpld request bits\n", tag);
                rc = updateBitsNotCleared;
            }
        } else {
            set_linux_cpld_status(LINUX_CPLD_PASS_UPDATE_REQ);
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: LinuxCPLDStatus: PASS_UPDATE_REQ: 0x%.2x\n",
                             tag, readBits);
            cpld_update_status(jobProgressing, "10", global_JobID);
            if (request_ctlreset() == 1) {
                cpld_aur_log_msg(LOG_LEVEL_ERROR,
                                 "[%s]: Ctlreset Failed, failing job and cleaning up\n", tag);
                rc = updateResetNotRequested;
            } else {
                // The controller resets within this wait: what follows runs
                // only when it did not. A stop is the reset's own (the
                // service manager ending the unit before it): the process
                // ends with it, nothing failed behind the reset's back.
                {
                    const bmc::dbus::EndOnStop endedByTheReset;
                    pause(resetWait);
                }
                cpld_aur_log_msg(LOG_LEVEL_ERROR,
                                 "[%s]: Ctlreset Timeout, failing job and cleaning up\n", tag);
                rc = updateResetTimedOut;
            }
            if (BMC_WriteToGroup(CPLD_UPD_REQ_GROUP, 0) < 0) {
                cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed to clear cpld request bits\n", tag);
                rc = updateBitsNotCleared;
            }
        }
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: <<<<<< Exit: %d\n", tag, rc);
    check_host_and_turn_on(hostTries);
    return rc;
}

void cpldUpdate::cpldUpdateTest()
{
    try {
        bmc::out() << "Starting CPLD Update Test" << std::endl;
        startCpldUpdate();
        bmc::out() << "Done CPLD Update Test" << std::endl;
    } catch (const std::exception& e) {
        bmc::err() << "Cpld Update Test Exception Type:" << e.what() << std::endl;
    }
}

} // namespace bmc::gateflash_bridge
