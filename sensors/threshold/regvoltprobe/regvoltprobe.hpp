#pragma once

// The output voltages of the CPU core and memory regulators: one threshold
// sensor per regulator of a present CPU, read every 500 ms from the
// regulator's record in shared-memory segment 2 (kept there by another
// service of the platform), and created from the configuration manager's
// RegVoltProbes objects (up to twelve regulators each, in sub-interfaces
// .RegVoltProbe0 to .RegVoltProbe11).

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"
#include "dbus/property_reader.hpp"
#include "threshold/daemon_frame.hpp"
#include "threshold/sensor.hpp"
#include "threshold/sensor_config.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/container/flat_map.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bmc::regvolt {

inline constexpr const char* serviceName = "xyz.openbmc_project.RegVoltProbe";
inline constexpr const char* configInterface = "xyz.openbmc_project.Configuration.RegVoltProbes";
inline constexpr const char* sensorPathPrefix = "/xyz/openbmc_project/sensors/voltage/";
inline constexpr const char* unitVolts = "xyz.openbmc_project.Sensor.Value.Unit.Volts";
inline constexpr unsigned maxRegulators = 12;
inline constexpr unsigned cpuCount = 4;

// Segment 2: a 28-byte record per regulator, its output voltage a float in
// the record's first 4 bytes.
inline constexpr int vrSegment = 2;
inline constexpr int vrRecordSize = 28;
inline constexpr uint8_t coreType = 5; // CPU core regulators, records 0 to 11
inline constexpr int coreRecords = 1517;
inline constexpr unsigned coreCount = 12;
inline constexpr uint8_t memoryType = 3; // memory regulators, records 0 to 7
inline constexpr int memoryRecords = 1853;
inline constexpr unsigned memoryCount = 8;

// BMC_ReadPin of the pin access library.
using PinRead = std::function<int(const char* pin)>;
// The segment read of the platform library: (segment, buffer, offset,
// length) -> 0 when read.
using SegmentRead = std::function<int(int segment, void* buffer, int offset, int length)>;

// 1 for a CPU whose presence pin read above 0 at start-up, else 0; by CPU
// number 1 to 4 (entry 0 is not used).
using CpuPresence = std::array<uint8_t, cpuCount + 1>;

// Reads the presence pins of CPU 1 to 4. A pin that cannot be read counts
// as an absent CPU and is reported on standard error.
CpuPresence readCpuPresence(const PinRead& readPin);

// One regulator as its configuration sub-interface describes it.
struct RegVoltProbeConfig
{
    std::string name;
    uint8_t vrType = 0;   // coreType or memoryType
    uint8_t shmIndex = 0; // its record among its type's
    unsigned cpu = 0;     // 1 to 4
};

// The name of sub-interface `index`: the configuration interface,
// ".RegVoltProbe" and the index in decimal.
std::string subInterface(unsigned index);

// The regulator of a GetAll reply of its sub-interface. Every property must
// be there with its type: Name a text that is a valid object path element,
// Type 3 or 5, shmIndex a record of that type, CPU 1..4. Nothing, and
// `why`, when one is not.
std::optional<RegVoltProbeConfig> regVoltProbeConfigOf(const dbus::PropertyMap& reply,
                                                       std::string& why);

// The property lines of a regulator's reply as the pass prints them, for
// each property present with its type.
std::string describeRegVoltProbe(const dbus::PropertyMap& reply);

// Where a regulator's voltage is in segment 2.
int recordOffset(uint8_t vrType, uint8_t shmIndex);

class RegVoltProbe : public threshold::Sensor, public std::enable_shared_from_this<RegVoltProbe>
{
public:
    static constexpr double maxReading = 3.0;
    static constexpr double minReading = 0.0;

    RegVoltProbe(std::shared_ptr<dbus::Connection> conn, const RegVoltProbeConfig& config,
                 const std::string& configPath, std::vector<threshold::ThresholdEntry>&& thresholds,
                 SegmentRead read);
    // One reading, then the next one is due in 500 ms.
    void readVoltage();

    uint8_t vrType;
    uint8_t shmIndex;

private:
    SegmentRead read_;
};

class RegVoltProbeDaemon
{
public:
    RegVoltProbeDaemon(boost::asio::io_context& io, const std::shared_ptr<dbus::Connection>& conn,
                       PinRead readPin, SegmentRead read);
    ~RegVoltProbeDaemon();
    RegVoltProbeDaemon(const RegVoltProbeDaemon&) = delete;
    RegVoltProbeDaemon& operator=(const RegVoltProbeDaemon&) = delete;

    // Requests the name, reads the CPU presence pins, posts the first
    // creation pass and installs the configuration match.
    void start();

    void createSensors();
    void onSensorConfig(const threshold::SensorConfigTree& tree);

    // The GetAll reply of sub-interface `index` of the object at `path`, or
    // nothing (and "VR Sensor is not configured") when it cannot be read.
    std::optional<dbus::PropertyMap> readRegVoltProbeConfig(const std::string& path,
                                                            unsigned index);

    using SensorMap = boost::container::flat_map<std::string, std::shared_ptr<RegVoltProbe>>;
    const SensorMap& sensors() const { return regVoltProbes; }
    const CpuPresence& presence() const { return cpuPresence; }

private:
    void createFromObject(const std::string& path, const threshold::SensorConfigInterfaces& ifaces);
    void createRegulator(const std::string& path, const RegVoltProbeConfig& config,
                         const std::vector<threshold::ThresholdEntry>& thresholds);

    threshold::DaemonFrame frame_;
    PinRead readPin_;
    SegmentRead read_;
    CpuPresence cpuPresence{};
    // Declared last: the sensors go before the object server and frame.
    SensorMap regVoltProbes;
};

} // namespace bmc::regvolt
