#pragma once

// airmoverprobe: one discrete sensor per configured fan position (fitted or
// not, and whether its type differs from the type most fans have), the fan
// type of each fan by name (GetFanType), a connector object per fan with
// its presence at creation, and the fan redundancy sensor, which mirrors
// the Status of the fan redundancy service. It also keeps the CPLD's fan
// takeover register written, switches the auxiliary fans off once and
// copies the platform strings into the thermal segment.
//
// The fan type is measured: a fan position is selected on a 3-bit
// multiplexer (FANTYPE_MUXSEL_0..2), and after 5 ms ADC channel 2 holds
// that fan's reading, which falls into one of the configured windows.

#include "coolshare/thermal_log.hpp"
#include "dbus/match.hpp"
#include "dbus/service_follower.hpp"
#include "discrete/daemon_frame.hpp"
#include "discrete/discrete_sensor.hpp"
#include "fan_type.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct sd_bus_slot;

namespace bmc::airmover {

inline constexpr const char* fanStatusTypePath = "/xyz/openbmc_project/sensors/fanstatustype";
inline constexpr const char* fanStatusTypeInterface = "xyz.openbmc_project.FanStatusType";
inline constexpr const char* redundancyPath = "/xyz/openbmc_project/control/FanRedundancy/Tach";
inline constexpr const char* redundancyInterface = "xyz.openbmc_project.Control.FanRedundancy";
inline constexpr const char* redundancySensorName = "Fan_Redundancy";
inline constexpr const char* thermalLogName = "ThermalLog";
inline constexpr int thermalLogSize = 39440;
inline constexpr unsigned fanTypeAdcChannel = 2;
// CPLD values the redundancy sensor writes.
inline constexpr int takeoverValue = 142;

// The platform's fan redundancy service.
inline constexpr const char* redundancyServiceName = "xyz.openbmc_project.FanRedundancy";

// The match on the fan redundancy service's Status, from `sender` only.
std::string redundancyMatchRule(const std::string& sender);

// Which of the services the object mapper lists for the redundancy object
// (GetObject's reply) to follow: the one well-known name there is; of
// several, the platform's (redundancyServiceName), or none, with `problem`
// saying why (anyone's service may serve the interface there too).
struct RedundancyChoice
{
    std::string service;
    std::string problem;
};
RedundancyChoice
chooseRedundancyService(const std::map<std::string, std::vector<std::string>>& services);

// Selects fan position `index` on the multiplexer and waits 5 ms. False
// when a select pin write failed ("fan mux set failed"): the ADC then
// shows no known position.
bool selectFanMux(unsigned index);

// The fan type reading of position `index`: the multiplexer selected, then
// the ADC read. Nothing when the select, the file or its number failed.
std::optional<uint32_t> readFanTypeAdc(unsigned index);

// What the fan sensors share with the daemon, fixed at creation.
struct FanTypeState
{
    FanTypeLimits limits;
    bool configured = false;
    uint8_t systemFanType = noType;
    std::string platformName;
};

class AirMoverProbe : public DiscreteSensor, public std::enable_shared_from_this<AirMoverProbe>
{
public:
    // `detectedType`: the type the fan's reading at creation had.
    AirMoverProbe(const std::string& name, const std::string& objectPath, int enabled,
                  const DiscreteSensorProperties& properties, boost::asio::io_context& io,
                  bmc::dbus::ObjectServer& objectServer, uint8_t fanIndex,
                  const FanTypeState& state, uint8_t detectedType);
    ~AirMoverProbe() override;

    // Arms the next check, 5 s from now.
    void pollSensor() override;
    // One check of the fan: fitted or not, and its type against the
    // system's.
    void checkFan(const boost::system::error_code& error);

    uint8_t index() const { return fanIndex; }
    uint8_t detectedType() const { return detectedFanType; }

