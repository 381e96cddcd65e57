#pragma once

// The root-of-trust sensor: one discrete sensor, ROT, whose bits sum up the
// platform's root-of-trust results (bit 1 the BIOS/ME check, bit 5 the CPLD
// authentication; a set bit is a failure). The services that run those
// checks push their bits with updateBitValue once they have seen
// SensorInitializedSignal. The sensor is created once, from the
// configuration manager's TrustProbes object, after its signals have
// settled for a second; it is never polled.

#include "discrete/daemon_frame.hpp"
#include "discrete/discrete_sensor.hpp"
#include "quordbusintf/object.hpp"
#include "quordbusintf/rot_sensor.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace bmc::trustprobe {

inline constexpr const char* busName = sdbusplus::xyz::openbmc_project::RoT::sensorService;
inline constexpr const char* configInterface = "xyz.openbmc_project.Configuration.TrustProbes";
inline constexpr const char* sensorName = "ROT";
inline constexpr const char* sensorPath = sdbusplus::xyz::openbmc_project::RoT::sensorObjectPath;
inline constexpr const char* boardPath =
    "/xyz/openbmc_project/inventory/system/board/Baseboard_FRU";
// The sensor type the framework starts the sensor with: Value 0.0, nothing
// asserted.
inline constexpr uint8_t sensorType = 0xD1;

// Bits of Value, as the pushing services number them.
inline constexpr uint16_t biosBit = 1;
inline constexpr uint16_t cpldBit = 5;

// How the daemon reports an exception that ended it (tag "main"); the
// daemon's exit status, never 0.
int exitReport(const std::exception_ptr& error);

} // namespace bmc::trustprobe

using RotSensorObject =
    sdbusplus::server::object::object<sdbusplus::xyz::openbmc_project::RoT::server::sensor>;

class BIOSTrustProbe : public RotSensorObject,
                       public DiscreteSensor,
                       public std::enable_shared_from_this<BIOSTrustProbe>
{
public:
    // Serves the sensor's interfaces at `objectPath` and announces it with
    // SensorInitializedSignal.
    BIOSTrustProbe(const std::string& name, const std::string& objectPath, int enabled,
                   const DiscreteSensorProperties& properties,
                   bmc::dbus::ObjectServer& objectServer,
                   const std::shared_ptr<bmc::dbus::Connection>& bus);
    ~BIOSTrustProbe() override;

private:
    bmc::dbus::ObjectServer& objectServer;
    std::string rotName;
};

// The daemon: its frame (bus name, configuration match, settle timer) and
// the one sensor it creates.
class TrustProbeDaemon
{
public:
    TrustProbeDaemon() = default;
    TrustProbeDaemon(const TrustProbeDaemon&) = delete;
    TrustProbeDaemon& operator=(const TrustProbeDaemon&) = delete;

    // Connects to the bus and waits for the configuration.
    void start(boost::asio::io_context& io);

    // Creates the sensor from the configuration object at configObjectPath;
    // does nothing from its second call on.
    void createSensors(bmc::dbus::ObjectServer& objectServer,
                       const std::shared_ptr<bmc::dbus::Connection>& connection,
                       const std::string& configObjectPath);

    const std::shared_ptr<BIOSTrustProbe>& sensor() const { return rotSensor; }
    bool created() const { return sensorCreated; }

private:
    bmc::discrete::FrameReport report();

    // First, so that it outlives the sensor: the sensor is served by its
    // object server.
    std::shared_ptr<bmc::discrete::DaemonFrame> frame;
    std::shared_ptr<BIOSTrustProbe> rotSensor;
    bool sensorCreated = false;
};
