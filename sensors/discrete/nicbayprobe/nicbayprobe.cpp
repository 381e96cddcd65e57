/*
 * Shows which NIC slots are occupied, from a 16-bit mask that another service publishes on the
 * bus. PresenceMask keeps the latest mask: it listens for changes, reads the property when the
 * service has an owner, and asks again after a failure. NicbayProbeDaemon starts it, makes a
 * sensor for each slot with a valid number, and tells the sensors when the first mask arrives.
 * After that each sensor looks up its own bit at every poll, so a changed mask shows at the next
 * one.
 */
#include "nicbayprobe.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "discrete/sensor_config.hpp"
#include "lineout/lineout.hpp"

namespace bmc::nicbayprobe {

namespace {

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// PropertiesChanged of the slot daemon's mask interface, from the slot
// service only.
std::string bitMaskRule()
{
    return std::string("type='signal',sender='") + slotService +
           "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='" +
           slotPath + "',arg0='" + slotInterface + "'";
}

} // namespace

std::string slotInterfaceName(unsigned index)
{
    return std::string(configInterface) + ".Properties" + std::to_string(index);
}

// Turns slot numbers 1 to 12 into indexes 0 to 11. A missing or wrongly typed number comes back
// with a problem for the caller to log; a number out of range comes back with neither index nor
// problem, because its message is already in out.
SlotChoice parseSlotNumber(const discrete::PropertyMap& properties, std::string& out)
{
    discrete::PropertyReader config(properties);
    const auto number = config.required<uint64_t>("SLNumber");
    if (!number) {
        return {std::nullopt, config.summary()};
    }
    // Slot number 0 wraps to the largest index and is refused with the
    // numbers above 12.
    const uint64_t slot = *number - 1;
    // Prints the index, not the configured number: 5 appears as 4, and 0 as 18446744073709551615.
    out.append("SLNumber :").append(std::to_string(slot)).push_back('\n');
    if (slot > maxSlotIndex) {
        out.append(" Invalid Slimline line Slot").append(std::to_string(slot)).push_back('\n');
        return {};
    }
    return {static_cast<uint8_t>(slot), ""};
}

MaskUpdate bitMaskOf(const discrete::PropertyMap& changed)
{
    discrete::PropertyReader reader(changed);
    MaskUpdate update;
    // An absent BitMask is no problem, since a signal may carry only other properties: both mask
    // and problem then stay empty. A value of another type gives a problem.
    update.mask = reader.optional<uint16_t>("BitMask");
    if (!reader.ok()) {
        update.problem = reader.summary();
    }
    return update;
}

// Two steps are needed because weak_from_this is empty until a shared_ptr owns the object.
// Callbacks set up in the constructor could never lock their pointer.
std::shared_ptr<PresenceMask> PresenceMask::start(std::shared_ptr<bmc::dbus::Connection> conn)
{
    auto mask = std::make_shared<PresenceMask>(Private{}, std::move(conn));
    mask->init();
    return mask;
}

PresenceMask::PresenceMask(Private, std::shared_ptr<bmc::dbus::Connection> conn)
    : conn_(std::move(conn)), retry_(conn_->io())
{}

PresenceMask::~PresenceMask()
{
    // An exception leaving a destructor would end the process, so a failed cancel is only logged.
    try {
        if (pending_.isPending()) {
            pending_.cancel();
        }
    } catch (const std::exception& e) {
        bmc::err() << "Cannot cancel the BitMask read: " << e.what() << "\n";
    }
}

void PresenceMask::init()
{
    // The callbacks are stored in members of this object; a shared_ptr in them would form a cycle
    // and it would never be destroyed.
    const std::weak_ptr<PresenceMask> weak = weak_from_this();
    // The match goes in before the owner is asked for, so that a change
    // between the two is not missed.
    match_ = std::make_unique<bmc::dbus::Match>(conn_, bitMaskRule(), [weak](sdbus::Message& m) {
        if (auto self = weak.lock()) {
            self->onBitMaskChanged(m);
        }
    });
    follower_ = std::make_unique<bmc::dbus::ServiceFollower>(conn_, slotService,
                                                             [weak](const std::string&) {
                                                                 if (auto self = weak.lock()) {
                                                                     self->readBitMask();
                                                                 }
                                                             });
    // Covers a service that was running before this object was made. A second read would do no
    // harm, as it replaces the first.
    if (follower_->hasOwner()) {
        readBitMask();
    }
}

void PresenceMask::readBitMask()
{
    // Only the reply to the latest read counts. If a new owner appears while read 3 is pending,
    // that call is cancelled and read 4 starts; a late answer to 3 finds 3 != 4 and is dropped, so
    // an old owner's mask cannot replace the new one's.
    const unsigned generation = ++generation_;
    retry_.cancel();
    if (pending_.isPending()) {
        pending_.cancel();
    }
    auto done = [weak = weak_from_this(), generation](const sdbus::Error* error,
                                                      sdbus::MethodReply& reply) {
        if (auto self = weak.lock()) {
            self->onBitMaskRead(generation, error, reply);
        }
    };
    try {
        // The retry period is also the call's time limit, so a silent service ends up in the same
        // failure path as one that answers with an error.
        pending_ = conn_->asyncCall(
            slotService, slotPath, propertiesInterface, "Get", std::move(done),
            std::chrono::duration_cast<std::chrono::microseconds>(bmc::scaled(maskRetryPeriod)),
            std::string(slotInterface), std::string("BitMask"));
    } catch (const sdbus::Error& e) {
        // A call that cannot be sent throws here and may never reach the callback, so it is handed
        // to the same retry logic.
        readFailed(e.getMessage());
    }
}

void PresenceMask::readFailed(const std::string& why)
{
    // Said once for a run of failures, not at every attempt.
    if (!readFailing_) {
        bmc::err() << "BitMask cannot be read from " << slotService << ": " << why
                   << "; asking again every " << maskRetryPeriod.count() << " s\n";
        readFailing_ = true;
    }
    // Without an owner there is nobody to ask: the next owner is read when
    // it comes.
    if (!follower_ || !follower_->hasOwner()) {
        return;
    }
    // Setting a new expiry cancels a wait that is still pending, so at most one retry is due at a
    // time.
    retry_.expires_after(bmc::scaled(maskRetryPeriod));
    retry_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        auto self = weak.lock();
        // A cancelled wait arrives with an error, and the owner may have gone during the wait;
        // neither leads to a read.
        if (!error && self && self->follower_->hasOwner()) {
            self->readBitMask();
        }
    });
}

