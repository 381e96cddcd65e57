#pragma once

// Server class of xyz.openbmc_project.Software.Version: properties
// "Version" (s) and "Purpose" (s, the VersionPurpose's text). Served from
// construction, with the values given, until the object goes; read-only on
// the bus.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"
#include "dbus/server/version_purpose.hpp"

#include <memory>
#include <string>

namespace sdbusplus::xyz::openbmc_project::Software::server {

class Version
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.Software.Version";

    Version(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path,
            std::string version = {}, VersionPurpose purpose = VersionPurpose::Unknown);
    virtual ~Version();
    Version(const Version&) = delete;
    Version& operator=(const Version&) = delete;

    virtual std::string version() const;
    virtual std::string version(std::string value, bool skipSignal);
    virtual std::string version(std::string value);
    virtual VersionPurpose purpose() const;
    virtual VersionPurpose purpose(VersionPurpose value, bool skipSignal);
    virtual VersionPurpose purpose(VersionPurpose value);

    static std::string convertVersionPurposeToString(VersionPurpose value);
    // The value of `text`; a text that names none throws an sdbus::Error
    // named org.freedesktop.DBus.Error.InvalidArgs.
    static VersionPurpose convertVersionPurposeFromString(const std::string& text);

private:
    std::shared_ptr<bmc::dbus::Interface> iface_;
    bmc::dbus::PropertyRef<std::string> version_;
    bmc::dbus::PropertyRef<std::string> purposeText_;
    VersionPurpose purpose_;
};

} // namespace sdbusplus::xyz::openbmc_project::Software::server
