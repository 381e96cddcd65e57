/*
 * Turns temperature configurations into sensors and polls each one through an injected I2C
 * transfer. The first pass and each configuration change lead to createSensors, whose lookup hands
 * a tree to onSensorConfig; the walk there passes single interfaces to createFromInterface. That
 * method parses the properties, builds and installs the sensor and takes its first reading. From
 * then on the sensor keeps itself going, as each reading schedules the next. The map of sensors,
 * keyed by configured name, is the state that successive passes share.
 */
#include "sundryheatprobe.hpp"

#include "boardroot/boardroot.hpp"
#include "lineout/lineout.hpp"
#include "sensorutil/sensorutil.hpp"
#include "threshold/config_value.hpp"
#include "threshold/creation_pass.hpp"
#include "threshold/poll.hpp"
#include "threshold/power_state.hpp"
#include "threshold/sensor_install.hpp"
#include "threshold/thresholds.hpp"

#include <array>
#include <chrono>
#include <stdexcept>

namespace bmc::sundryheat {

namespace {

using threshold::ThresholdEntry;

// Counted from the end of a reading, since readTemperature schedules the next one as its last
// step.
constexpr auto pollPeriod = std::chrono::seconds(5);

} // namespace

ConfigRead sundryHeatProbeConfigOf(const threshold::SensorConfigProperties& properties)
{
    ConfigRead out;
    SundryHeatProbeConfig config;
    // An absent property counts as success: the field keeps its default and no line is printed. A
    // refused one fills in why and ends the parse, for example "Mux_Channel: Value 5 is outside
    // 0..3".
    auto number = [&](const char* key, uint8_t max, uint8_t& field) {
        const auto it = properties.find(key);
        if (it == properties.end()) {
            return true;
        }
        try {
            // The limit is applied to the full value before it is narrowed; a plain cast would
            // turn Bus 300 into 44 and address another bus.
            field = threshold::ConfigValueToUnsignedOf<uint8_t>(it->second, max);
        } catch (const std::invalid_argument& e) {
            out.why = std::string(key) + ": " + e.what();
            return false;
        }
        // to_string takes the byte as an int, so the output is decimal: address 0x48 is printed as
        // 72.
        out.printed += std::string("Property: ") + key + " Value: " + std::to_string(field) + "\n";
        return true;
    };
    auto text = [&](const char* key, std::string& field) {
        const auto it = properties.find(key);
        if (it == properties.end()) {
            return true;
        }
        try {
            field = threshold::ConfigValueToString(it->second);
        } catch (const std::invalid_argument& e) {
            out.why = std::string(key) + ": " + e.what();
            return false;
        }
        out.printed += std::string("Property: ") + key + " Value: " + field + "\n";
        return true;
    };
    // The || chain stops at the first failure, so its order decides which lines are printed and
    // which reason is given. Name comes last, so out.name stays empty when an earlier property is
    // refused.
    if (!number("Bus", 0xFF, config.bus) || !number("Address", 0x7F, config.address) ||
        !text("GPIO_Pin1", config.gpioPin1) || !text("GPIO_Pin2", config.gpioPin2) ||
        !number("Mux_Channel", 3, config.muxChannel) || !text("Name", config.name)) {
        return out;
    }
    // Copied before the checks and before config is moved from, so the caller can compare the name
    // even when there is no record.
    out.name = config.name;
    if (!properties.contains("Name")) {
        out.why = "Name is missing";
    } else if (!threshold::validPathElement(config.name)) {
        out.why = "Name \"" + config.name + "\" is not a valid object path element";
    } else {
        out.config = std::move(config);
    }
    return out;
}

SundryHeatProbe::SundryHeatProbe(std::shared_ptr<dbus::Connection> conn,
                                 const SundryHeatProbeConfig& config, const std::string& configPath,
                                 const std::string& configInterface,
                                 std::vector<ThresholdEntry>&& thresholds, MuxTransfer transfer)
    : Sensor(sensorutil::underscoreSpaces(config.name), configPath, configInterface,
             std::move(thresholds), std::move(conn), maxReading, minReading,
             threshold::ReadGate::hostOn),
      bus(config.bus), address(config.address), gpioPin1(config.gpioPin1),
      gpioPin2(config.gpioPin2), muxChannel(config.muxChannel), transfer_(std::move(transfer))
{}

// The transfer wants the 8-bit address form, so 0x48 is sent as 0x90; the 0x7F limit keeps the
// shift within a byte. The channel's low bit drives pin 1 and its high bit pin 2: channel 2 gives
// levels 0 and 1. An empty transfer function counts as a failed read.
void SundryHeatProbe::readTemperature()
{
    const uint8_t reg = 0;
    std::array<uint8_t, 2> buffer{};
    const int rc = transfer_
                       ? transfer_(bus, static_cast<uint8_t>(address << 1), 1, &reg,
                                   static_cast<uint32_t>(buffer.size()), buffer.data(),
                                   gpioPin1.c_str(), static_cast<uint8_t>(muxChannel & 1),
                                   gpioPin2.c_str(), static_cast<uint8_t>((muxChannel >> 1) & 1))
                       : -1;
    if (rc != 0) {
        // The cleared buffer would read as 0 degrees: no reading instead.
        publishReadFailure();
    } else {
        // The first byte is the whole degrees and the second is dropped, so {0x1E, 0x80} gives 30.
        publishReading(static_cast<double>(buffer[0]));
    }

    // Reached after a failure too; otherwise one failed transfer would end the polling for good.
    schedulePoll(pollPeriod, &SundryHeatProbe::readTemperature);
}

SundryHeatProbeDaemon::SundryHeatProbeDaemon(boost::asio::io_context& io,
                                             const std::shared_ptr<dbus::Connection>& conn,
                                             MuxTransfer transfer)
    : frame_(io, conn), transfer_(std::move(transfer))
{}

SundryHeatProbeDaemon::~SundryHeatProbeDaemon()
{
    // Drops the map's sensors while frame_ is still whole.
    sundryHeatProbes.clear();
}

void SundryHeatProbeDaemon::start()
{
    frame_.start(serviceName, [this] { createSensors(); });
    frame_.watchConfiguration({ocpInterface, inletInterface}, [this] { createSensors(); });
}

void SundryHeatProbeDaemon::createSensors()
{
    bmc::out() << "createSensors" << std::endl;
    frame_.startLookup({ocpInterface, inletInterface},
                       [this](const threshold::SensorConfigTree& tree) { onSensorConfig(tree); });
}

void SundryHeatProbeDaemon::onSensorConfig(const threshold::SensorConfigTree& tree)
{
    threshold::walkConfiguration(
        tree, {{ocpInterface, inletInterface}, true, threshold::CreationWalk::Skip::interface},
        [this](const std::string& path, const std::string& interface,
               const threshold::SensorConfigInterfaces& interfaces) {
            createFromInterface(path, interface, interfaces);
            // The walk gets the same answer whether a sensor was made, skipped or refused.
            return true;
        });
}

void SundryHeatProbeDaemon::createFromInterface(const std::string& path,
                                                const std::string& interface,
                                                const threshold::SensorConfigInterfaces& interfaces)
{
    const auto read = sundryHeatProbeConfigOf(interfaces.at(interface));
    bmc::out() << read.printed << std::flush;
    // Tested before the record, so a skipped name leaves its property lines but no error message.
    if (read.name == skippedName) {
        return;
    }
    if (!read.config) {
        bmc::err() << "Skipped configuration " << path << " " << interface << ": " << read.why
                   << "\n";
        return;
    }
    const auto& config = *read.config;

    // Takes all interfaces of the object, not just this one, so two sensors made from one object
    // both get every threshold.
    auto thresholds = threshold::thresholdsOfConfig(interfaces);
    auto& conn = frame_.connection();
    auto sensor = std::make_shared<SundryHeatProbe>(conn, config, path, interface,
                                                    std::move(thresholds), transfer_);
    // The casts are needed because a uint8_t would be written as a character: 72 would come out as
    // H.
    bmc::out() << config.name << " " << static_cast<unsigned>(config.bus) << " "
               << static_cast<unsigned>(config.address) << " is created " << std::endl;
    if (!threshold::installSensor(frame_, sundryHeatProbes, config.name, sensor,
                                  sensorPathPrefix + config.name, unitDegreesC)) {
        return;
    }
    threshold::setupPowerMatch(conn);
    // Starts the polling cycle, which nothing else does. A sensor that was not installed returns
    // above and is never polled.
    sensor->readTemperature();
}

} // namespace bmc::sundryheat
