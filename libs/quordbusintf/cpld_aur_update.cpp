/*
 * Binds the two bus methods of the update interface to pure virtual functions, which the derived
 * class implements. The constructor registers both before it initializes the interface and throws
 * if that fails, so a constructed object is a served one.
 */
#include "quordbusintf/cpld_aur_update.hpp"

#include <stdexcept>
#include <utility>

namespace sdbusplus::xyz::openbmc_project::CPLD_AUR::server {

update::update(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface))
{
    // The handler captures this, so the object must outlive the interface's use of it.
    iface_->registerMethod(
        "cpldUpdateTrigger",
        [this](const std::string& jobId, const std::string& versionId, const std::string& path) {
            return cpldUpdateTrigger(jobId, versionId, path);
        });
    iface_->registerMethod("cpldUpdateTest", [this] { cpldUpdateTest(); });
    if (!iface_->initialize()) {
        throw std::runtime_error(std::string("Cannot serve ") + interface + " at " + path);
    }
}

update::~update() = default;

} // namespace sdbusplus::xyz::openbmc_project::CPLD_AUR::server
