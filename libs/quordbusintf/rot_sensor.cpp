/*
 * Serves an interface with one signal that carries no arguments, and builds the match rule by
 * which listeners receive it. The signal is registered before the interface is initialized, and
 * its name must be the same in the rule, the registration and the emission.
 */
#include "quordbusintf/rot_sensor.hpp"

#include <stdexcept>

namespace sdbusplus::xyz::openbmc_project::RoT {

std::string sensorInitializedMatch()
{
    // In a match rule, path_namespace accepts the given path itself and the paths below it.
    return std::string("type='signal',sender='") + sensorService + "',interface='" +
           server::sensor::interface + "',member='SensorInitializedSignal',path_namespace='" +
           sensorObjectPath + "'";
}

} // namespace sdbusplus::xyz::openbmc_project::RoT

namespace sdbusplus::xyz::openbmc_project::RoT::server {

sensor::sensor(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface))
{
    iface_->registerSignal<>("SensorInitializedSignal");
    if (!iface_->initialize()) {
        throw std::runtime_error(std::string("Cannot serve ") + interface + " at " + path);
    }
}

sensor::~sensor() = default;

void sensor::sensorInitializedSignal()
{
    iface_->emitSignal("SensorInitializedSignal");
}

} // namespace sdbusplus::xyz::openbmc_project::RoT::server
