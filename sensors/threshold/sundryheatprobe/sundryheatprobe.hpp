#pragma once

// The inlet and OCP temperatures: threshold sensors on temperature devices
// behind an I2C multiplexer whose channel two GPIO signals select, read
// every 5 s and created from the configuration manager's InletTemp and
// OCPTemp objects.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"
#include "threshold/daemon_frame.hpp"
#include "threshold/sensor.hpp"
#include "threshold/sensor_config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/container/flat_map.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bmc::sundryheat {

inline constexpr const char* serviceName = "xyz.openbmc_project.SundryHeatProbe";
inline constexpr const char* ocpInterface = "xyz.openbmc_project.Configuration.OCPTemp";
inline constexpr const char* inletInterface = "xyz.openbmc_project.Configuration.InletTemp";
inline constexpr const char* sensorPathPrefix = "/xyz/openbmc_project/sensors/temperature/";
inline constexpr const char* unitDegreesC = "xyz.openbmc_project.Sensor.Value.Unit.DegreesC";
// A configuration of this Name is not made a sensor.
inline constexpr const char* skippedName = "OCP_Temp";

// BMC_I2C_ReadWrite_RS_GPIOMux of the I2C library: 0 when the transfer
// went through.
using MuxTransfer = std::function<int(
    uint8_t bus, uint8_t address, uint32_t writeCount, const uint8_t* write, uint32_t readCount,
    uint8_t* read, const char* pin1, uint8_t level1, const char* pin2, uint8_t level2)>;

// One sensor as its configuration interface describes it; absent
// properties take these defaults.
struct SundryHeatProbeConfig
{
    uint8_t bus = 0;
    uint8_t address = 0; // 7-bit
    std::string gpioPin1;
    std::string gpioPin2;
    uint8_t muxChannel = 0; // 0 to 3
    std::string name;
};

// What the pass makes of one configuration interface.
struct ConfigRead
{
    // The record, when every property present converts and fits.
    std::optional<SundryHeatProbeConfig> config;
    // The Name as configured (empty when absent or not convertible).
    std::string name;
    // The "Property: ... Value: ..." lines of the properties read.
    std::string printed;
    // Why there is no record.
    std::string why;
};

// Reads Bus (0..255), Address (0..0x7F), GPIO_Pin1, GPIO_Pin2, Mux_Channel
// (0..3) and Name (a valid object path element) in that order. A number of
// another type, or out of its range, and a Name that is absent, empty or no
// path element, give no record and say why; the properties before it are
// printed.
ConfigRead sundryHeatProbeConfigOf(const threshold::SensorConfigProperties& properties);

class SundryHeatProbe : public threshold::Sensor,
                        public std::enable_shared_from_this<SundryHeatProbe>
{
public:
    static constexpr double maxReading = 100.0;
    static constexpr double minReading = 0.0;

    SundryHeatProbe(std::shared_ptr<dbus::Connection> conn, const SundryHeatProbeConfig& config,
                    const std::string& configPath, const std::string& configInterface,
                    std::vector<threshold::ThresholdEntry>&& thresholds, MuxTransfer transfer);
    // One reading, then the next one is due in 5 s.
    void readTemperature();

    uint8_t bus;
    uint8_t address;
    std::string gpioPin1;
    std::string gpioPin2;
    uint8_t muxChannel;

private:
    MuxTransfer transfer_;
};

class SundryHeatProbeDaemon
{
public:
    SundryHeatProbeDaemon(boost::asio::io_context& io,
                          const std::shared_ptr<dbus::Connection>& conn, MuxTransfer transfer);
    ~SundryHeatProbeDaemon();
    SundryHeatProbeDaemon(const SundryHeatProbeDaemon&) = delete;
    SundryHeatProbeDaemon& operator=(const SundryHeatProbeDaemon&) = delete;

    // Requests the name, posts the first creation pass and installs the two
    // configuration matches.
    void start();

    void createSensors();
    void onSensorConfig(const threshold::SensorConfigTree& tree);

    using SensorMap = boost::container::flat_map<std::string, std::shared_ptr<SundryHeatProbe>>;
    const SensorMap& sensors() const { return sundryHeatProbes; }

private:
    void createFromInterface(const std::string& path, const std::string& interface,
                             const threshold::SensorConfigInterfaces& interfaces);

    threshold::DaemonFrame frame_;
    MuxTransfer transfer_;
    // Declared last: the sensors go before the object server and frame.
    SensorMap sundryHeatProbes;
};

} // namespace bmc::sundryheat
