#pragma once

// Power-good failure sensors: one discrete sensor per supervised power
// rail. A CPLD register, read through the pin "VRX_PG_FAIL_FLAG", holds the
// number of the rail whose power-good signal failed; each sensor compares
// it with its own rail number once a second and reads 2 (failure) or 1.
// Which rails exist comes from railokprobes.json, filtered by the "Index"
// list of the board's configuration object and, for CPU rails, by the
// presence of the CPU.

#include "discrete/daemon_frame.hpp"
#include "discrete/discrete_sensor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace railokprobe {

inline constexpr const char* busName = "xyz.openbmc_project.RailOkProbe";
inline constexpr const char* configInterface = "xyz.openbmc_project.Configuration.RailOkProbes";
inline constexpr const char* configFile = "/usr/share/sensors/configurations/railokprobes.json";
inline constexpr const char* sensorRoot = "/xyz/openbmc_project/sensors/railokprobes/";
inline constexpr const char* failFlagPin = "VRX_PG_FAIL_FLAG";

// The name a rail's sensor is published under: the configured name with
// spaces made "_", then escaped like every sensor name.
std::string sensorName(const std::string& configured);

} // namespace railokprobe

class RailOkProbe : public DiscreteSensor, public std::enable_shared_from_this<RailOkProbe>
{
public:
    RailOkProbe(const std::string& name, const std::string& objectPath, int enabled, uint16_t pgNum,
                const DiscreteSensorProperties& properties, boost::asio::io_context& io,
                bmc::dbus::ObjectServer& objectServer);
    ~RailOkProbe() override;

    void pollSensor() override;

private:
    void onWaitDone(const boost::system::error_code& error);

    bmc::dbus::ObjectServer& objectServer;
    boost::asio::steady_timer waitTimer;
    uint16_t pgNum;
};

// The daemon: its frame and the sensors it creates once the configuration
// has settled.
class RailOkProbeDaemon
{
public:
    RailOkProbeDaemon() = default;
    RailOkProbeDaemon(const RailOkProbeDaemon&) = delete;
    RailOkProbeDaemon& operator=(const RailOkProbeDaemon&) = delete;

    // Connects to the bus and waits for the configuration.
    void start(boost::asio::io_context& io);

    // 0 when the file was read through, -1 when opening or parsing it
    // failed; does nothing from its second call on. A failed call for the
    // index list throws (the daemon ends).
    int createSensors(boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer,
                      bmc::dbus::Connection& connection, const std::string& configObjectPath);
    void readIndexList(bmc::dbus::Connection& connection, const std::string& configObjectPath);

    const std::map<std::string, std::shared_ptr<RailOkProbe>>& allSensors() const
    {
        return sensors;
    }

private:
    void makeSensors(const std::string& text, boost::asio::io_context& io,
                     bmc::dbus::ObjectServer& objectServer);
    bool listed(int64_t index) const;

    // First, so that it outlives the sensors: they are served by its object
    // server.
    std::shared_ptr<discrete::DaemonFrame> frame;
    std::vector<uint64_t> indexList;
    DiscreteSensorProperties railokProperties;
    std::map<std::string, std::shared_ptr<RailOkProbe>> sensors;
    bool created = false;
};
