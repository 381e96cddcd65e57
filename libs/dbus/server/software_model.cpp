/*
 * Serves one string property on a D-Bus interface. The value lives in iface_, where the getter
 * reads it, and the one-argument setter goes through the other with skipSignal false.
 */
#include "dbus/server/software_model.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace sdbusplus::xyz::openbmc_project::Software::server {

Model::Model(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path, std::string model)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface))
{
    model_ = iface_->registerProperty("Model", std::move(model));
    if (!iface_->initialize()) {
        throw std::runtime_error(std::string("Cannot serve ") + interface + " at " + path);
    }
}

Model::~Model() = default;

std::string Model::model() const
{
    // An unreadable property and an empty model both come back as an empty string.
    return iface_->getProperty<std::string>("Model").value_or(std::string());
}

std::string Model::model(std::string value, bool skipSignal)
{
    // The value is not moved into the call because it is returned below.
    if (!(skipSignal ? model_.setQuietly(value) : model_.set(value))) {
        std::fprintf(stderr, "Cannot set Model at %s\n", iface_->path().c_str());
    }
    return value;
}

std::string Model::model(std::string value)
{
    return model(std::move(value), false);
}

} // namespace sdbusplus::xyz::openbmc_project::Software::server
