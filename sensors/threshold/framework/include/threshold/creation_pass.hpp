#pragma once

// A threshold daemon's creation pass: the walk over the objects a
// configuration lookup found, the numbered sub-interfaces of one object, and
// the installation of each sensor made from them.

#include "dbus/property_reader.hpp"
#include "lineout/lineout.hpp"
#include "threshold/daemon_frame.hpp"
#include "threshold/sensor_config.hpp"
#include "threshold/sensor_install.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bmc::threshold {

// How a pass walks the objects of a lookup.
struct CreationWalk
{
    // What a configuration refused with std::invalid_argument skips.
    enum class Skip
    {
        object,   // the rest of its object: "Skipped configuration <path>: <why>"
        interface // that interface alone: "Skipped configuration <path> <interface>: <why>"
    };

    // The configuration interfaces the daemon makes sensors of.
    std::vector<std::string> interfaces;
    // Whether "Path: <path>" is printed for every object and "Interface:
    // <name>" before each interface of `interfaces` is created.
    bool verbose = true;
    Skip skip = Skip::object;
};

// Creates the sensors of one configuration interface of the object at
// `path`, given all of the object's interfaces; false ends the pass.
using CreateFromInterface =
    std::function<bool(const std::string& path, const std::string& interface,
                       const SensorConfigInterfaces& interfaces)>;

// Walks the objects of `tree` in order and, within each, its interfaces:
// one that is not among `walk.interfaces` is printed on a line of its own,
// one that is goes to `create`.
void walkConfiguration(const SensorConfigTree& tree, const CreationWalk& walk,
                       const CreateFromInterface& create);

// Walks sub-interfaces 0 to `count` - 1 of the configuration object at
// `path` in turn, up to the first whose reply `read(index)` cannot give.
// `parse(reply, why)` makes the record of a reply; one it refuses is skipped
// with "<path> <name(index)> skipped: <why>". Each record goes to `use`;
// false from it ends the walk, and then the result is false.
template <typename Read, typename Parse, typename Name, typename Use>
bool forEachSubInterface(const std::string& path, unsigned count, Read read, Parse parse, Name name,
                         Use use)
{
    for (unsigned index = 0; index < count; ++index) {
        const std::optional<dbus::PropertyMap> reply = read(index);
        if (!reply) {
            break;
        }
        std::string why;
        const auto config = parse(*reply, why);
        if (!config) {
            bmc::err() << path << " " << name(index) << " skipped: " << why << "\n";
            continue;
        }
        if (!use(*config)) {
            return false;
        }
    }
    return true;
}

// Puts `sensor` on the frame's bus at `objectPath` under `name` in place of
// the sensor of that name, as replaceSensor() does. A sensor that cannot be
// put there is reported as "<name> not created: <why>" and the result is
// false; `sensors` is then as replaceSensor() leaves it.
template <typename Map, typename S>
bool installSensor(DaemonFrame& frame, Map& sensors, const std::string& name,
                   const std::shared_ptr<S>& sensor, const std::string& objectPath,
                   const std::string& unit)
{
    try {
        replaceSensor(sensors, name, sensor, frame.objectServer(), objectPath, frame.connection(),
                      unit);
    } catch (const std::exception& e) {
        bmc::err() << name << " not created: " << e.what() << "\n";
        return false;
    }
    return true;
}

} // namespace bmc::threshold