    static const DiscreteSensorProperties ipmi;

private:
    bmc::dbus::ObjectServer& objectServer;
    boost::asio::steady_timer waitTimer;
    uint8_t fanIndex;
    const FanTypeState& state;
    // This fan's type, from its latest reading in a type window.
    uint8_t detectedFanType;
};

class FanRedundancySensor : public DiscreteSensor,
                            public std::enable_shared_from_this<FanRedundancySensor>
{
public:
    // `state`: 1 full redundancy, 2 any other; read at every check.
    FanRedundancySensor(const std::string& name, const std::string& objectPath, int enabled,
                        const DiscreteSensorProperties& properties, boost::asio::io_context& io,
                        bmc::dbus::ObjectServer& objectServer, const uint8_t& state,
                        std::function<void()> onCheck);
    ~FanRedundancySensor() override;

    // Arms the next check, 5 s from now.
    void pollSensor() override;
    void checkRedundancy(const boost::system::error_code& error);
    // Arms the next write of the fan takeover register, 1 s from now.
    void armTakeoverTimer();
    void onTakeoverTimer(const boost::system::error_code& error);

    static const DiscreteSensorProperties ipmi;

private:
    bmc::dbus::ObjectServer& objectServer;
    boost::asio::steady_timer waitTimer;
    boost::asio::steady_timer takeoverTimer;
    const uint8_t& state;
    std::function<void()> onCheck;
};

// Writes 1 to AUX_FAN_ALL_DISABLE ("Failed to disable aux fan support").
void disableAuxFans();

} // namespace bmc::airmover

class AirMoverDaemon
{
public:
    // `thermalLog` may be null (it could not be opened): the platform
    // strings are then not written.
    explicit AirMoverDaemon(std::unique_ptr<THERMAL_LOG> thermalLog = nullptr);
    ~AirMoverDaemon();
    AirMoverDaemon(const AirMoverDaemon&) = delete;
    AirMoverDaemon& operator=(const AirMoverDaemon&) = delete;

    // Connects to the bus, follows the fan redundancy service and waits
    // for the configuration.
    void start(boost::asio::io_context& io);

    // The fan sensors and connectors, once; a later call does nothing.
    void createSensors(boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer,
                       const std::shared_ptr<bmc::dbus::Connection>& connection,
                       const std::set<std::string>& configObjectPaths);
    // The redundancy sensor, the takeover writes, the auxiliary fans off and
    // GetFanType, once.
    void createRedundancySensor(boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer,
                                const std::shared_ptr<bmc::dbus::Connection>& connection);
    // The platform strings into the thermal segment.
    void readPlatformType(bmc::dbus::Connection& connection);

    // Finds the fan redundancy service with the object mapper, follows its
    // owner and reads its Status (again for every new owner). Once its name
    // has no owner the service is looked up again, at the sensor's next
    // check.
    void watchRedundancy(const std::shared_ptr<bmc::dbus::Connection>& connection);
    void onRedundancyStatusChanged(sdbus::Message& message);

    // The type suffix of the fan configured as `name`, "" for none.
    std::string getFanType(const std::string& name) const;

    const std::map<std::string, std::shared_ptr<bmc::airmover::AirMoverProbe>>& fans() const
    {
        return airMoverProbes;
    }
    const bmc::airmover::FanTypeState& fanTypeState() const { return state; }
    uint8_t redundancy() const { return redundancyState; }
    // Connector object paths and their Present.
    std::map<std::string, bool> connectors() const;

private:
    struct Connector;

    void registerConnector(bmc::dbus::Connection& connection, const std::string& path,
                           bool present);
    void onRedundancyOwner(const sdbus::Error* error, sdbus::MethodReply& reply);
    // At every check of the sensor: a service not found, or one whose name
    // lost its owner, is looked up again.
    void recheckRedundancyService();
    void readRedundancyStatus();
    void applyRedundancyStatus(const sdbus::Variant& status, const char* from);

    // First, so that it outlives what it serves.
    std::shared_ptr<bmc::discrete::DaemonFrame> frame;
    std::unique_ptr<THERMAL_LOG> thermalLog;
    std::shared_ptr<bmc::dbus::Connection> connection;
    bool sensorsCreated = false;
    bool redundancySensorCreated = false;
    bmc::airmover::FanTypeState state;
    std::map<std::string, std::string> fanTypeByName;
    std::map<std::string, std::unique_ptr<Connector>> connectorObjects;
    std::map<std::string, std::shared_ptr<bmc::airmover::AirMoverProbe>> airMoverProbes;
    // The redundancy service: its name (from the mapper), its owner, the
    // match on its signals and the state it last gave.
    uint8_t redundancyState = 1;
    std::string redundancyService;
    bool lookingUp = false;
    bool lookupReported = false;
    std::unique_ptr<bmc::dbus::ServiceFollower> redundancyOwner;
    std::unique_ptr<bmc::dbus::Match> redundancyMatch;
    std::map<std::string, std::shared_ptr<bmc::airmover::FanRedundancySensor>> redundancySensors;
    std::shared_ptr<bmc::dbus::Interface> fanStatusType;
    // Held by the bus replies and checks that may come after the daemon.
    std::shared_ptr<bool> aliveToken = std::make_shared<bool>(true);
};
