/*
 * Publishes the CPLD authentication state as a D-Bus object, with two properties, four methods and
 * one signal. The constructor registers them all and then initializes the interface; incoming
 * method calls go to the object's own member functions. The state is kept in status_ and mirrored
 * to the bus as text, while the ready string lives only in the interface.
 */
#include "quordbusintf/cpld_aur_auth.hpp"

#include "quordbusintf/enums.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace sdbusplus::xyz::openbmc_project::CPLD_AUR::server {

namespace {

constexpr std::string_view statePrefix = "xyz.openbmc_project.CPLD_AUR.auth.AuthState";
// Order matters: the helpers receive just this list and the enum value, so position is the only
// link between a name and its AuthState enumerator.
constexpr std::array<std::string_view, 4> stateNames{"Unknown", "Passed", "Failed",
                                                     "InternalError"};

} // namespace

std::string auth::convertAuthStateToString(AuthState value)
{
    return bmc::quordbusintf::enumToString(statePrefix, stateNames, value);
}

std::optional<auth::AuthState> auth::convertStringToAuthState(const std::string& text)
{
    return bmc::quordbusintf::enumFromString<AuthState>(statePrefix, stateNames, text);
}

auth::auth(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface))
{
    authStatusProperty_ = iface_->registerProperty("authStatus", convertAuthStateToString(status_));
    authReadyProperty_ = iface_->registerProperty("authReady", std::string());
    // The handlers capture this, so the object must stay at the same address for as long as they
    // can be called.
    iface_->registerMethod("cpldAuthTrigger", [this] { cpldAuthTrigger(); });
    iface_->registerMethod("startCPLDRecovery", [this] { return startCPLDRecovery(); });
    iface_->registerMethod("cpldAuthFailSensorTest", [this] { return cpldAuthFailSensorTest(); });
    iface_->registerMethod("cpldAuthPassSensorTest", [this] { return cpldAuthPassSensorTest(); });
    iface_->registerSignal<>("AuthFinished");
    // Throwing here means the caller never gets an object that is not being served.
    if (!iface_->initialize()) {
        throw std::runtime_error(std::string("Cannot serve ") + interface + " at " + path);
    }
}

auth::~auth() = default;

auth::AuthState auth::authStatus() const
{
    return status_;
}

auth::AuthState auth::authStatus(AuthState value, bool skipSignal)
{
    // Converted before status_ changes, so an exception here leaves the old state in place.
    const auto text = convertAuthStateToString(value);
    status_ = value;
    // A failed update is only logged; status_ keeps the new value.
    if (!(skipSignal ? authStatusProperty_.setQuietly(text) : authStatusProperty_.set(text))) {
        std::fprintf(stderr, "Cannot set authStatus at %s\n", iface_->path().c_str());
    }
    return status_;
}

auth::AuthState auth::authStatus(AuthState value)
{
    return authStatus(value, false);
}

std::string auth::authReady() const
{
    // An absent value reads as an empty string.
    return iface_->getProperty<std::string>("authReady").value_or(std::string());
}

std::string auth::authReady(std::string value, bool skipSignal)
{
    if (!(skipSignal ? authReadyProperty_.setQuietly(value) : authReadyProperty_.set(value))) {
        std::fprintf(stderr, "Cannot set authReady at %s\n", iface_->path().c_str());
    }
    // Returns the requested value even if setting it failed.
    return value;
}

std::string auth::authReady(std::string value)
{
    return authReady(std::move(value), false);
}

void auth::authFinished()
{
    iface_->emitSignal("AuthFinished");
}

} // namespace sdbusplus::xyz::openbmc_project::CPLD_AUR::server
