#pragma once

// nicbayprobe: one presence sensor for each of the (at most two) front NIC
// slots the configuration names. The slot daemon nicbayd publishes which
// slots hold a card as the bit mask BitMask; this daemon follows that mask
// (read when the slot service starts, then from its PropertiesChanged) and
// shows each configured slot's bit, refreshed every 5 seconds. A sensor
// made before the mask was known shows it as soon as it comes.

#include "dbus/match.hpp"
#include "dbus/service_follower.hpp"
#include "discrete/daemon_frame.hpp"
#include "discrete/discrete_sensor.hpp"
#include "discrete/poll_timer.hpp"
#include "discrete/property_reader.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sdbus-c++/IProxy.h>
#include <string>

namespace bmc::nicbayprobe {

inline constexpr const char* busName = "xyz.openbmc_project.NicbayOCPSensor";
inline constexpr const char* configInterface = "xyz.openbmc_project.Configuration.NicbayOCPSensor";
inline constexpr const char* sensorRoot = "/xyz/openbmc_project/sensors/nicbay/";
inline constexpr const char* slotService = "xyz.openbmc_project.nicbay";
inline constexpr const char* slotPath = "/xyz/openbmc_project/nicbay";
inline constexpr const char* slotInterface = "xyz.openbmc_project.nicbay.Value";
inline constexpr unsigned sensorCount = 2;
// Slot indexes 0 to 11 (slot numbers 1 to 12) carry a sensor.
inline constexpr uint64_t maxSlotIndex = 11;
inline constexpr std::chrono::seconds pollPeriod{5};
// A BitMask read that failed (the slot service slow to answer, or not
// serving its object yet) is made again after this, and a read not
// answered within it has failed.
inline constexpr std::chrono::seconds maskRetryPeriod{5};

// "<configuration interface>.Properties<index>".
std::string slotInterfaceName(unsigned index);

// What one Properties<index> reply says of its slot.
struct SlotChoice
{
    // The slot number minus 1, when the slot gets a sensor.
    std::optional<uint8_t> slotIndex;
    // Why a reply without a usable SLNumber makes no sensor (an invalid
    // slot number is printed on `out` instead).
    std::string problem;
};

// Reads SLNumber (a "t", the slot number counted from 1): prints
// "SLNumber :" and the slot index, and for a slot index above 11 (slot
// numbers 0 and 13 and up) " Invalid Slimline line Slot" and the index.
SlotChoice parseSlotNumber(const discrete::PropertyMap& properties, std::string& out);

// What a PropertiesChanged body (or a Get reply) says of BitMask.
struct MaskUpdate
{
    std::optional<uint16_t> mask;
    // Set when BitMask is there with another type than "q".
    std::string problem;
};
MaskUpdate bitMaskOf(const discrete::PropertyMap& changed);

// The presence mask of the slot daemon, as far as it is known: nothing
// until the first Get reply or signal. Asked with Get when this daemon
// starts (if the slot service is there) and whenever the slot service gets
// a new owner, so a restart of either side shows the cards again at once;
// followed from the service's PropertiesChanged in between. A Get that
// fails is made again every maskRetryPeriod while the service is there,
// until one answers.
class PresenceMask : public std::enable_shared_from_this<PresenceMask>
{
    struct Private
    {};

public:
    static std::shared_ptr<PresenceMask> start(std::shared_ptr<bmc::dbus::Connection> conn);

    PresenceMask(Private, std::shared_ptr<bmc::dbus::Connection> conn);
    ~PresenceMask();
    PresenceMask(const PresenceMask&) = delete;
    PresenceMask& operator=(const PresenceMask&) = delete;

    // nicbayPresenceMask: the last BitMask received.
    std::optional<uint16_t> value() const { return nicbayPresenceMask; }

    void onBitMaskChanged(sdbus::Message& message);

