/*
 * Publishes three sensors for each power supply, all derived from one 16-bit status word in shared
 * memory. Creation needs the configuration object's properties first and then the power daemon's
 * PSUCount; while that daemon has no owner on the bus, the second half is put off until it has one
 * and a settle time has passed. Afterwards each sensor polls on its own timer, reading through the
 * one StatusWords object they share, which keeps the last good word of each supply. The signal and
 * settle callbacks check the alive token first, so they do nothing once the daemon object is gone.
 */
#include "supplystateprobe.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "discrete/sensor_config.hpp"
#include "lineout/lineout.hpp"

#include <segmem.h>
#include <stdexcept>

namespace bmc::supplystateprobe {

namespace {

// PropertiesChanged of the power daemon's interface, from the power daemon
// only. What changed is not read: the signal only prompts the creation.
std::string powerMatchRule()
{
    return std::string("type='signal',sender='") + powerService +
           "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='" +
           powerPath + "',arg0='" + powerInterface + "'";
}

const char* suffix(Kind kind)
{
    switch (kind) {
        case Kind::status:
            return "_Status";
        case Kind::presence:
            return "_Presence";
        case Kind::pgFail:
            return "_PG_FAIL";
    }
    return "";
}

uint8_t initialType(Kind kind)
{
    switch (kind) {
        case Kind::status:
            return 8;
        case Kind::presence:
            return 37;
        case Kind::pgFail:
            return 2;
    }
    return 0;
}

} // namespace

std::string sensorName(unsigned n, Kind kind)
{
    return "PSU" + std::to_string(n) + suffix(kind);
}

// Only the presence sensor stays enabled without a supply; the other two turn disabled but still
// carry a value. Word 0x0009 (present, power-good failure) gives status {1, 9}, presence {1, 1}
// and pgFail {1, 2}; word 0x0008 gives {0, 8}, {1, 2} and {0, 2}.
Reading readingOf(Kind kind, uint16_t word)
{
    const bool present = (word & presentBit) != 0;
    switch (kind) {
        case Kind::status:
            return {static_cast<uint8_t>(present ? 1 : 0), static_cast<double>(word)};
        case Kind::presence:
            return {1, present ? 1.0 : 2.0};
        case Kind::pgFail:
            return {static_cast<uint8_t>(present ? 1 : 0),
                    (word & powerGoodFailBit) != 0 ? 2.0 : 1.0};
    }
    return {0, 0.0};
}

SupplyCount supplyCount(const discrete::PropertyMap& reply)
{
    discrete::PropertyReader reader(reply);
    // A missing property and one of the wrong type part ways here: the first leaves count empty
    // with the reader still ok, the second makes ok() false and throws.
    const auto count = reader.optional<uint64_t>("PSUCount");
    if (!reader.ok()) {
        throw std::runtime_error("PSUCount of " + std::string(powerService) + ": " +
                                 reader.summary());
    }
    SupplyCount result;
    // Without a PSUCount the default stands, which is both supplies and no note.
    if (!count) {
        return result;
    }
    // Compared whole: a count is never cut to a smaller number.
    if (*count > maxSupplies) {
        // A count of 3 becomes 2 with a note. So does 4294967297, which a cast to a 32-bit int
        // before the comparison would have turned into 1.
        result.count = static_cast<int>(maxSupplies);
        result.note = "PSUCount " + std::to_string(*count) +
                      " is above 2: only PSU1 and PSU2 have a status word";
    } else {
        result.count = static_cast<int>(*count);
    }
    return result;
}

SegmentRead sharedMemoryRead()
{
    return [](void* buffer, int offset, int length) {
        return Quor_shm_memread(statusSegment, buffer, offset, length);
    };
}

std::optional<uint16_t> StatusWords::readWord(unsigned index)
{
    if (index >= maxSupplies) {
        bmc::err() << "invalid index \n";
        return std::nullopt;
    }
    uint8_t bytes[2] = {0, 0};
    // The words lie next to each other, two bytes apiece, so index 1 starts at statusOffset + 2.
    // Anything but 0 from the read is a failure, and the word stored earlier for this index is
    // then kept.
    if (read_(bytes, statusOffset + 2 * static_cast<int>(index), 2) != 0) {
        bmc::err() << "Error reading shared memory for psu status\n";
        return std::nullopt;
    }
    // Kept in the controller's little-endian order.
    const auto word = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    psuStatusWords[index] = word;
    return word;
}

int StatusWords::readPsuStatusWord(unsigned index)
{
    const auto word = readWord(index);
    // Gives the present bit alone, not the whole word. A failed read and an absent supply both
    // come back as 0, so a caller that must tell them apart needs readWord().
    return word ? (*word & presentBit) : 0;
}

} // namespace bmc::supplystateprobe

