#pragma once

// supplystateprobe: three discrete sensors for each power supply (its
// status word, its presence and its power-good failure), computed from the
// 16-bit status word another service of the controller keeps for each
// supply in shared-memory segment 16. How many supplies there are is taken
// once, at creation, from PSUCount of the power daemon; creation comes 1 s
// after the first burst of either the configuration signals or the power
// daemon's PropertiesChanged, whichever settles first.

#include "dbus/match.hpp"
#include "dbus/service_follower.hpp"
#include "discrete/daemon_frame.hpp"
#include "discrete/discrete_sensor.hpp"
#include "discrete/poll_timer.hpp"
#include "discrete/property_reader.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace bmc::supplystateprobe {

inline constexpr const char* busName = "xyz.openbmc_project.SupplyStateProbe";
inline constexpr const char* configInterface = "xyz.openbmc_project.Configuration.PSUStatus";
inline constexpr const char* powerService = "xyz.openbmc_project.powerd";
inline constexpr const char* powerPath = "/xyz/openbmc_project/powerd";
inline constexpr const char* powerInterface = "xyz.openbmc_project.powerd";
inline constexpr const char* sensorRoot = "/xyz/openbmc_project/sensors/";
inline constexpr int statusSegment = 16;
inline constexpr int statusOffset = 252;
// Status words exist for supply indexes 0 and 1 only.
inline constexpr unsigned maxSupplies = 2;
inline constexpr int defaultSupplies = 2;
inline constexpr std::chrono::seconds pollPeriod{5};
inline constexpr std::chrono::seconds powerSettleTime{1};

// Bits of a status word.
inline constexpr uint16_t presentBit = 0x0001;
inline constexpr uint16_t powerGoodFailBit = 0x0008;

enum class Kind
{
    status,   // "_Status": the whole word
    presence, // "_Presence": 1.0 present, 2.0 absent
    pgFail,   // "_PG_FAIL": 2.0 on a power-good failure, else 1.0
};

// "PSU<n>" + the kind's suffix.
std::string sensorName(unsigned n, Kind kind);

// What a sensor of `kind` shows for `word`: its Enabled and its Value.
struct Reading
{
    uint8_t enabled;
    double value;
};
Reading readingOf(Kind kind, uint16_t word);

// The number of supplies a GetAll reply of the power daemon asks for:
// PSUCount ("t") as it is when it is 0 to 2, 2 when it is missing, and 2
// with `note` set for a larger count (status words exist for two supplies
// only). Throws std::runtime_error when PSUCount has another type.
struct SupplyCount
{
    int count = defaultSupplies;
    std::string note;
};
SupplyCount supplyCount(const discrete::PropertyMap& reply);

// Reads `length` bytes at `offset` of the status segment into `buffer`;
// 0 on success. The default reads the platform's shared memory.
using SegmentRead = std::function<int(void* buffer, int offset, int length)>;
SegmentRead sharedMemoryRead();

// The last status word read for each supply (psuStatusWords): nothing until
// a read succeeded, so a supply that was never read is not taken for an
// absent one.
class StatusWords
{
public:
    explicit StatusWords(SegmentRead read = sharedMemoryRead()) : read_(std::move(read)) {}

    // Reads the word of supply `index`: the word, or nothing on any failure
    // (reported; the word read before is kept).
    std::optional<uint16_t> readWord(unsigned index);
    // The same read: bit 0 of the word, 0 on any failure.
    int readPsuStatusWord(unsigned index);
    std::optional<uint16_t> word(unsigned index) const
    {
        return index < maxSupplies ? psuStatusWords[index] : std::nullopt;
    }

private:
    SegmentRead read_;
    std::array<std::optional<uint16_t>, maxSupplies> psuStatusWords;
};

} // namespace bmc::supplystateprobe

