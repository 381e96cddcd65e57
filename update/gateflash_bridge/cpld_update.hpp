#pragma once

// gateflash_bridge: the CPLD update service. cpldUpdateTrigger checks a
// staged payload, copies the primary CPLD's image to the raw flash area,
// records the job, powers the host off, raises the CPLD's update request
// bits, reports 10 % and asks for the controller reset in which the boot
// loader programs the primary CPLD. After the restart, once the CPLD
// authentication service has finished its start-up run (authReady, or its
// AuthFinished signal), the update check completes the job.

#include "dbus/connection_fwd.hpp"
#include "dbus/match.hpp"
#include "quordbusintf/cpld_aur_update.hpp"
#include "quordbusintf/object.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <string_view>

namespace bmc::gateflash_bridge {

inline constexpr const char* busName = "xyz.openbmc_project.CPLD_AUR.update";
inline constexpr const char* objectPath = "/xyz/openbmc_project/CPLD_AUR/update";

inline constexpr const char* authService = "xyz.openbmc_project.CPLD_AUR.auth";
inline constexpr const char* authPath = "/xyz/openbmc_project/CPLD_AUR/auth";
inline constexpr const char* authInterface = "xyz.openbmc_project.CPLD_AUR.auth";
// Only the authentication service's own AuthFinished counts.
inline constexpr const char* authFinishedRule =
    "type='signal',sender='xyz.openbmc_project.CPLD_AUR.auth',member='AuthFinished',"
    "path_namespace='/xyz/openbmc_project/CPLD_AUR/auth'";

// The staged payload directories an update is taken from: a directory right
// under one of these roots.
inline constexpr const char* updatePayloadRoot = "/media/hostfw/cpldupdate";
inline constexpr const char* recoveryPayloadRoot = "/media/hostfw/27763";

// Results of cpldUpdateTrigger.
inline constexpr int updateNotAccepted = 1;
inline constexpr int updateRequestBitsFailed = 26;
inline constexpr int updateBusy = 31;
inline constexpr int updateFlagUnreadable = 32;
inline constexpr int updatePayloadError = 36;
inline constexpr int updateResetNotRequested = 41;
inline constexpr int updateResetTimedOut = 42;
inline constexpr int updateBitsNotCleared = 43;
inline constexpr int updateJobIdNotRecorded = 44;
// The check after the restart could not finish the job: the platform
// cannot be told, or the reset cause, LinuxCPLDStatus or the CPLD count
// cannot be read (33); CPLD update is not enabled on the platform (45).
inline constexpr int updateNotCompletable = 33;
inline constexpr int updateNotEnabled = 45;

// Whether `path` names a staged payload directory the service takes: a
// real directory (not a link) right under one of the payload roots.
bool acceptedPayloadDirectory(std::string_view path);

using UpdateServer = sdbusplus::xyz::openbmc_project::CPLD_AUR::server::update;

class cpldUpdate : public sdbusplus::server::object::object<UpdateServer>
{
public:
    // Serves the interface at `path`; runs the update check when the
    // authentication service has already finished. Everything runs on the
    // loop of `io`, which drives `bus`.
    cpldUpdate(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path,
               boost::asio::io_context& io);
    ~cpldUpdate() override;

    int32_t cpldUpdateTrigger(std::string jobId, std::string versionId, std::string path) override;
    void cpldUpdateTest() override;

    // The update check has run after the authentication finished.
    bool authFinishedSeen() const { return authFinishedSeen_; }

private:
    int registerSignalCallback();
    int authFinished(sdbus::Message& message);
    int cpld_update_handler(const std::string& jobId, const std::string& versionId,
                            const std::string& path);
    int requestUpdate(const std::string& jobId, const std::string& path);
    void initialCheck();

    bool authFinishedSeen_ = false;
    std::unique_ptr<bmc::dbus::Match> authFinishedMatch_;
    std::shared_ptr<bmc::dbus::Connection> bus_;
    std::function<int(sdbus::Message&)> callback_;
};

// The authentication service's authReady: "" when it cannot be read (the
// reason logged).
std::string readAuthReady();

} // namespace bmc::gateflash_bridge
