#pragma once

// The root-of-trust sensor interface: one signal that tells the pushing
// services the sensor is there.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"

#include <memory>
#include <string>

namespace sdbusplus::xyz::openbmc_project::RoT {

// Where the one root-of-trust sensor lives: its service publishes it, and the
// pushing services set their bits of its Value there.
inline constexpr const char* sensorService = "xyz.openbmc_project.TrustProbe";
inline constexpr const char* sensorObjectPath = "/xyz/openbmc_project/sensors/trustprobes/ROT";
inline constexpr const char* sensorValueInterface = "xyz.openbmc_project.Sensor.Value";

// The match rule for the sensor's SensorInitializedSignal, from its service
// only.
std::string sensorInitializedMatch();

} // namespace sdbusplus::xyz::openbmc_project::RoT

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
