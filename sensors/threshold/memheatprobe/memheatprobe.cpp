/*
 * Publishes one temperature for each of two CPUs, read from a shared-memory segment, as threshold
 * sensors on D-Bus. A creation pass runs at start, after a configuration change and after a
 * property change of the vokd service; it logs the presence masks, looks up the configuration and
 * creates the sensors that do not exist yet. Each installed sensor takes its first reading at once
 * and then schedules its own next one. Passes may repeat freely, since the map of sensors by name
 * decides what is still to be created.
 */
#include "memheatprobe.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "dbus/variant.hpp"
#include "lineout/lineout.hpp"
#include "threshold/config_value.hpp"
#include "threshold/creation_pass.hpp"
#include "threshold/poll.hpp"
#include "threshold/thresholds.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <stdexcept>

namespace bmc::memheat {

namespace {

using threshold::ThresholdEntry;

constexpr auto pollPeriod = std::chrono::milliseconds(500);

} // namespace

// dimmIndex counts from 0 and selects the slot in the segment. The range goes to the base class
// and does not clamp readings: readTemperature publishes the byte as it is, up to 255.
MemHeatProbe::MemHeatProbe(std::shared_ptr<dbus::Connection> conn, const std::string& name,
                           const std::string& configPath, std::vector<ThresholdEntry>&& thresholds,
                           uint8_t dimmIndex, SegmentRead read)
    : Sensor(name, configPath, dimmConfigInterface, std::move(thresholds), std::move(conn),
             maxReading, minReading, threshold::ReadGate::hostOn),
      dimmIndex(dimmIndex), read_(std::move(read))
{}

void MemHeatProbe::readTemperature()
{
    std::array<uint8_t, 2> slot{};
    // Each CPU has two bytes from offset 664 on, so index 0 reads 664 and 665, and index 1 reads
    // 666 and 667. A missing read function counts as a failed read.
    const int rc = read_ ? read_(dimmSegment, slot.data(), dimmSlotOffset + 2 * dimmIndex,
                                 static_cast<int>(slot.size()))
                         : -1;
    // Only the low 8 bits tell success. A result of -1 gives 255 and is a failure, while 0x100
    // gives 0 and counts as read.
    if ((rc & 0xff) != 0) {
        // A cleared buffer would read as 0 degrees: publish no reading instead.
        publishReadFailure();
    } else {
        publishReading(static_cast<double>(slot[1]));
    }

    // Reached after a failure too, so a sensor recovers by itself once the segment can be read
    // again.
    schedulePoll(pollPeriod, &MemHeatProbe::readTemperature);
}

MemHeatProbeDaemon::MemHeatProbeDaemon(boost::asio::io_context& io,
                                       const std::shared_ptr<dbus::Connection>& conn,
                                       SegmentRead read)
    : frame_(io, conn), read_(std::move(read))
{}

// The body runs before any member is destroyed, so the map lets go of the sensors while frame_ is
// still whole.
MemHeatProbeDaemon::~MemHeatProbeDaemon()
{
    memHeatProbes.clear();
}

void MemHeatProbeDaemon::start()
{
    frame_.start(serviceName, [this] { createSensors(); });
    frame_.watchConfiguration({dimmConfigInterface}, [this] { createSensors(); });
    // arg0namespace tests the signal's first argument, which for PropertiesChanged is the
    // interface name. Changes of unrelated interfaces on the same path therefore start no pass.
    frame_.watchSettled({std::string("type='signal',member='PropertiesChanged',path_namespace='") +
                         vokdPath + "',arg0namespace='" + vokdInterface + "',sender='" +
                         vokdService + "'"},
                        "VOKD timer is called", [this] { createSensors(); });
}

void MemHeatProbeDaemon::readPresenceMasks()
{
    std::map<std::string, sdbus::Variant> raw;
    try {
        auto reply =
            frame_.connection()->call(vokdService, vokdPath, "org.freedesktop.DBus.Properties",
                                      "GetAll", std::string(vokdInterface));
        // Decoding stays inside the try, because a reply of another shape throws the same error
        // type as a failed call.
        reply >> raw;
    } catch (const sdbus::Error& e) {
        // The masks are only logged: sensors are created without them.
        bmc::err() << "Cannot read the DIMM presence masks: " << e.what() << "\n";
        return;
    }
    const auto masks = dbus::fromVariantMap<threshold::ConfigValue>(raw);
    for (const char* name : {"DimmPresenceBitmask1", "DimmPresenceBitmask2"}) {
        auto it = masks.find(name);
        if (it == masks.end()) {
            // raw still has the entries that the conversion left out, which tells a mask of an
            // unusable type from one the service does not offer. The latter is passed over
            // silently.
            if (raw.count(name) != 0) {
                bmc::err() << name << " is not a number\n";
            }
            continue;
        }
        // The stored type must be exactly uint64_t; a mask sent as text is reported and not
        // converted.
        const auto* mask = std::get_if<uint64_t>(&it->second);
        if (mask == nullptr) {
            bmc::err() << name << " is not an unsigned 64-bit number\n";
            continue;
        }
        const bool first = std::string_view(name) == "DimmPresenceBitmask1";
        const char* label = first ? "dimmPresenceBitmask1 :: " : "dimmPresenceBitmask2 :: ";
        bmc::out() << label << *mask << std::endl;
        // A first mask of 0 is logged twice, as 0 and then as 1. Nothing but the log depends on
        // it.
        if (first && *mask == 0) {
            bmc::out() << label << 1 << std::endl;
        }
    }
}

void MemHeatProbeDaemon::createSensors()
{
    bmc::out() << "createSensors" << std::endl;
    readPresenceMasks();
    frame_.startLookup({dimmConfigInterface},
                       [this](const threshold::SensorConfigTree& tree) { onSensorConfig(tree); });
}

// An exception from createFromObject, such as a value that cannot be converted, costs only the
// object it came from: the walk logs it as skipped and goes on.
void MemHeatProbeDaemon::onSensorConfig(const threshold::SensorConfigTree& tree)
{
    threshold::walkConfiguration(tree, {{dimmConfigInterface}},
                                 [this](const std::string& path, const std::string& interface,
                                        const threshold::SensorConfigInterfaces& interfaces) {
                                     createFromObject(path, interfaces.at(interface), interfaces);
                                     return true;
                                 });
}

// MaxCount, Name and the thresholds are all converted before the loop, so an object with an
// unusable value creates no sensor at all rather than one of the two.
void MemHeatProbeDaemon::createFromObject(const std::string& path,
                                          const threshold::SensorConfigProperties& properties,
                                          const threshold::SensorConfigInterfaces& interfaces)
{
    if (auto it = properties.find("MaxCount"); it != properties.end()) {
        // The cast keeps the low 8 bits, so a configured 300 is logged as 44.
        const auto maxCount = static_cast<uint8_t>(threshold::ConfigValueToUnsigned(it->second));
        bmc::out() << "Property: " << it->first << " Value: " << static_cast<unsigned>(maxCount)
                   << std::endl;
    }
    if (auto it = properties.find("Name"); it != properties.end()) {
        // Converted before anything is printed: a Name that cannot be
        // converted leaves no unfinished line behind.
        const std::string text = threshold::ConfigValueToString(it->second);
        bmc::out() << "Property: " << it->first << " Value: " << text << std::endl;
    }

    const auto thresholds = threshold::thresholdsOfConfig(interfaces);

    for (uint8_t index = 0; index < 2; ++index) {
        const std::string name = "DIMM_Max_CPU" + std::to_string(index + 1);
        // The first object to create a name keeps it. A later object or pass changes neither its
        // path nor its thresholds.
        if (memHeatProbes.contains(name)) {
            bmc::out() << "Skipped: " << name << " is already created" << std::endl;
            continue;
        }
        // The constructor takes the vector by rvalue, and both sensors need one of their own.
        auto copy = thresholds;
        auto sensor = std::make_shared<MemHeatProbe>(frame_.connection(), name, path,
                                                     std::move(copy), index, read_);
        bmc::out() << name << " " << static_cast<unsigned>(index) << " is created " << std::endl;
        // Polling starts only for a sensor that was installed.
        if (threshold::installSensor(frame_, memHeatProbes, name, sensor,
                                     sensorPathPrefix + sensor->name, unitDegreesC)) {
            sensor->readTemperature();
        }
    }
}

} // namespace bmc::memheat
