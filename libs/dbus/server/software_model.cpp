#include "dbus/server/software_model.hpp"

#include <stdexcept>
#include <utility>

namespace sdbusplus::xyz::openbmc_project::Software::server {

Model::Model(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path, std::string model)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface))
{
    iface_->registerProperty("Model", std::move(model));
    if (!iface_->initialize()) {
        throw std::runtime_error(std::string("Cannot serve ") + interface + " at " + path);
    }
}

Model::~Model() = default;

std::string Model::model() const
{
    return iface_->getProperty<std::string>("Model").value_or(std::string());
}

std::string Model::model(std::string value, bool skipSignal)
{
    if (skipSignal) {
        iface_->setPropertyQuietly("Model", value);
    } else {
        iface_->setProperty("Model", value);
    }
    return value;
}

std::string Model::model(std::string value)
{
    return model(std::move(value), false);
}

} // namespace sdbusplus::xyz::openbmc_project::Software::server
