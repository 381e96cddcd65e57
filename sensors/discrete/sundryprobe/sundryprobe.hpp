#pragma once

// sundryprobe: up to fifteen discrete sensors of fixed kinds (chassis
// intrusion, the CMOS battery, cables, presence of board parts, the
// fail-safe state, a DIMM voltage short, the OCP slot and the boot storage
// card). The configuration object has one sub-interface per sensor index,
// "<configuration interface>.SundryProbe<index>", whose Name picks the
// kind; the kind fixes the sensor's IPMI description and the keys it needs.

#include "discrete/daemon_frame.hpp"
#include "discrete/discrete_sensor.hpp"
#include "discrete/property_reader.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bmc::sundryprobe {

inline constexpr const char* busName = "xyz.openbmc_project.SundryProbe";
inline constexpr const char* configInterface = "xyz.openbmc_project.Configuration.SundryProbes";
inline constexpr unsigned sensorIndexes = 15;

// The configuration of one sensor index. Every index starts from these
// defaults: nothing is carried over from an earlier index.
struct SensorConfig
{
    std::string name;
    std::string gpioPin;
    std::string gpioPin1;
    uint64_t bus = 0;
    // The EEPROM's 8-bit address: the configured 7-bit address times 2.
    uint64_t address = 0;
    uint64_t gpioCtrlData0 = 0;
    uint64_t gpioCtrlData1 = 0;
    std::string cpldPin;
    std::string cpldPin1;
    std::string cpldPin2;
    std::string cpldPin3;
};

enum class Kind
{
    cmosBattery,
    tpmPresence,
    dimmVShort,
    lomPresence,
    intrusionCable,
    intrusion,
    serialCable,
    rioVgaCable,
    rioStatus,
    vgaCable,
    failSafe,
    cpLeftPresence,
    cpRightPresence,
    ocp,
    kavo,
};

// A sensor kind: its configured Name, its IPMI description and the
// configuration keys its class reads.
struct SensorKind
{
    const char* name;
    Kind kind;
    DiscreteSensorProperties properties;
    std::vector<const char*> keys;
};

// The kind whose Name is `name` exactly (case and spaces count); null for
// none.
const SensorKind* findKind(const std::string& name);
const std::vector<SensorKind>& sensorKinds();

// "<configuration interface>.SundryProbe<index>".
std::string indexInterface(unsigned index);

// One index's configuration as read from its GetAll reply.
struct IndexConfig
{
    SensorConfig config;
    // Null when Name names no kind.
    const SensorKind* kind = nullptr;
    // Why the index is refused (a key of the wrong type, a key its kind
    // needs missing, a bus or address out of range); empty when it is not.
    std::vector<std::string> problems;
};

// Reads the keys of one index in their fixed order, printing each one that
// is there on `out` ("Name:", "gpioPin:", ... "busAddress:" with the
// doubled address, ...), and checks them against the kind Name chooses.
IndexConfig parseIndexConfig(const discrete::PropertyMap& properties, std::string& out);

} // namespace bmc::sundryprobe

// The daemon: its frame and the sensors it creates once the configuration
// has settled.
class SundryProbeDaemon
{
public:
    SundryProbeDaemon() = default;
    SundryProbeDaemon(const SundryProbeDaemon&) = delete;
    SundryProbeDaemon& operator=(const SundryProbeDaemon&) = delete;

    // Connects to the bus and waits for the configuration.
    void start(boost::asio::io_context& io);

    // Reads every index and creates its sensor, once; a later call does
    // nothing.
    void createSensors(boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer,
                       const std::shared_ptr<bmc::dbus::Connection>& connection,
                       const std::string& configObjectPath);

    // The GetAll reply of one index's interface, or nothing ("misc
    // Properties were not configured").
    static std::optional<bmc::discrete::PropertyMap>
    readSensorConfig(unsigned index, bmc::dbus::Connection& connection,
                     const std::string& configObjectPath);

    // By configured Name ("KAVO" for the boot storage card whatever its
    // kind).
    const std::map<std::string, std::shared_ptr<DiscreteSensor>>& allSensors() const
    {
        return sensors;
    }

private:
    std::shared_ptr<DiscreteSensor>
    makeSensor(const bmc::sundryprobe::SensorKind& kind,
               const bmc::sundryprobe::SensorConfig& config, boost::asio::io_context& io,
               bmc::dbus::ObjectServer& objectServer,
               const std::shared_ptr<bmc::dbus::Connection>& connection);

    // First, so that it outlives the sensors: they are served by its object
    // server.
    std::shared_ptr<bmc::discrete::DaemonFrame> frame;
    std::map<std::string, std::shared_ptr<DiscreteSensor>> sensors;
    bool created = false;
};