void PresenceMask::onBitMaskRead(unsigned generation, const sdbus::Error* error,
                                 sdbus::MethodReply& reply)
{
    // Tested before the error, so that a superseded call's failure neither logs nor schedules a
    // retry.
    if (generation != generation_) {
        return;
    }
    if (error != nullptr) {
        readFailed(error->getMessage());
        return;
    }
    // The single value is put into a map so that bitMaskOf applies the same type check to replies
    // as to signals.
    discrete::PropertyMap read;
    try {
        sdbus::Variant value;
        reply >> value;
        read.emplace("BitMask", std::move(value));
    } catch (const sdbus::Error& e) {
        bmc::err() << "BitMask cannot be read from " << slotService << ": " << e.getMessage()
                   << "\n";
        return;
    }
    // Ends the run of failures, so the next one is logged again.
    readFailing_ = false;
    take(bitMaskOf(read), "reply");
}

void PresenceMask::onBitMaskChanged(sdbus::Message& message)
{
    if (bmc::dbus::isErrorMessage(message)) {
        bmc::err() << "callback method error\n";
        return;
    }
    std::string interface;
    discrete::PropertyMap changed;
    try {
        // The signal also carries a list of invalidated properties, which is left unread.
        message >> interface >> changed;
    } catch (const sdbus::Error& e) {
        bmc::err() << "Unreadable PropertiesChanged from " << slotService << ": " << e.getMessage()
                   << "\n";
        return;
    }
    // The rule names them already; a signal of any other object or
    // interface is not the mask's.
    if (message.getPath() != std::string(slotPath) || interface != slotInterface) {
        return;
    }
    take(bitMaskOf(changed), "signal");
}

// Both replies and signals end here. A refused or absent mask leaves the last good one in force.
void PresenceMask::take(const MaskUpdate& update, const char* from)
{
    if (!update.problem.empty()) {
        bmc::err() << "BitMask " << from << " of " << slotService << " ignored: " << update.problem
                   << "\n";
        return;
    }
    if (!update.mask) {
        return;
    }
    // Noted before the assignment, which makes the mask known for good. The callback runs after
    // it, because the sensors it wakes read the stored value, and later masks do not call it.
    const bool first = !nicbayPresenceMask;
    nicbayPresenceMask = *update.mask;
    bmc::out() << " nicbayocp_global_precense_mask::" << *update.mask << "\n";
    if (first && known_) {
        known_();
    }
}

} // namespace bmc::nicbayprobe

NicbayOCPSensor::NicbayOCPSensor(const std::string& name, const std::string& objectPath,
                                 int enabled, const DiscreteSensorProperties& properties,
                                 uint8_t slotIndex, const bmc::nicbayprobe::PresenceMask& mask,
                                 boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer)
    : DiscreteSensor(bmc::sensorutil::underscoreSpaces(name), objectPath, enabled, properties),
      slotIndex(slotIndex), objectServer(objectServer), waitTimer(io, bmc::nicbayprobe::pollPeriod),
      mask(mask)
{
    // Until the mask is known the sensor claims neither presence nor
    // absence.
    if (!mask.value()) {
        startUnknown();
    }
    // Reads the member rather than the parameter of the same name, since startUnknown may just
    // have changed the state.
    bmc::out() << name << " : " << (this->enabled != 0 ? "Enabled\n" : "Disabled\n");
    createInterfaces(objectServer);
    setInitialProperties(37);
}

NicbayOCPSensor::~NicbayOCPSensor()
{
    waitTimer.cancel();
    removeInterfaces(objectServer);
}

