#include "dbus/server/software_version.hpp"

#include "dbus/errors.hpp"

#include <stdexcept>
#include <utility>

namespace sdbusplus::xyz::openbmc_project::Software::server {

Version::Version(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path,
                 std::string version, VersionPurpose purpose)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface)), purpose_(purpose)
{
    iface_->registerProperty("Version", std::move(version));
    iface_->registerProperty("Purpose", convertVersionPurposeToString(purpose));
    if (!iface_->initialize()) {
        throw std::runtime_error(std::string("Cannot serve ") + interface + " at " + path);
    }
}

Version::~Version() = default;

std::string Version::version() const
{
    return iface_->getProperty<std::string>("Version").value_or(std::string());
}

std::string Version::version(std::string value, bool skipSignal)
{
    if (skipSignal) {
        iface_->setPropertyQuietly("Version", value);
    } else {
        iface_->setProperty("Version", value);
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
    const std::string text = convertVersionPurposeToString(value);
    purpose_ = value;
    if (skipSignal) {
        iface_->setPropertyQuietly("Purpose", text);
    } else {
        iface_->setProperty("Purpose", text);
    }
    return purpose_;
}

VersionPurpose Version::purpose(VersionPurpose value)
{
    return purpose(value, false);
}

std::string Version::convertVersionPurposeToString(VersionPurpose value)
{
    return server::convertVersionPurposeToString(value);
}

VersionPurpose Version::convertVersionPurposeFromString(const std::string& text)
{
    if (const auto value = convertStringToVersionPurpose(text)) {
        return *value;
    }
    throw sdbus::Error(bmc::dbus::errorInvalidArgs, "Unknown version purpose: " + text);
}

} // namespace sdbusplus::xyz::openbmc_project::Software::server
