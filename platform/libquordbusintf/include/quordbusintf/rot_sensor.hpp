#pragma once

// The root-of-trust sensor interface: one signal that tells the pushing
// services the sensor is there.

#include "dbus/connection.hpp"
#include "dbus/interface.hpp"

#include <memory>
#include <string>

namespace sdbusplus::xyz::openbmc_project::RoT::server {

class sensor
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.RoT.sensor";

    sensor(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path);
    virtual ~sensor();
    sensor(const sensor&) = delete;
    sensor& operator=(const sensor&) = delete;

    // Sends SensorInitializedSignal from the object's path.
    void sensorInitializedSignal();

private:
    std::shared_ptr<bmc::dbus::Interface> iface_;
};

} // namespace sdbusplus::xyz::openbmc_project::RoT::server