// One sensor of one power supply.
class SupplyStateProbe : public DiscreteSensor,
                         public std::enable_shared_from_this<SupplyStateProbe>
{
public:
    SupplyStateProbe(const std::string& name, const std::string& objectPath, int enabled,
                     uint8_t psuIndex, bmc::supplystateprobe::Kind kind,
                     const DiscreteSensorProperties& properties,
                     bmc::supplystateprobe::StatusWords& words, boost::asio::io_context& io,
                     bmc::dbus::ObjectServer& objectServer);
    ~SupplyStateProbe() override;

    // Arms the first reading, one period from now.
    void startPolling();
    // checkPsu, then the next reading one period from now.
    void pollSensor() override;
    // Reads the supply's word and publishes what it means for this kind.
    void checkPsu();

    uint8_t psuIndex;
    bmc::supplystateprobe::Kind kind;

private:
    bmc::dbus::ObjectServer& objectServer;
    bmc::discrete::PollTimer waitTimer;
    bmc::supplystateprobe::StatusWords& words;
};

// The daemon: its frame, the power daemon match with its settle timer, and
// the sensors it creates once.
class SupplyStateProbeDaemon
{
public:
    explicit SupplyStateProbeDaemon(
        bmc::supplystateprobe::SegmentRead read = bmc::supplystateprobe::sharedMemoryRead());
    SupplyStateProbeDaemon(const SupplyStateProbeDaemon&) = delete;
    SupplyStateProbeDaemon& operator=(const SupplyStateProbeDaemon&) = delete;

    void start(boost::asio::io_context& io);

    // Installs the power daemon match on `connection` (start() does it on
    // the frame's connection); its settled signals run createSensorsOnce.
    void followPower(boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer,
                     const std::shared_ptr<bmc::dbus::Connection>& connection,
                     std::function<std::string()> configPath);

    // Reads the configuration and PSUCount and creates the sensors, once;
    // a later call prints "Returning from here ". While the power daemon is
    // not on the bus the creation waits for it.
    void createSensorsOnce(boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer,
                           bmc::dbus::Connection& connection, const std::string& configObjectPath);
    // Sets psuCount from the power daemon. A failed call is thrown as
    // sdbus::Error; a PSUCount of another type as std::runtime_error.
    void readPsuCount(bmc::dbus::Connection& connection);
    void createSensors(boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer);

    int supplies() const { return psuCount; }
    bool created() const { return sensorsCreated; }
    const std::map<std::string, std::shared_ptr<DiscreteSensor>>& allSensors() const
    {
        return sensors;
    }

private:
    void readCountAndCreate(boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer,
                            bmc::dbus::Connection& connection);
    void onPowerChanged(sdbus::Message& message);
    // (Re)arms the power timer.
    void settlePower();
    void onPowerSettled(const boost::system::error_code& error);

    // First, so that it outlives the sensors: they are served by its object
    // server.
    std::shared_ptr<bmc::discrete::DaemonFrame> frame;
    std::unique_ptr<bmc::dbus::Match> powerMatch;
    // Follows the power daemon from the creation on, to finish a creation
    // that had to wait for it.
    std::unique_ptr<bmc::dbus::ServiceFollower> powerFollower;
    bool waitingForPower = false;
    std::function<void()> finishCreation;
    std::optional<boost::asio::steady_timer> powerTimer;
    // What the power timer creates the sensors with.
    std::function<void()> createFromPowerSignal;
    // Dropped with the daemon: a power timer whose wait completes later
    // finds it gone.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    int psuCount = bmc::supplystateprobe::defaultSupplies;
    DiscreteSensorProperties statusProperties{0x08, 0x6F, 0x0A, 1, 0x034F, 0x034F, 0x034F};
    DiscreteSensorProperties presenceProperties{0x25, 0x6F, 0x0A, 1, 0x0000, 0x0000, 0x0003};
    DiscreteSensorProperties pgFailProperties{0x02, 0x03, 0x07, 1, 0x0003, 0x0000, 0x0003};
    // Before the sensors, which read it.
    bmc::supplystateprobe::StatusWords psuStatusWords;
    std::map<std::string, std::shared_ptr<DiscreteSensor>> sensors;
    bool sensorsCreated = false;
};