void NicbayOCPSensor::startPolling()
{
    // Kept out of the constructor, where weak_from_this is still empty. The weak pointer also
    // means that a pending poll does not keep a dropped sensor alive.
    waitTimer.rearm(weak_from_this());
}

void NicbayOCPSensor::showSlot(uint16_t known)
{
    setEnabled(1);
    // With the mask 0x0005, indexes 0 and 2 are present, printed as slots 1 and 3, while index 1
    // is absent and gets 2.0. The limit of 16 keeps the shift within the mask's width.
    const bool present = slotIndex < 16 && ((known >> slotIndex) & 1u) != 0;
    updateValue(present ? 1.0 : 2.0);
    bmc::out() << (present ? " Present:" : " Absent:") << slotIndex + 1 << "\n";
}

void NicbayOCPSensor::pollSensor()
{
    // Without a mask the sensor stays as it is, but the timer is still set again so that polling
    // goes on.
    if (const auto known = mask.value()) {
        showSlot(*known);
    }
    waitTimer.rearm(weak_from_this());
}

void NicbayOCPSensor::maskArrived()
{
    const auto known = mask.value();
    // A sensor that is no longer unknown keeps to its polls, which avoids a second Enabled line
    // for it.
    if (!known || !isUnknown()) {
        return;
    }
    bmc::out() << name << " : Enabled\n";
    showSlot(*known);
}

void NicbayProbeDaemon::start(boost::asio::io_context& io)
{
    frame = bmc::discrete::DaemonFrame::start(
        io, {bmc::nicbayprobe::busName, bmc::nicbayprobe::configInterface},
        [this](bmc::discrete::DaemonFrame& f) {
            createSensors(f.io(), f.objectServer(), *f.connection(), f.configPath());
            return true;
        });
    // Started here rather than with the sensors, so that the first read can finish while the
    // configuration settles and the sensors can begin with a known state.
    followMask(frame->connection());
}

void NicbayProbeDaemon::followMask(const std::shared_ptr<bmc::dbus::Connection>& conn)
{
    presenceMask = bmc::nicbayprobe::PresenceMask::start(conn);
    presenceMask->whenKnown([this] { onMaskKnown(); });
}

// The mask came after the sensors were made (its Get reply was slower than
// the settle timer): they show it now rather than at their next poll.
void NicbayProbeDaemon::onMaskKnown()
{
    for (const auto& [name, sensor] : sensors) {
        if (auto* slot = dynamic_cast<NicbayOCPSensor*>(sensor.get())) {
            slot->maskArrived();
        }
    }
}

std::optional<uint8_t> NicbayProbeDaemon::readSlotNumber(unsigned index,
                                                         bmc::dbus::Connection& connection,
                                                         const std::string& configObjectPath)
{
    const std::string interface = bmc::nicbayprobe::slotInterfaceName(index);
    const auto reply = bmc::discrete::getAllProperties(
        connection, bmc::discrete::entityManagerService, configObjectPath, interface);
    if (!reply) {
        bmc::err() << "ocp nicbay sensor Properties were not configured\n";
        return std::nullopt;
    }
    std::string printed;
    const auto choice = bmc::nicbayprobe::parseSlotNumber(*reply, printed);
    bmc::out() << printed;
    // An out-of-range number has no problem text, as its line was printed just above; the slot is
    // still refused through the empty index.
    if (!choice.problem.empty()) {
        bmc::err() << interface << " skipped: " << choice.problem << "\n";
    }
    return choice.slotIndex;
}

void NicbayProbeDaemon::createSensors(boost::asio::io_context& io,
                                      bmc::dbus::ObjectServer& objectServer,
                                      bmc::dbus::Connection& connection,
                                      const std::string& configObjectPath)
{
    if (created) {
        return;
    }
    // Not taken back later: the configuration is gone through once, even if no slot yields a
    // sensor.
    created = true;
    // Serves callers that come here without start(). The sensors hold a reference to the mask
    // object, so it must exist before the first of them.
    if (!presenceMask) {
        followMask(connection.shared_from_this());
    }
    for (unsigned i = 0; i < bmc::nicbayprobe::sensorCount; ++i) {
        const auto slot = readSlotNumber(i, connection, configObjectPath);
        if (!slot) {
            continue;
        }
        // The name follows the configuration index, not the slot number: index 0 with SLNumber 5
        // makes Nicbay1_OCP_Pres, which watches bit 4.
        const std::string name = "Nicbay" + std::to_string(i + 1) + "_OCP_Pres";
        sensors.erase(name);
        try {
            auto sensor = std::make_shared<NicbayOCPSensor>(
                name, bmc::nicbayprobe::sensorRoot + name, 1, properties, *slot, *presenceMask, io,
                objectServer);
            sensors.emplace(name, sensor);
            // Comes after the constructor has succeeded and a shared_ptr owns the sensor. If the
            // constructor throws NotOnBus, nothing is stored or polled and the next slot is tried.
            sensor->startPolling();
        } catch (const bmc::discrete::NotOnBus& e) {
            bmc::err() << name << " not created: " << e.what() << "\n";
        }
    }
}
