#pragma once

// BIOS-reported sensors: discrete sensors whose events the host firmware
// reports as SEL records. The configuration object's SensorList names the
// sensors of this board, firmprobes.json describes each one, and every
// record of the SEL broadcast service whose generator is the BIOS (0xB1)
// and whose sensor number is one of ours becomes one SEL entry of that
// sensor. The sensors are never polled.

#include "discrete/daemon_frame.hpp"
#include "discrete/discrete_sensor.hpp"
#include "discrete/property_reader.hpp"
#include "discrete/sel_listener.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bmc::firmprobe {

inline constexpr const char* busName = "xyz.openbmc_project.FirmProbe";
inline constexpr const char* configInterface = "xyz.openbmc_project.Configuration.FirmProbes";
inline constexpr const char* configFile = "/usr/share/sensors/configurations/firmprobes.json";
inline constexpr const char* sensorRoot = "/xyz/openbmc_project/sensors/bios/";
// Generator ID (low byte) of the records the BIOS writes.
inline constexpr uint8_t biosGenerator = 0xB1;

// One listed sensor of firmprobes.json.
struct TableEntry
{
    std::string name;
    uint8_t sensorNumber = 0;
    DiscreteSensorProperties properties;
    // Why the entry was refused part-way ("" when it was read whole): it
    // makes no sensor.
    std::string refused;
};

// What firmprobes.json says of the listed sensors, in file order.
struct Table
{
    // The listed entries: those read whole, and those refused part-way.
    std::vector<TableEntry> entries;
    // Every entry refused, listed or not yet known to be ("entry 3 is not
    // an object"), with its reason; the entries after it are read.
    std::vector<std::string> problems;
    // Set when the file as a whole cannot be read (not JSON, not an object,
    // "firmprobe" neither a list nor an object); then nothing is read.
    std::optional<std::string> error;
};

// Reads the text of firmprobes.json for the names of `sensorList`;
// entries of other names are skipped unread. Never throws for the text's
// sake.
Table readTable(const std::string& text, const std::vector<std::string>& sensorList);

// The SensorList of a GetAll reply of the configuration interface: empty
// without one, nothing when it is not a list of texts.
std::optional<std::vector<std::string>> sensorListOf(const discrete::PropertyMap& reply);

// True for a name that may stand as the last element of the sensor's
// object path: letters, digits and "_" only, at least one.
bool validSensorName(const std::string& name);

// The daemon's own report of an exception that ended it: a bus error as
// "Error making DBus call: " and its text, anything else as "Error
// Starting Thermal sensor"; status 255.
int exitReport(const std::exception_ptr& error);

} // namespace bmc::firmprobe

class FirmProbe : public DiscreteSensor, public std::enable_shared_from_this<FirmProbe>
{
public:
    FirmProbe(const std::string& name, const std::string& objectPath, int enabled,
              uint8_t sensorNumber, const DiscreteSensorProperties& properties,
              bmc::dbus::ObjectServer& objectServer);
    ~FirmProbe() override;

    // Writes one SEL entry of this sensor, an assertion of its configured
    // event type, with the record's three event data bytes.
    void forwardSelEvent(uint8_t eventData1, uint8_t eventData2, uint8_t eventData3);

    uint8_t sensorNumber;

private:
    bmc::dbus::ObjectServer& objectServer;
};

// The daemon: its frame, the SEL listener and the sensors it creates once
// the configuration has settled.
class FirmProbeDaemon
{
public:
    FirmProbeDaemon() = default;
    FirmProbeDaemon(const FirmProbeDaemon&) = delete;
    FirmProbeDaemon& operator=(const FirmProbeDaemon&) = delete;

    // Connects to the bus, listens for SEL records and waits for the
    // configuration.
    void start(boost::asio::io_context& io);

    // What the look-up of a configuration object's sensor list found.
    enum class SensorList
    {
        // The object's configuration interface cannot be read (only a
        // sub-interface of it, or the object went away): skipped.
        skipped,
        // SensorList is not a list of strings: the object is taken, with
        // no sensors.
        wrongType,
        read,
    };

    // 0 when the file was read through, -1 when opening or reading it
    // failed or the object was skipped; does nothing once an object was
    // taken.
    int createSensors(bmc::dbus::ObjectServer& objectServer, bmc::dbus::Connection& connection,
                      const std::string& configObjectPath);
    // Appends the configuration's SensorList to sensorList when it reads
    // one.
    SensorList readSensorList(bmc::dbus::Connection& connection,
                              const std::string& configObjectPath);
    // One SEL record of the broadcast service.
    void handleSelRecord(const bmc::discrete::SelRecord& record);

    const std::map<std::string, std::shared_ptr<FirmProbe>>& allSensors() const
    {
        return firmProbes;
    }

private:
    void addSensor(const bmc::firmprobe::TableEntry& entry, bmc::dbus::ObjectServer& objectServer);

    // First, so that it outlives the sensors: they are served by its object
    // server.
    std::shared_ptr<bmc::discrete::DaemonFrame> frame;
    std::shared_ptr<bmc::discrete::SelListener> selListener;
    std::vector<std::string> sensorList;
    // By SensorName as written; the SEL look-up walks it in this order.
    std::map<std::string, std::shared_ptr<FirmProbe>> firmProbes;
    bool created = false;
};
