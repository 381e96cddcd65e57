#include "threshold/sensor_install.hpp"

#include "lineout/lineout.hpp"

#include <algorithm>
#include <systemd/sd-bus.h>

namespace bmc::threshold {

namespace {

bool hasLevel(const Sensor& sensor, ThresholdLevel level)
{
    return std::any_of(sensor.thresholds.begin(), sensor.thresholds.end(),
                       [level](const ThresholdEntry& t) { return t.level == level; });
}

} // namespace

bool validPathElement(std::string_view element)
{
    return !element.empty() && std::all_of(element.begin(), element.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

bool sdbusObjectPathValid(const std::string& path)
{
    return sd_bus_object_path_is_valid(path.c_str()) > 0;
}

void addSensorInterfaces(Sensor& sensor, dbus::ObjectServer& server, const std::string& objectPath,
                         const std::shared_ptr<dbus::Connection>& conn, const std::string& unit)
{
    sensor.sensorInterface = server.addInterface(objectPath, valueInterfaceName);
    if (hasLevel(sensor, ThresholdLevel::warning)) {
        sensor.warningInterface = server.addInterface(objectPath, warningInterfaceName);
    }
    if (hasLevel(sensor, ThresholdLevel::critical)) {
        sensor.criticalInterface = server.addInterface(objectPath, criticalInterfaceName);
    }
    sensor.associationInterface = server.addInterface(objectPath, associationInterfaceName);
    bmc::out() << "set initial props" << std::endl;
    sensor.setInitialProperties(conn, unit, "");
}

} // namespace bmc::threshold