SupplyStateProbe::SupplyStateProbe(const std::string& name, const std::string& objectPath,
                                   int enabled, uint8_t psuIndex, bmc::supplystateprobe::Kind kind,
                                   const DiscreteSensorProperties& properties,
                                   bmc::supplystateprobe::StatusWords& words,
                                   boost::asio::io_context& io,
                                   bmc::dbus::ObjectServer& objectServer)
    : DiscreteSensor(bmc::sensorutil::underscoreSpaces(name), objectPath, enabled, properties),
      psuIndex(psuIndex), kind(kind), objectServer(objectServer),
      waitTimer(io, bmc::supplystateprobe::pollPeriod), words(words)
{
    createInterfaces(objectServer);
    // A supply whose word has not been read shows as unknown until it is.
    if (!words.word(psuIndex)) {
        startUnknown();
    }
    setInitialProperties(bmc::supplystateprobe::initialType(kind));
}

SupplyStateProbe::~SupplyStateProbe()
{
    // Both steps work on references or timers owned elsewhere in part: the object server must
    // outlive the sensor, as its interfaces are taken off it here.
    waitTimer.cancel();
    removeInterfaces(objectServer);
}

void SupplyStateProbe::startPolling()
{
    // Kept out of the constructor because weak_from_this() is empty until a shared_ptr owns the
    // sensor. The weak pointer also means that a pending wait does not keep an erased sensor
    // alive.
    waitTimer.rearm(weak_from_this());
}

void SupplyStateProbe::pollSensor()
{
    checkPsu();
    // Reached after a failed read too, since checkPsu() just returns then; polling goes on and
    // picks the supply up once its word can be read.
    waitTimer.rearm(weak_from_this());
}

void SupplyStateProbe::checkPsu()
{
    // A supply never read stays unknown; a failed read publishes nothing
    // new. The first word read after an unknown start is the starting
    // state: only what changes after it is recorded.
    const auto word = words.readWord(psuIndex);
    if (!word) {
        return;
    }
    const auto reading = bmc::supplystateprobe::readingOf(kind, *word);
    takeReading(reading.enabled, reading.value);
}

SupplyStateProbeDaemon::SupplyStateProbeDaemon(bmc::supplystateprobe::SegmentRead read)
    : psuStatusWords(std::move(read))
{}

void SupplyStateProbeDaemon::start(boost::asio::io_context& io)
{
    bmc::discrete::FrameSettings settings{bmc::supplystateprobe::busName,
                                          bmc::supplystateprobe::configInterface};
    // Each later settle of the configuration says that it changes nothing.
    settings.report.settled = [this] {
        bmc::err() << "timer is called\n";
        // frame is still null while DaemonFrame::start() runs, hence the test before created().
        if (sensorsCreated && frame && frame->created()) {
            bmc::err() << "Returning from here \n";
        }
    };
    frame = bmc::discrete::DaemonFrame::start(
        io, std::move(settings), [this](bmc::discrete::DaemonFrame& f) {
            createSensorsOnce(f.io(), f.objectServer(), *f.connection(), f.configPath());
            // True also while the power daemon is still awaited, when no sensor exists yet; false
            // after a configuration object without usable properties.
            return sensorsCreated;
        });
    // Comes after the frame is assigned, because it takes the object server and connection from
    // it. The path is fetched through a function so that each signal uses the configuration path
    // of that moment.
    followPower(io, frame->objectServer(), frame->connection(),
                [this] { return frame->configPath(); });
}

void SupplyStateProbeDaemon::followPower(boost::asio::io_context& io,
                                         bmc::dbus::ObjectServer& objectServer,
                                         const std::shared_ptr<bmc::dbus::Connection>& connection,
                                         std::function<std::string()> configPath)
{
    // Needed before the match is made: a signal leads to settlePower(), which uses the timer
    // without testing it.
    powerTimer.emplace(io);
    createFromPowerSignal = [this, &io, &objectServer, conn = connection.get(),
                             configPath = std::move(configPath)] {
        createSensorsOnce(io, objectServer, *conn, configPath());
    };
    powerMatch = std::make_unique<bmc::dbus::Match>(
        connection, bmc::supplystateprobe::powerMatchRule(),
        [this, weak = std::weak_ptr<int>(alive)](sdbus::Message& m) {
            if (weak.lock()) {
                onPowerChanged(m);
            }
        });
}

void SupplyStateProbeDaemon::onPowerChanged(sdbus::Message& message)
{
    if (bmc::dbus::isErrorMessage(message)) {
        bmc::err() << "callback method error\n";
        return;
    }
    settlePower();
}

void SupplyStateProbeDaemon::settlePower()
{
    // Setting the expiry cancels a wait that is still pending.
    powerTimer->expires_after(bmc::scaled(bmc::supplystateprobe::powerSettleTime));
    // Each further signal starts the wait afresh, so a burst of changes ends in one call without
    // an error; the waits cut short arrive with an error and are dropped in onPowerSettled().
    powerTimer->async_wait(
        [this, weak = std::weak_ptr<int>(alive)](const boost::system::error_code& error) {
            if (weak.lock()) {
                onPowerSettled(error);
            }
        });
}

void SupplyStateProbeDaemon::onPowerSettled(const boost::system::error_code& error)
{
    if (error) {
        return;
    }
    if (waitingForPower) {
        // The power daemon may have left the bus again during the settle time. The wait then stays
        // open, and its next arrival starts another settle.
        if (powerFollower && powerFollower->hasOwner()) {
            // Cleared before creating, so that a later settle takes the ordinary path and stops at
            // the sensorsCreated test instead of creating again.
            waitingForPower = false;
            finishCreation();
        }
        return;
    }
    createFromPowerSignal();
}