    // Called once, on the loop, when the mask first becomes known.
    void whenKnown(std::function<void()> handler) { known_ = std::move(handler); }

private:
    void init();
    void readBitMask();
    void onBitMaskRead(unsigned generation, const sdbus::Error* error, sdbus::MethodReply& reply);
    // A failed Get: tried again later, while the service has an owner.
    void readFailed(const std::string& why);
    void take(const MaskUpdate& update, const char* from);

    std::shared_ptr<bmc::dbus::Connection> conn_;
    std::unique_ptr<bmc::dbus::Match> match_;
    std::unique_ptr<bmc::dbus::ServiceFollower> follower_;
    sdbus::PendingAsyncCall pending_;
    boost::asio::steady_timer retry_;
    bool readFailing_ = false;
    // Counts the Get calls: the reply of one that a newer owner superseded
    // is dropped.
    unsigned generation_ = 0;
    std::optional<uint16_t> nicbayPresenceMask;
    std::function<void()> known_;
};

} // namespace bmc::nicbayprobe

// The presence sensor of one front NIC slot: 1.0 when the slot's bit of
// the mask is set, 2.0 when it is clear; unknown while the mask is not
// known (`Enabled` 0, Value 0.0, nothing asserted).
class NicbayOCPSensor : public DiscreteSensor, public std::enable_shared_from_this<NicbayOCPSensor>
{
public:
    NicbayOCPSensor(const std::string& name, const std::string& objectPath, int enabled,
                    const DiscreteSensorProperties& properties, uint8_t slotIndex,
                    const bmc::nicbayprobe::PresenceMask& mask, boost::asio::io_context& io,
                    bmc::dbus::ObjectServer& objectServer);
    ~NicbayOCPSensor() override;

    // Arms the first reading, one period from now.
    void startPolling();
    // Shows the slot's bit and arms the next reading.
    void pollSensor() override;
    // A sensor made while the mask was unknown: known, enabled and showing
    // its slot's bit at once, once the mask is known.
    void maskArrived();

    uint8_t slotIndex;

private:
    void showSlot(uint16_t known);

    bmc::dbus::ObjectServer& objectServer;
    bmc::discrete::PollTimer waitTimer;
    const bmc::nicbayprobe::PresenceMask& mask;
};

// The daemon: its frame, the mask it follows and the sensors it creates
// once the configuration has settled.
class NicbayProbeDaemon
{
public:
    NicbayProbeDaemon() = default;
    NicbayProbeDaemon(const NicbayProbeDaemon&) = delete;
    NicbayProbeDaemon& operator=(const NicbayProbeDaemon&) = delete;

    void start(boost::asio::io_context& io);

    // Follows the mask on `conn` (start() does it on the frame's
    // connection).
    void followMask(const std::shared_ptr<bmc::dbus::Connection>& conn);

    // Reads both slot interfaces and makes their sensors, once; a later call
    // does nothing.
    void createSensors(boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer,
                       bmc::dbus::Connection& connection, const std::string& configObjectPath);

    // The slot index of configuration index `index`, or nothing: no sensor.
    static std::optional<uint8_t> readSlotNumber(unsigned index, bmc::dbus::Connection& connection,
                                                 const std::string& configObjectPath);

    const bmc::nicbayprobe::PresenceMask* mask() const { return presenceMask.get(); }
    const std::map<std::string, std::shared_ptr<DiscreteSensor>>& allSensors() const
    {
        return sensors;
    }

private:
    void onMaskKnown();

    // First, so that it outlives the sensors: they are served by its object
    // server and read the mask.
    std::shared_ptr<bmc::discrete::DaemonFrame> frame;
    std::shared_ptr<bmc::nicbayprobe::PresenceMask> presenceMask;
    DiscreteSensorProperties properties{0x25, 0x6F, 0x0B, 0x01, 0x0000, 0x0000, 0x0003};
    std::map<std::string, std::shared_ptr<DiscreteSensor>> sensors;
    bool created = false;
};
