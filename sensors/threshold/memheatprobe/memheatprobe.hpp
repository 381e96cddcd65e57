#pragma once

// The DIMM temperature daemon's core: two threshold sensors, DIMM_Max_CPU1
// and DIMM_Max_CPU2, read every 500 ms from shared-memory segment 14 and
// created from the configuration manager's DIMMSensors objects.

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
#include <string>
#include <vector>

namespace bmc::memheat {

inline constexpr const char* serviceName = "xyz.openbmc_project.MemHeatProbe";
inline constexpr const char* dimmConfigInterface = "xyz.openbmc_project.Configuration.DIMMSensors";
inline constexpr const char* sensorPathPrefix = "/xyz/openbmc_project/sensors/temperature/";
inline constexpr const char* unitDegreesC = "xyz.openbmc_project.Sensor.Value.Unit.DegreesC";
inline constexpr const char* vokdService = "xyz.openbmc_project.vokd";
inline constexpr const char* vokdPath = "/xyz/openbmc_project/vokd/oem";
inline constexpr const char* vokdInterface = "xyz.openbmc_project.Inventory.Item.Oem";

inline constexpr int dimmSegment = 14;
inline constexpr int dimmSlotOffset = 664; // 2 bytes per CPU, temperature in the second

// The segment read of the platform library: (segment, buffer, offset,
// length) -> 0 in the low 8 bits when read.
using SegmentRead = std::function<int(int segment, void* buffer, int offset, int length)>;

class MemHeatProbe : public threshold::Sensor, public std::enable_shared_from_this<MemHeatProbe>
{
public:
    static constexpr double maxReading = 127.0;
    static constexpr double minReading = 0.0;

    MemHeatProbe(std::shared_ptr<dbus::Connection> conn, const std::string& name,
                 const std::string& configPath, std::vector<threshold::ThresholdEntry>&& thresholds,
                 uint8_t dimmIndex, SegmentRead read);
    // One reading, then the next one is due in 500 ms.
    void readTemperature();

    uint8_t dimmIndex;

private:
    SegmentRead read_;
};

class MemHeatProbeDaemon
{
public:
    MemHeatProbeDaemon(boost::asio::io_context& io, const std::shared_ptr<dbus::Connection>& conn,
                       SegmentRead read);
    ~MemHeatProbeDaemon();
    MemHeatProbeDaemon(const MemHeatProbeDaemon&) = delete;
    MemHeatProbeDaemon& operator=(const MemHeatProbeDaemon&) = delete;

    // Requests the name, posts the first creation pass and installs the
    // configuration and vokd matches.
    void start();

    // A creation pass: logs the DIMM presence masks, then looks the
    // configuration up and creates what is missing in onSensorConfig.
    void createSensors();
    void onSensorConfig(const threshold::SensorConfigTree& tree);

    using SensorMap = boost::container::flat_map<std::string, std::shared_ptr<MemHeatProbe>>;
    const SensorMap& sensors() const { return memHeatProbes; }

private:
    void readPresenceMasks();
    // The two sensors of the configuration interface `properties` of the
    // object at `path` (whose interfaces are `ifaces`), those not there yet.
    void createFromObject(const std::string& path,
                          const threshold::SensorConfigProperties& properties,
                          const threshold::SensorConfigInterfaces& ifaces);

    threshold::DaemonFrame frame_;
    SegmentRead read_;
    // Declared last: the sensors go before the object server and frame.
    SensorMap memHeatProbes;
};

} // namespace bmc::memheat
