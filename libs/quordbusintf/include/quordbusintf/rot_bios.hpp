#pragma once

// The BIOS/ME root-of-trust interface: the state of the last check and the
// method that starts one.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"

#include <memory>
#include <optional>
#include <string>

namespace sdbusplus::xyz::openbmc_project::RoT::server {

class bios
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.RoT.bios";

    enum class rotState
    {
        Unknown,
        Passed,
        Failed,
        InternalError,
        Busy,
    };

    bios(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path);
    virtual ~bios();
    bios(const bios&) = delete;
    bios& operator=(const bios&) = delete;

    // Served to privileged callers as the method "meRotTrigger".
    virtual void meRotTrigger() = 0;

    virtual rotState meRotStatus() const;
    // Stores the value; PropertiesChanged follows a change unless skipped.
    virtual rotState meRotStatus(rotState value, bool skipSignal);
    virtual rotState meRotStatus(rotState value);

    static std::string convertRotStateToString(rotState value);
    static std::optional<rotState> convertStringToRotState(const std::string& text);

private:
    std::shared_ptr<bmc::dbus::Interface> iface_;
    bmc::dbus::PropertyRef<std::string> meRotStatusProperty_;
    rotState status_ = rotState::Unknown;
};

} // namespace sdbusplus::xyz::openbmc_project::RoT::server
