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
#include "discrete/poll_timer.hpp"
#include "pinmap/pinmap.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bmc::railokprobe {

inline constexpr const char* busName = "xyz.openbmc_project.RailOkProbe";
inline constexpr const char* configInterface = "xyz.openbmc_project.Configuration.RailOkProbes";
inline constexpr const char* configFile = "/usr/share/sensors/configurations/railokprobes.json";
inline constexpr const char* sensorRoot = "/xyz/openbmc_project/sensors/railokprobes/";
inline constexpr const char* failFlagPin = "VRX_PG_FAIL_FLAG";

// The name a rail's sensor is published under: the configured name with
// spaces made "_", then escaped like every sensor name.
std::string sensorName(const std::string& configured);

struct RailEntry
{
    std::string name;                    // SensorName as configured
    uint16_t pgNum;                      // the rail number the register names
    int index;                           // looked up in the configuration object's Index list
    std::optional<std::string> presence; // a CPU rail's presence pin
};

// Whether a configured SensorName makes a sensor name (sensorName()) that
// is one object path element: not empty, no "/".
bool validName(const std::string& configured);

// What railokprobes.json holds: the lines printed for its gpio definitions
// and the rails, in file order. An entry that is not what it must be (a
// missing key, a wrong type, a number out of range, PGNum above 65535, a
// SensorName that is not one path element) is left out and its reason is
// in `problems`; the entries after it are read. `complete` is false when
// the file as a whole cannot be read (not JSON, not an object, its lists
// not lists); `problems` then says why and nothing is read.
struct RailTable
{
    std::vector<std::string> gpioLines;
    std::vector<RailEntry> rails;
    std::vector<std::string> problems;
    bool complete = true;
};
RailTable readTable(const std::string& text);

} // namespace bmc::railokprobe

class RailOkProbe : public DiscreteSensor, public std::enable_shared_from_this<RailOkProbe>
{
public:
    RailOkProbe(const std::string& name, const std::string& objectPath, int enabled, uint16_t pgNum,
                const DiscreteSensorProperties& properties, boost::asio::io_context& io,
                bmc::dbus::ObjectServer& objectServer);
    ~RailOkProbe() override;

    void pollSensor() override;

private:
    bmc::dbus::ObjectServer& objectServer;
    bmc::discrete::PollTimer waitTimer;
    // The register of the failed rail, looked up once.
    bmc::pinmap::Pin failFlag;
    uint16_t pgNum;
    // The register could not be read at the last poll (said once).
    bool readFailing = false;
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
    // failed or the configuration object has no configuration interface
    // (skipped with a message; a later object may still create the
    // sensors); does nothing once it has read an object's index list.
    int createSensors(boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer,
                      bmc::dbus::Connection& connection, const std::string& configObjectPath);
    // False, said, when the object's configuration interface cannot be read.
    bool readIndexList(bmc::dbus::Connection& connection, const std::string& configObjectPath);

    const std::map<std::string, std::shared_ptr<RailOkProbe>>& allSensors() const
    {
        return sensors;
    }

private:
    // False when the table as a whole cannot be read (no rail is created).
    bool makeSensors(const std::string& text, boost::asio::io_context& io,
                     bmc::dbus::ObjectServer& objectServer);
    bool listed(int64_t index) const;

    // First, so that it outlives the sensors: they are served by its object
    // server.
    std::shared_ptr<bmc::discrete::DaemonFrame> frame;
    std::vector<uint64_t> indexList;
    DiscreteSensorProperties railokProperties;
    std::map<std::string, std::shared_ptr<RailOkProbe>> sensors;
    bool created = false;
};