void SupplyStateProbeDaemon::createSensorsOnce(boost::asio::io_context& io,
                                               bmc::dbus::ObjectServer& objectServer,
                                               bmc::dbus::Connection& connection,
                                               const std::string& configObjectPath)
{
    if (sensorsCreated) {
        bmc::err() << "Returning from here \n";
        return;
    }
    // Claims the creation rather than reporting it done: it stays set through the wait for the
    // power daemon, which keeps further signals and configuration changes from starting a second
    // one.
    sensorsCreated = true;
    if (!getSensorProperties(connection, configObjectPath, bmc::supplystateprobe::configInterface,
                             statusProperties)) {
        // No sensor of that object; a later one may do.
        sensorsCreated = false;
        return;
    }
    // A power daemon that starts after this one is waited for, not taken
    // for a failure.
    powerFollower = std::make_unique<bmc::dbus::ServiceFollower>(
        connection.shared_from_this(), bmc::supplystateprobe::powerService,
        [this](const std::string&) {
            // It owns its name a moment before it serves its object: the
            // count is read once the settle time has passed.
            if (waitingForPower) {
                settlePower();
            }
        });
    // Tested after the follower exists, so an arrival between the two steps is not lost. Until
    // waitingForPower is set, the follower's callback does nothing and this test decides.
    if (!powerFollower->hasOwner()) {
        // Empty only when followPower() has not run before this call.
        if (!powerTimer) {
            powerTimer.emplace(io);
        }
        waitingForPower = true;
        // The configuration path is not captured, as the properties have been read by now. The
        // three captured references must stay valid until the power daemon comes.
        finishCreation = [this, &io, &objectServer, &connection] {
            readCountAndCreate(io, objectServer, connection);
        };
        bmc::err() << bmc::supplystateprobe::powerService
                   << " is not on the bus: the PSU sensors are created when it comes\n";
        return;
    }
    readCountAndCreate(io, objectServer, connection);
}

void SupplyStateProbeDaemon::readCountAndCreate(boost::asio::io_context& io,
                                                bmc::dbus::ObjectServer& objectServer,
                                                bmc::dbus::Connection& connection)
{
    // Must come first: createSensors() loops up to the psuCount stored here.
    readPsuCount(connection);
    createSensors(io, objectServer);
}

void SupplyStateProbeDaemon::readPsuCount(bmc::dbus::Connection& connection)
{
    // A power daemon that answers with an error ends the daemon: without the
    // count there is nothing to create.
    auto reply =
        connection.call(bmc::supplystateprobe::powerService, bmc::supplystateprobe::powerPath,
                        "org.freedesktop.DBus.Properties", "GetAll",
                        std::string(bmc::supplystateprobe::powerInterface));
    bmc::discrete::PropertyMap properties;
    reply >> properties;
    const auto count = bmc::supplystateprobe::supplyCount(properties);
    if (!count.note.empty()) {
        bmc::err() << count.note << "\n";
    }
    psuCount = count.count;
}

void SupplyStateProbeDaemon::createSensors(boost::asio::io_context& io,
                                           bmc::dbus::ObjectServer& objectServer)
{
    using bmc::supplystateprobe::Kind;
    struct KindDescription
    {
        Kind kind;
        DiscreteSensorProperties& properties;
    };
    const KindDescription kinds[] = {{Kind::status, statusProperties},
                                     {Kind::presence, presenceProperties},
                                     {Kind::pgFail, pgFailProperties}};
    for (int n = 1; n <= psuCount; ++n) {
        const std::string base = std::string(bmc::supplystateprobe::sensorRoot) + "PSU" +
                                 std::to_string(n) + "_discrete/";
        // Names count from 1, status words from 0: PSU2_Status lives under PSU2_discrete/ and
        // reads index 1. A psuCount of 0 creates nothing.
        const auto index = static_cast<uint8_t>(n - 1);
        for (const auto& k : kinds) {
            const std::string name =
                bmc::supplystateprobe::sensorName(static_cast<unsigned>(n), k.kind);
            // Drops a former sensor of this name before its successor is built on the same object
            // path; emplace() below would also leave an existing entry in place.
            sensors.erase(name);
            // Writes through the reference into the daemon's own property set, which serves every
            // supply of this kind, so it has to be set before each construction.
            k.properties.entityInstance = static_cast<uint8_t>(n);
            try {
                // Unknown (Enabled 0) until the supply's word has been read.
                auto sensor = std::make_shared<SupplyStateProbe>(name, base + name, 1, index,
                                                                 k.kind, k.properties,
                                                                 psuStatusWords, io, objectServer);
                sensors.emplace(name, sensor);
                sensor->startPolling();
            } catch (const bmc::discrete::NotOnBus& e) {
                // Leaves out this one sensor and goes on with the rest; other exceptions end the
                // creation.
                bmc::err() << name << " not created: " << e.what() << "\n";
            }
        }
    }
}
