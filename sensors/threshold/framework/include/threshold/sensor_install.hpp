#pragma once

// The end of every creation pass: a sensor built from a configuration record
// that has passed its checks is put on the bus in place of the sensor of the
// same name, if there is one. Everything that can be refused is refused
// before the old sensor goes, so a bad edit of the configuration leaves the
// working sensor in place.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"
#include "threshold/sensor.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bmc::threshold {

// Whether `element` can stand as the last element of a D-Bus object path:
// one or more ASCII letters, digits or "_".
bool validPathElement(std::string_view element);

// Whether sd-bus takes `path` as an object path.
bool sdbusObjectPathValid(const std::string& path);

// Adds the sensor's interfaces at `objectPath` (Value; Warning and
// Critical for the levels its thresholds have; Associations), writes "set
// initial props" and sets its initial properties with `unit`.
void addSensorInterfaces(Sensor& sensor, dbus::ObjectServer& server, const std::string& objectPath,
                         const std::shared_ptr<dbus::Connection>& conn, const std::string& unit);

// Puts `fresh` under `key` in `sensors`. `objectPath` is checked first: an
// invalid one throws std::invalid_argument and changes nothing. Then the
// sensor under `key` is released (its destructor takes its interfaces off
// the bus, so the new one can take the same path) and `fresh` is added as
// addSensorInterfaces() says. Should that fail, the entry is left empty of
// both and the error goes to the caller.
template <typename Map, typename S>
void replaceSensor(Map& sensors, const std::string& key, const std::shared_ptr<S>& fresh,
                   dbus::ObjectServer& server, const std::string& objectPath,
                   const std::shared_ptr<dbus::Connection>& conn, const std::string& unit)
{
    if (!sdbusObjectPathValid(objectPath)) {
        throw std::invalid_argument(objectPath + " is not a valid object path");
    }
    auto it = sensors.find(key);
    if (it != sensors.end()) {
        it->second.reset();
    } else {
        it = sensors.emplace(key, nullptr).first;
    }
    try {
        addSensorInterfaces(*fresh, server, objectPath, conn, unit);
    } catch (...) {
        sensors.erase(key);
        throw;
    }
    sensors.find(key)->second = fresh;
}

} // namespace bmc::threshold
