#pragma once

// liftcardprobe: one discrete sensor for each of the two riser positions.
// Each sensor's state is decided once, when the sensors are created, from
// the CPLD pin group its configuration names; nothing polls them later.

#include "discrete/daemon_frame.hpp"
#include "discrete/discrete_sensor.hpp"
#include "discrete/property_reader.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace bmc::liftcardprobe {

inline constexpr const char* busName = "xyz.openbmc_project.LiftCardProbe";
inline constexpr const char* configInterface = "xyz.openbmc_project.Configuration.LiftCardProbes";
inline constexpr const char* sensorRoot = "/xyz/openbmc_project/sensors/liftCardProbe/";
inline constexpr unsigned riserCount = 2;
// Longer group names are refused, not cut to another group's name.
inline constexpr std::size_t maxGroupName = 64;

// `Enabled` of a riser sensor.
inline constexpr int present = 1;  // the group reads something other than 0
inline constexpr int unfitted = 4; // the group reads 0
inline constexpr int unknown = 0;  // the group could not be read

// "<configuration interface>.LiftCardProbe<index>".
std::string riserInterface(unsigned index);

// The group a riser's configuration names: cpldGroup, a text.
struct GroupChoice
{
    std::optional<std::string> cpldGroup;
    // Why the riser gets no sensor.
    std::string problem;
};
GroupChoice groupOf(const discrete::PropertyMap& properties);

// The sensor state for what BMC_ReadGroup gave: a failure (negative) is
// unknown, 0 unfitted, anything else present.
int stateOf(int groupValue);

} // namespace bmc::liftcardprobe

// One riser's sensor: `Enabled` and `Value` as the group read at creation
// decided them (1 and 1.0, or 4 and 4.0; `Enabled` 0 when it could not be
// read).
class LiftCardProbe : public DiscreteSensor, public std::enable_shared_from_this<LiftCardProbe>
{
public:
    LiftCardProbe(const std::string& name, const std::string& objectPath, int state,
                  const DiscreteSensorProperties& properties,
                  bmc::dbus::ObjectServer& objectServer);
    ~LiftCardProbe() override;

    // Read once, at creation: nothing to poll.
    void pollSensor() override {}

private:
    bmc::dbus::ObjectServer& objectServer;
};

class LiftCardProbeDaemon
{
public:
    LiftCardProbeDaemon() = default;
    LiftCardProbeDaemon(const LiftCardProbeDaemon&) = delete;
    LiftCardProbeDaemon& operator=(const LiftCardProbeDaemon&) = delete;

    void start(boost::asio::io_context& io);

    // Reads the configuration and both risers' groups and creates their
    // sensors, once; a later call does nothing.
    void createSensorsOnce(bmc::dbus::ObjectServer& objectServer, bmc::dbus::Connection& connection,
                           const std::string& configObjectPath);
    void createSensors(bmc::dbus::ObjectServer& objectServer, bmc::dbus::Connection& connection,
                       const std::string& configObjectPath);

    // The group value of riser `index` (BMC_ReadGroup's result, negative
    // when the read failed), or nothing when its configuration names no
    // usable group: no sensor.
    static std::optional<int> readLiftCardGroup(bmc::dbus::Connection& connection,
                                                const std::string& configObjectPath,
                                                unsigned index);

    const std::map<std::string, std::shared_ptr<DiscreteSensor>>& allSensors() const
    {
        return sensors;
    }

private:
    // First, so that it outlives the sensors: they are served by its object
    // server.
    std::shared_ptr<bmc::discrete::DaemonFrame> frame;
    DiscreteSensorProperties liftCardProperties{0x1B, 0x6F, 0x07, 1, 0x0000, 0x0000, 0x000F};
    std::map<std::string, std::shared_ptr<DiscreteSensor>> sensors;
    bool sensorsCreated = false;
};
