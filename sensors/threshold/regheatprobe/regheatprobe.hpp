#pragma once

// The voltage regulators' temperatures: one threshold sensor per regulator
// of a present CPU, read every 5 s over I2C from the register that the
// register table gives for the regulator's model and type, and created from
// the configuration manager's RegHeatProbes objects (up to eight regulators
// each, in sub-interfaces .RegHeatProbe0 to .RegHeatProbe7).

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
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace bmc::regheat {

inline constexpr const char* serviceName = "xyz.openbmc_project.RegHeatProbe";
inline constexpr const char* configInterface = "xyz.openbmc_project.Configuration.RegHeatProbes";
inline constexpr const char* sensorPathPrefix = "/xyz/openbmc_project/sensors/temperature/";
inline constexpr const char* unitDegreesC = "xyz.openbmc_project.Sensor.Value.Unit.DegreesC";
inline constexpr const char* registerTableFile =
    "/usr/share/sensors/configurations/RegHeatProbe.json";
inline constexpr unsigned maxRegulators = 8;
inline constexpr unsigned cpuCount = 4;

// BMC_ReadPin of the pin access library.
using PinRead = std::function<int(const char* pin)>;
// BMC_I2C_ReadWrite of the I2C library: 0 when the transfer went through.
using I2cTransfer = std::function<int(uint8_t bus, uint8_t address, uint32_t writeCount,
                                      const uint8_t* write, uint32_t readCount, uint8_t* read)>;

// What the presence pin of each CPU read at start-up, by CPU number 1 to 4
// (entry 0 is not used); 0 means absent.
using CpuPresence = std::array<uint8_t, cpuCount + 1>;

// Reads the presence pins of CPU 1 to 4 in turn. At the first that cannot
// be read it writes "CPLD CPU<n> pin read failied" to standard error and
// throws threshold::StartupFailure; the later pins are not read.
CpuPresence readCpuPresence(const PinRead& readPin);

// One regulator as its configuration sub-interface describes it.
struct RegHeatProbeConfig
{
    std::string name;
    std::string model;
    std::string vrType;
    uint8_t bus = 0;
    uint8_t address = 0; // 7-bit
    unsigned cpu = 0;    // 1 to 4
};

// The name of sub-interface `index`: the configuration interface,
// ".RegHeatProbe" and the index.
std::string subInterface(unsigned index);

// The regulator of a GetAll reply of its sub-interface. Every property must
// be there with its type: Name, Model and VRType texts (the Name a valid
// object path element), Bus 0..255, Address 0..0x7F, CPU 1..4. Nothing, and
// `why`, when one is not.
std::optional<RegHeatProbeConfig> regHeatProbeConfigOf(const dbus::PropertyMap& reply,
                                                       std::string& why);

// What the register table says of one regulator.
struct RegisterLookup
{
    enum class Result
    {
        found,
        noRow,       // no row has its Model and VRType
        badRegister, // the matching row's Register does not fit 8 bits
        badTable     // the table is not as it must be (see lookupRegister)
    };
    Result result = Result::noRow;
    uint8_t tempRegister = 0;
    std::string why;
};

// Walks the rows of member "regheatprobe" of `table` (an array in order,
// or an object's values in key order) up to the first whose "Model" and
// "VRType" equal the given ones, and reads its "Register" as hexadecimal.
// badTable when the top level is not an object, the member is neither an
// array nor an object, a row walked is not an object or lacks a text Model
// or VRType, or the matching row lacks a text Register.
RegisterLookup lookupRegister(const nlohmann::json& table, const std::string& model,
                              const std::string& vrType);

class RegHeatProbe : public threshold::Sensor, public std::enable_shared_from_this<RegHeatProbe>
{
public:
    static constexpr double maxReading = 115.0;
    static constexpr double minReading = 0.0;

    RegHeatProbe(std::shared_ptr<dbus::Connection> conn, const RegHeatProbeConfig& config,
                 const std::string& configPath, std::vector<threshold::ThresholdEntry>&& thresholds,
                 uint8_t tempRegister, I2cTransfer transfer);
    // One reading, then the next one is due in 5 s.
    void readTemperature();

    uint8_t bus;
    uint8_t address;
    uint8_t tempRegister;

private:
    I2cTransfer transfer_;
};

class RegHeatProbeDaemon
{
public:
    RegHeatProbeDaemon(boost::asio::io_context& io, const std::shared_ptr<dbus::Connection>& conn,
                       PinRead readPin, I2cTransfer transfer);
    ~RegHeatProbeDaemon();
    RegHeatProbeDaemon(const RegHeatProbeDaemon&) = delete;
    RegHeatProbeDaemon& operator=(const RegHeatProbeDaemon&) = delete;

    // Reads the CPU presence pins (a failure leaves as StartupFailure,
    // before the name is requested), requests the name, posts the first
    // creation pass and installs the configuration match.
    void start();

    void createRegHeatProbes();
    void onSensorConfig(const threshold::SensorConfigTree& tree);

    // The GetAll reply of sub-interface `index` of the object at `path`, or
    // nothing (and "VR Temp Sensor is not configured") when it cannot be
    // read.
    std::optional<dbus::PropertyMap> readRegHeatProbeConfig(const std::string& path,
                                                            unsigned index);

    using SensorMap = boost::container::flat_map<std::string, std::shared_ptr<RegHeatProbe>>;
    const SensorMap& sensors() const { return regHeatProbes; }
    const CpuPresence& presence() const { return cpuPresence; }

private:
    // The regulators of one configuration object; false when the rest of
    // the pass is to be skipped (the register table is not as it must be).
    bool createFromObject(const std::string& path, const threshold::SensorConfigInterfaces& ifaces,
                          const nlohmann::json& table);
    bool createRegulator(const std::string& path, const RegHeatProbeConfig& config,
                         const std::vector<threshold::ThresholdEntry>& thresholds,
                         const nlohmann::json& table);

    threshold::DaemonFrame frame_;
    PinRead readPin_;
    I2cTransfer transfer_;
    CpuPresence cpuPresence{};
    // Declared last: the sensors go before the object server and frame.
    SensorMap regHeatProbes;
};

} // namespace bmc::regheat
