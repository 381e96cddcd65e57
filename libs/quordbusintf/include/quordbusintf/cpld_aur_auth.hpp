#pragma once

// The CPLD authentication interface: the result of the last check, whether
// the start-up check has ended, and the methods that check, recover and
// force the sensor bit.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sdbusplus::xyz::openbmc_project::CPLD_AUR::server {

class auth
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.CPLD_AUR.auth";

    enum class AuthState
    {
        Unknown,
        Passed,
        Failed,
        InternalError,
    };

    auth(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path);
    virtual ~auth();
    auth(const auth&) = delete;
    auth& operator=(const auth&) = delete;

    // The methods, served to privileged callers under these names.
    virtual void cpldAuthTrigger() = 0;
    virtual int32_t startCPLDRecovery() = 0;
    virtual int32_t cpldAuthFailSensorTest() = 0;
    virtual int32_t cpldAuthPassSensorTest() = 0;

    // Properties "authStatus" and "authReady", read-only on the bus. A
    // setter stores the value; PropertiesChanged follows a change unless
    // skipped.
    virtual AuthState authStatus() const;
    virtual AuthState authStatus(AuthState value, bool skipSignal);
    virtual AuthState authStatus(AuthState value);
    virtual std::string authReady() const;
    virtual std::string authReady(std::string value, bool skipSignal);
    virtual std::string authReady(std::string value);

    // Sends AuthFinished from the object's path.
    void authFinished();

    static std::string convertAuthStateToString(AuthState value);
    static std::optional<AuthState> convertStringToAuthState(const std::string& text);

private:
    std::shared_ptr<bmc::dbus::Interface> iface_;
    bmc::dbus::PropertyRef<std::string> authReadyProperty_;
    bmc::dbus::PropertyRef<std::string> authStatusProperty_;
    AuthState status_ = AuthState::Unknown;
};

} // namespace sdbusplus::xyz::openbmc_project::CPLD_AUR::server
