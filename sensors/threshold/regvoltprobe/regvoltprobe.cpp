/*
 * Turns configuration objects into voltage sensors and polls them from shared memory. start
 * requests the name and reads CPU presence once; createSensors then runs for the first pass and
 * again on configuration changes, its lookup result going through onSensorConfig and
 * createFromObject to createRegulator. On the way a sub-interface's reply is printed, checked and
 * turned into a RegVoltProbeConfig, and regulators of absent CPUs are dropped. An installed sensor
 * takes its first reading at once and then keeps rescheduling itself.
 */
#include "regvoltprobe.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/variant.hpp"
#include "lineout/lineout.hpp"
#include "sensorutil/sensorutil.hpp"
#include "threshold/creation_pass.hpp"
#include "threshold/poll.hpp"
#include "threshold/sensor_install.hpp"
#include "threshold/thresholds.hpp"

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace bmc::regvolt {

namespace {

using threshold::ThresholdEntry;

constexpr auto pollPeriod = std::chrono::milliseconds(500);

} // namespace

CpuPresence readCpuPresence(const PinRead& readPin)
{
    CpuPresence presence{};
    for (unsigned cpu = 1; cpu <= cpuCount; ++cpu) {
        const std::string pin = "CPU" + std::to_string(cpu) + "_PRES_N";
        // An empty readPin yields -1, so each CPU is reported and counted absent instead of the
        // call throwing std::bad_function_call.
        const int value = readPin ? readPin(pin.c_str()) : -1;
        if (value < 0) {
            bmc::err() << pin << " cannot be read (" << value << "): the regulators of CPU " << cpu
                       << " get no sensors\n";
        }
        presence[cpu] = value > 0 ? 1 : 0;
    }
    return presence;
}

std::string subInterface(unsigned index)
{
    return std::string(configInterface) + ".RegVoltProbe" + std::to_string(index);
}

std::optional<RegVoltProbeConfig> regVoltProbeConfigOf(const dbus::PropertyMap& reply,
                                                       std::string& why)
{
    // Problems gather in the reader and the checks carry on after the first one, so `why` can name
    // several bad properties together.
    dbus::PropertyReader config(reply);
    auto name = config.required<std::string>("Name");
    auto type = config.requiredInRange("Type", 0, 0xFF);
    auto index = config.requiredInRange("shmIndex", 0, 0xFF);
    // This range is what keeps the later lookup cpuPresence[config.cpu] inside its five entries.
    auto cpu = config.requiredInRange("CPU", 1, cpuCount);
    if (name && !threshold::validPathElement(*name)) {
        config.problem("Name \"" + *name + "\" is not a valid object path element");
    }
    if (type && *type != coreType && *type != memoryType) {
        config.problem("Type " + std::to_string(*type) + " is neither " + std::to_string(coreType) +
                       " (CPU core) nor " + std::to_string(memoryType) + " (memory)");
    } else if (type && index) {
        // The index limit depends on the type: shmIndex 9 fits the 12 core records but is a
        // problem for the 8 memory records. An unknown type has no limit to compare with, so only
        // the type is reported.
        const unsigned count = *type == coreType ? coreCount : memoryCount;
        if (*index >= count) {
            config.problem("shmIndex " + std::to_string(*index) + " is beyond the " +
                           std::to_string(count) + " records of type " + std::to_string(*type));
        }
    }
    if (!config.ok()) {
        why = config.summary();
        return std::nullopt;
    }
    // Dereferencing is valid only after the ok() test above, since a missing property leaves its
    // optional empty. The casts lose nothing: Type is 3 or 5 here, shmIndex below 12 and CPU at
    // most 4.
    return RegVoltProbeConfig{*name, static_cast<uint8_t>(*type), static_cast<uint8_t>(*index),
                              static_cast<unsigned>(*cpu)};
}

std::string describeRegVoltProbe(const dbus::PropertyMap& reply)
{
    std::string out;
    if (auto name = dbus::get<std::string>(reply, "Name")) {
        out += "sensorName:" + *name + "\n";
    }
    if (auto type = dbus::get<uint64_t>(reply, "Type")) {
        out += "VRType:" + std::to_string(*type) + "\n";
    }
    if (auto index = dbus::get<uint64_t>(reply, "shmIndex")) {
        out += "shmIndex:" + std::to_string(*index) + "\n";
    }
    if (auto cpu = dbus::get<uint64_t>(reply, "CPU")) {
        out += "cpu:" + std::to_string(*cpu) + "\n";
    }
    return out;
}

// Core record 11 starts at 1517 + 28 * 11 = 1825 and ends where memory record 0 begins, at 1853.
// Any type other than coreType is taken as memory and the index is not checked, so arguments must
// come from a config that regVoltProbeConfigOf accepted.
int recordOffset(uint8_t vrType, uint8_t shmIndex)
{
    const int base = vrType == coreType ? coreRecords : memoryRecords;
    return base + vrRecordSize * shmIndex;
}

RegVoltProbe::RegVoltProbe(std::shared_ptr<dbus::Connection> conn, const RegVoltProbeConfig& config,
                           const std::string& configPath, std::vector<ThresholdEntry>&& thresholds,
                           SegmentRead read)
    : Sensor(sensorutil::underscoreSpaces(config.name), configPath, regvolt::configInterface,
             std::move(thresholds), std::move(conn), maxReading, minReading,
             threshold::ReadGate::hostOn),
      vrType(config.vrType), shmIndex(config.shmIndex), read_(std::move(read))
{}

void RegVoltProbe::readVoltage()
{
    // The record's first 4 bytes; the offsets are not 4-byte aligned.
    unsigned char bytes[sizeof(float)] = {};
    // An empty read_ takes the same failure path as a read that returns nonzero.
    const int rc =
        read_ ? read_(vrSegment, bytes, recordOffset(vrType, shmIndex), sizeof bytes) : -1;
    if (rc != 0) {
        bmc::out() << (vrType == coreType ? "Error in reading CPU VCore VR readings from SHM\n"
                                          : "Error in reading CPU Mem VR readings from SHM\n")
                   << std::flush;
        publishReadFailure();
    } else {
        float volts = 0.0F;
        // Copying the bytes avoids reading a float through a pointer of the wrong type or
        // alignment; the value is taken in the processor's own byte order.
        std::memcpy(&volts, bytes, sizeof volts);
        publishReading(static_cast<double>(volts));
    }

    // Reached after success and failure alike, so a failed read does not end the polling.
    schedulePoll(pollPeriod, &RegVoltProbe::readVoltage);
}

RegVoltProbeDaemon::RegVoltProbeDaemon(boost::asio::io_context& io,
                                       const std::shared_ptr<dbus::Connection>& conn,
                                       PinRead readPin, SegmentRead read)
    : frame_(io, conn), readPin_(std::move(readPin)), read_(std::move(read))
{}

RegVoltProbeDaemon::~RegVoltProbeDaemon()
{
    // Releases the map's hold on the sensors while frame_ and the other members are still alive.
    regVoltProbes.clear();
}

void RegVoltProbeDaemon::start()
{
    // The pass is posted with the name request and runs from the loop,
    // after the pins have been read.
    frame_.start(serviceName, [this] { createSensors(); });
    // The only place presence is set: later passes reuse this result, so a CPU whose pin changes
    // afterwards is not noticed. Before this line all entries are 0, and a pass would create
    // nothing.
    cpuPresence = readCpuPresence(readPin_);
    frame_.watchConfiguration({configInterface}, [this] { createSensors(); });
}

void RegVoltProbeDaemon::createSensors()
{
    bmc::out() << "createSensors" << std::endl;
    frame_.startLookup({configInterface},
                       [this](const threshold::SensorConfigTree& tree) { onSensorConfig(tree); });
}

std::optional<dbus::PropertyMap> RegVoltProbeDaemon::readRegVoltProbeConfig(const std::string& path,
                                                                            unsigned index)
{
    auto reply = dbus::getAllProperties(*frame_.connection(), threshold::configurationService, path,
                                        subInterface(index));
    if (!reply) {
        bmc::err() << "VR Sensor is not configured\n";
        return reply;
    }
    // Printed before the values are checked, so a regulator that is then rejected still shows its
    // properties in the output.
    bmc::out() << describeRegVoltProbe(*reply) << std::flush;
    return reply;
}

void RegVoltProbeDaemon::onSensorConfig(const threshold::SensorConfigTree& tree)
{
    threshold::walkConfiguration(tree, {{configInterface}},
                                 [this](const std::string& path, const std::string&,
                                        const threshold::SensorConfigInterfaces& interfaces) {
                                     createFromObject(path, interfaces);
                                     return true;
                                 });
}

void RegVoltProbeDaemon::createFromObject(const std::string& path,
                                          const threshold::SensorConfigInterfaces& interfaces)
{
    // The thresholds belong to the whole object and are worked out once for all its regulators.
    // The callbacks below hold them and the path by reference, so they must not be kept beyond
    // this call.
    const auto thresholds = threshold::thresholdsOfConfig(interfaces);
    threshold::forEachSubInterface(
        path, maxRegulators, [&](unsigned index) { return readRegVoltProbeConfig(path, index); },
        regVoltProbeConfigOf, subInterface,
        [&](const RegVoltProbeConfig& config) {
            createRegulator(path, config, thresholds);
            return true;
        });
}

void RegVoltProbeDaemon::createRegulator(const std::string& path, const RegVoltProbeConfig& config,
                                         const std::vector<ThresholdEntry>& thresholds)
{
    if (cpuPresence[config.cpu] == 0) {
        return;
    }
    // The constructor takes its thresholds by rvalue, while the caller's list is still needed for
    // the object's next regulators, so each sensor gets its own copy.
    auto copy = thresholds;
    auto sensor =
        std::make_shared<RegVoltProbe>(frame_.connection(), config, path, std::move(copy), read_);
    bmc::out() << config.name << "  is created " << std::endl;
    // Polling starts only once the sensor is installed; otherwise no reading is taken and the
    // local pointer is dropped on return. The message above comes before this outcome is known, so
    // it does not prove that the sensor was installed.
    if (threshold::installSensor(frame_, regVoltProbes, config.name, sensor,
                                 sensorPathPrefix + config.name, unitVolts)) {
        sensor->readVoltage();
    }
}

} // namespace bmc::regvolt
