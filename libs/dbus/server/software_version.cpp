/*
 * Serves a version string and its purpose as two text properties of one D-Bus interface. The
 * version is held by iface_ alone, but the purpose is kept twice: as the enum in purpose_, which
 * the getter returns, and as text in the property. The purpose setter has to update both.
 */
#include "dbus/server/software_version.hpp"

#include "dbus/errors.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace sdbusplus::xyz::openbmc_project::Software::server {

Version::Version(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path,
                 std::string version, VersionPurpose purpose)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface)), purpose_(purpose)
{
    version_ = iface_->registerProperty("Version", std::move(version));
    purposeText_ = iface_->registerProperty("Purpose", convertVersionPurposeToString(purpose));
    // Both properties are registered before this call; a failure throws, so no half-served object
    // is left behind.
    if (!iface_->initialize()) {
        throw std::runtime_error(std::string("Cannot serve ") + interface + " at " + path);
    }
}

Version::~Version() = default;

std::string Version::version() const
{
    // Falls back to an empty string when the property cannot be read.
    return iface_->getProperty<std::string>("Version").value_or(std::string());
}

std::string Version::version(std::string value, bool skipSignal)
{
    if (!(skipSignal ? version_.setQuietly(value) : version_.set(value))) {
        std::fprintf(stderr, "Cannot set Version at %s\n", iface_->path().c_str());
    }
    return value;
}

std::string Version::version(std::string value)
{
    return version(std::move(value), false);
}

VersionPurpose Version::purpose() const
{
    return purpose_;
}

VersionPurpose Version::purpose(VersionPurpose value, bool skipSignal)
{
    // Converting first means that an exception here leaves purpose_ unchanged.
    const std::string text = convertVersionPurposeToString(value);
    purpose_ = value;
    if (!(skipSignal ? purposeText_.setQuietly(text) : purposeText_.set(text))) {
        std::fprintf(stderr, "Cannot set Purpose at %s\n", iface_->path().c_str());
    }
    return purpose_;
}

VersionPurpose Version::purpose(VersionPurpose value)
{
    return purpose(value, false);
}

std::string Version::convertVersionPurposeToString(VersionPurpose value)
{
    // The qualifier is needed: the bare name would find this member function and call itself
    // without end.
    return server::convertVersionPurposeToString(value);
}

VersionPurpose Version::convertVersionPurposeFromString(const std::string& text)
{
    // The test is on the optional, not the enum, so a purpose whose numeric value is 0 is accepted
    // too. Unknown text throws instead of falling back to a default.
    if (const auto value = convertStringToVersionPurpose(text)) {
        return *value;
    }
    throw sdbus::Error(bmc::dbus::errorInvalidArgs, "Unknown version purpose: " + text);
}

} // namespace sdbusplus::xyz::openbmc_project::Software::server
