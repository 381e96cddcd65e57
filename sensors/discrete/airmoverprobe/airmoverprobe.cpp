/*
 * Publishes a sensor and a connector object on D-Bus for each usable fan in the configuration, and
 * follows the service that reports fan redundancy. start() hands the frame a callback that first
 * builds the fans, classed by their type readings, and then the redundancy sensor; both parts run
 * once. The redundancy service is looked up, subscribed to and read through asynchronous calls,
 * whose replies check aliveToken before they touch the daemon. Replies and signals end in
 * applyRedundancyStatus, which sets the redundancyState shared with the sensor.
 */
#include "airmoverprobe.hpp"

#include "dbus/connection.hpp"
#include "discrete/sensor_config.hpp"
#include "lineout/lineout.hpp"

#include <cstddef>
#include <cstring>
#include <systemd/sd-bus.h>
#include <vector>

namespace bmc::airmover {

// The two namespace keys also match paths and interfaces below the given ones, so the handler
// compares both again exactly.
std::string redundancyMatchRule(const std::string& sender)
{
    return "type='signal',sender='" + sender + "',member='PropertiesChanged',path_namespace='" +
           redundancyPath + "',arg0namespace='" + redundancyInterface + "'";
}

// A single named service is taken whatever it is called. Among several only redundancyServiceName
// will do, and without it the result is an empty service with a problem text. No named service
// gives both empty, which is not reported as a conflict.
RedundancyChoice
chooseRedundancyService(const std::map<std::string, std::vector<std::string>>& services)
{
    std::vector<std::string> named;
    for (const auto& [name, interfaces] : services) {
        // Names that begin with ':' are unique connection names. They change when a service
        // restarts, so they are no use for following it.
        if (!name.empty() && name[0] != ':') {
            named.push_back(name);
        }
    }
    if (named.size() == 1) {
        return {named.front(), ""};
    }
    if (named.empty()) {
        return {};
    }
    std::string listed;
    for (const auto& name : named) {
        if (name == redundancyServiceName) {
            return {name, ""};
        }
        listed += (listed.empty() ? "" : ", ") + name;
    }
    return {"", std::to_string(named.size()) + " services serve " + redundancyPath + " (" + listed +
                    "), none of them " + redundancyServiceName + ": none followed"};
}

} // namespace bmc::airmover

namespace {

using bmc::airmover::AirMoverProbe;
using bmc::airmover::FanRedundancySensor;

void reportProblems(const std::string& what, const std::vector<std::string>& problems)
{
    std::string why;
    for (const auto& p : problems) {
        why += (why.empty() ? "" : "; ") + p;
    }
    bmc::err() << what << ": " << why << "\n";
}

// The connector's one property, read from the connector's own storage.
const sd_bus_vtable connectorVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Present", "b", nullptr, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

} // namespace

// A fan's connector object: its Present ("b" is an int in sd-bus's
// storage), registered straight on the connection. The storage lives as
// long as the registration.
struct AirMoverDaemon::Connector
{
    int present = 0;
    sd_bus_slot* slot = nullptr;
    // The slot is released before the storage goes, which takes the object off the bus while
    // `present` is still valid. A null slot, left by a failed registration, is accepted by the
    // unref.
    ~Connector() { sd_bus_slot_unref(slot); }
};

AirMoverDaemon::AirMoverDaemon(std::unique_ptr<THERMAL_LOG> thermalLog)
    : thermalLog(std::move(thermalLog))
{}

// Defined here because destroying the stored connectors needs the complete Connector type, which
// only this file has.
AirMoverDaemon::~AirMoverDaemon() = default;

// The callback makes the fans before the redundancy sensor. watchRedundancy is called after that
// as well; if the callback has already begun a lookup or found the service, the call does nothing
// more.
void AirMoverDaemon::start(boost::asio::io_context& io)
{
    frame = bmc::discrete::DaemonFrame::start(
        io, {bmc::airmover::busName, bmc::airmover::configInterface},
        [this](bmc::discrete::DaemonFrame& f) {
            // Every fan object counts: none is skipped as a whole.
            createSensors(f.io(), f.objectServer(), f.connection(), f.configPaths());
            createRedundancySensor(f.io(), f.objectServer(), f.connection());
            return true;
        });
    watchRedundancy(frame->connection());
}

// Nothing in here stops the fans from being made: a missing reply leaves the platform name as it
// was, and unusable keys are reported while the rest are applied. The thermal log is optional and
// skipped when null.
void AirMoverDaemon::readPlatformType(bmc::dbus::Connection& connection)
{
    const auto reply = bmc::discrete::getAllProperties(
        connection, bmc::discrete::entityManagerService, bmc::airmover::platTypePath,
        bmc::airmover::platTypeInterface);
    if (!reply) {
        bmc::err() << "Properties were not configured\n";
        return;
    }
    std::vector<std::string> problems;
    const auto strings = bmc::airmover::parsePlatformStrings(*reply, problems);
    if (!problems.empty()) {
        reportProblems(std::string(bmc::airmover::platTypeInterface) + " keys skipped", problems);
    }
    if (strings.name) {
        state.platformName = *strings.name;
    }
    if (thermalLog != nullptr) {
        bmc::airmover::writePlatformStrings(thermalLog->base(), thermalLog->size(), strings);
    }
}

void AirMoverDaemon::createSensors(boost::asio::io_context& io,
                                   bmc::dbus::ObjectServer& objectServer,
                                   const std::shared_ptr<bmc::dbus::Connection>& conn,
                                   const std::set<std::string>& configObjectPaths)
{
    if (sensorsCreated) {
        return;
    }
    // Set before the work, so a run that returns early, say with no configuration paths, also
    // counts as the one run.
    sensorsCreated = true;
    connection = conn;
    if (configObjectPaths.empty()) {
        return;
    }
    // The set is sorted, so this is the lowest path by string order, and its board is used for
    // every fan. Names are appended without a separator, which boardPath has to supply.
    const std::string board = bmc::airmover::boardPath(*configObjectPaths.begin());
    const std::string fanTypePath = board + "Fan_Type";

    readPlatformType(*conn);

    const auto windows = bmc::discrete::getAllProperties(
        *conn, bmc::discrete::entityManagerService, fanTypePath, bmc::airmover::fanTypeInterface);
    if (!windows) {
        bmc::err() << "Properties were not configured\n";
        return;
    }
    std::vector<std::string> problems;
    // The limits are needed to class any fan, so without them no fan sensor or connector is made.
    const auto limits = bmc::airmover::parseFanTypeLimits(*windows, problems);
    if (!limits) {
        reportProblems(fanTypePath + " skipped", problems);
        return;
    }
    state.limits = *limits;
    // From here on GetFanType answers from fanTypeByName; before this it returns an empty string.
    state.configured = true;

    // Indexed by fan type, so a type that is counted must be below 4; noType is kept out below.
    unsigned counts[4] = {};
    for (const auto& path : configObjectPaths) {
        bmc::out() << path << "\n";
        const auto reply = bmc::discrete::getAllProperties(
            *conn, bmc::discrete::entityManagerService, path, bmc::airmover::configInterface);
        if (!reply) {
            // The other fans are still made.
            bmc::err() << "Fan sensor properties were not configured\n";
            continue;
        }
        const auto fan = bmc::airmover::parseFanConfig(*reply, problems);
        if (!fan) {
            reportProblems(path + " skipped", problems);
            continue;
        }
        bmc::err() << "idx =" << static_cast<unsigned>(fan->index) << "\n";
        bmc::out() << "sensorName:" << fan->name << "\n";

        const std::string base = bmc::sensorutil::underscoreSpaces(fan->name);
        const auto reading = bmc::airmover::readFanTypeAdc(fan->index);
        // The result when the reading fails. Such a fan still gets a sensor and a connector, as
        // absent: with the base name Fan_1 the sensor is called Fan_1_NOFan.
        bmc::airmover::Classification found{bmc::airmover::noType, "_NOFan", false};
        if (reading) {
            found = bmc::airmover::classify(state.limits, *reading);
        } else {
            bmc::err() << fan->name << ": no fan type reading; taken as no fan\n";
        }
        const std::string sensorName = base + found.suffix;
        const std::string sensorPath = bmc::airmover::sensorRoot + sensorName;
        const std::string connectorPath = board + sensorName;
        // Checked before anything is counted or stored, so a fan skipped here affects neither the
        // system fan type nor GetFanType.
        if (sensorPath.size() > bmc::airmover::maxPathLength ||
            connectorPath.size() > bmc::airmover::maxPathLength) {
            bmc::err() << path << " skipped: the object path of " << sensorName
                       << " is longer than 255 characters\n";
            continue;
        }
        if (found.type != bmc::airmover::noType) {
            ++counts[found.type];
        }
        fanTypeByName[fan->name] = found.suffix;
        // Worked out again after each fan from the counts so far, so it covers all the counted
        // fans only when the loop is done.
        state.systemFanType =
            bmc::airmover::majorityType(counts[bmc::airmover::standard],
                                        counts[bmc::airmover::silver], counts[bmc::airmover::gold]);

        // A sensor of the same name goes first, so that the new one takes
        // its object path.
        airMoverProbes.erase(sensorName);
        std::shared_ptr<AirMoverProbe> sensor;
        // A sensor that cannot get onto the bus costs only this fan its sensor and connector; the
        // loop goes on with the next path.
        try {
            sensor =
                std::make_shared<AirMoverProbe>(sensorName, sensorPath, 1, AirMoverProbe::ipmi, io,
                                                objectServer, fan->index, state, found.type);
        } catch (const bmc::discrete::NotOnBus& e) {
            bmc::err() << path << " skipped: " << e.what() << "\n";
            continue;
        }
        airMoverProbes[sensorName] = sensor;
        sensor->pollSensor();

        registerConnector(*conn, connectorPath, found.present);
    }
}

// Adds one constant Present object to the bus. The first connector at a path stays and a later one
// is refused, unlike the sensors, where the newer replaces the older.
void AirMoverDaemon::registerConnector(bmc::dbus::Connection& conn, const std::string& path,
                                       bool present)
{
    if (connectorObjects.count(path) != 0) {
        bmc::err() << path << ": a connector of this name exists; none is added\n";
        return;
    }
    // The vtable reads Present at offset 0 of the connector.
    static_assert(offsetof(Connector, present) == 0);
    // On the heap because sd-bus keeps the raw pointer: moving the unique_ptr into the map leaves
    // the address unchanged. If the registration fails, the connector is freed on return.
    auto connector = std::make_unique<Connector>();
    connector->present = present ? 1 : 0;
    int rc = sd_bus_add_object_vtable(conn.sdBus(), &connector->slot, path.c_str(),
                                      bmc::airmover::connectorInterface, connectorVtable,
                                      connector.get());
    if (rc < 0) {
        bmc::err() << path << ": cannot add the connector: " << std::strerror(-rc) << "\n";
        return;
    }
    rc = sd_bus_emit_interfaces_added(conn.sdBus(), path.c_str(), bmc::airmover::connectorInterface,
                                      nullptr);
    // Only the announcement failed. The object is registered and readable, so it is kept.
    if (rc < 0) {
        bmc::err() << path << ": cannot announce the connector: " << std::strerror(-rc) << "\n";
    }
    conn.kick();
    connectorObjects.emplace(path, std::move(connector));
}

std::map<std::string, bool> AirMoverDaemon::connectors() const
{
    std::map<std::string, bool> out;
    for (const auto& [path, c] : connectorObjects) {
        out[path] = c->present != 0;
    }
    return out;
}

// Looks up the name as written in the configuration, not the sensor name with its suffix. An
// unknown name gives the same empty string as a daemon without limits.
std::string AirMoverDaemon::getFanType(const std::string& name) const
{
    if (!state.configured) {
        return "";
    }
    const auto it = fanTypeByName.find(name);
    return it == fanTypeByName.end() ? "" : it->second;
}

void AirMoverDaemon::createRedundancySensor(boost::asio::io_context& io,
                                            bmc::dbus::ObjectServer& objectServer,
                                            const std::shared_ptr<bmc::dbus::Connection>& conn)
{
    if (redundancySensorCreated) {
        return;
    }
    redundancySensorCreated = true;
    connection = conn;
    // The service may have come up since the start: look again, and read
    // its Status now.
    if (redundancyOwner) {
        readRedundancyStatus();
    } else {
        watchRedundancy(conn);
    }

    // The old sensor is released first so that its object path is free for the new one.
    redundancySensors.erase(bmc::airmover::redundancySensorName);
    std::shared_ptr<FanRedundancySensor> sensor;
    try {
        sensor = std::make_shared<FanRedundancySensor>(
            bmc::airmover::redundancySensorName,
            std::string(bmc::airmover::sensorRoot) + bmc::airmover::redundancySensorName, 1,
            FanRedundancySensor::ipmi, io, objectServer, redundancyState,
            [this, weak = std::weak_ptr<bool>(aliveToken)] {
                if (weak.lock()) {
                    recheckRedundancyService();
                }
            });
    } catch (const bmc::discrete::NotOnBus& e) {
        bmc::err() << bmc::airmover::redundancySensorName << " not made: " << e.what() << "\n";
    }
    if (sensor) {
        redundancySensors[bmc::airmover::redundancySensorName] = sensor;
    }

    // Added even when the redundancy sensor could not be made, as GetFanType depends only on the
    // fans.
    fanStatusType = objectServer.addInterface(bmc::airmover::fanStatusTypePath,
                                              bmc::airmover::fanStatusTypeInterface);
    fanStatusType->registerMethod(
        "GetFanType", [this](const std::string& name) { return getFanType(name); },
        bmc::dbus::Caller::anyone);
    if (!fanStatusType->initialize()) {
        bmc::err() << "cannot add " << bmc::airmover::fanStatusTypeInterface << "\n";
    }

    if (sensor) {
        sensor->armTakeoverTimer();
        sensor->pollSensor();
    }
    bmc::airmover::disableAuxFans();
}

// At most one lookup is under way, and none starts while a service is being followed. Callers may
// therefore call this as often as they like.
void AirMoverDaemon::watchRedundancy(const std::shared_ptr<bmc::dbus::Connection>& conn)
{
    connection = conn;
    if (lookingUp || redundancyOwner) {
        return;
    }
    lookingUp = true;
    // Asks the object mapper who serves the redundancy path with that interface. The reply maps
    // each service name to its interfaces, the form chooseRedundancyService takes.
    conn->asyncCall(
        "xyz.openbmc_project.ObjectMapper", "/xyz/openbmc_project/object_mapper",
        "xyz.openbmc_project.ObjectMapper", "GetObject",
        [this, weak = std::weak_ptr<bool>(aliveToken)](const sdbus::Error* error,
                                                       sdbus::MethodReply& reply) {
            if (weak.lock()) {
                onRedundancyOwner(error, reply);
            }
        },
        std::chrono::microseconds{0}, std::string(bmc::airmover::redundancyPath),
        std::vector<std::string>{bmc::airmover::redundancyInterface});
}

void AirMoverDaemon::onRedundancyOwner(const sdbus::Error* error, sdbus::MethodReply& reply)
{
    // Cleared before any of the returns below; left set, it would block every later lookup.
    lookingUp = false;
    std::map<std::string, std::vector<std::string>> services;
    std::string why;
    if (error != nullptr) {
        why = error->getMessage();
    } else {
        try {
            reply >> services;
        } catch (const sdbus::Error& e) {
            why = e.getMessage();
        }
    }
    // After an error the map is empty, so the choice is empty too and the error text in `why` is
    // what gets logged.
    const auto choice = bmc::airmover::chooseRedundancyService(services);
    const std::string& service = choice.service;
    if (!service.empty()) {
        try {
            redundancyService = service;
            // Subscribed before the Status is read, so that a change made after the read still
            // arrives as a signal.
            redundancyMatch = std::make_unique<bmc::dbus::Match>(
                connection, bmc::airmover::redundancyMatchRule(service),
                [this](sdbus::Message& message) { onRedundancyStatusChanged(message); });
            redundancyOwner = std::make_unique<bmc::dbus::ServiceFollower>(
                connection, service, [this](const std::string&) { readRedundancyStatus(); });
        } catch (const sdbus::Error& e) {
            bmc::err() << "Cannot follow " << service << ": " << e.getMessage() << "\n";
            // Both are dropped together, because a leftover redundancyOwner would make
            // watchRedundancy return without looking again.
            redundancyMatch.reset();
            redundancyOwner.reset();
            return;
        }
        if (redundancyOwner->hasOwner()) {
            // Following succeeded, so a later failure is news again and will be logged.
            lookupReported = false;
            readRedundancyStatus();
            return;
        }
        // Gone since the mapper saw it: looked up again at the next check.
        why = service + " has no owner";
        redundancyMatch.reset();
        redundancyOwner.reset();
    } else if (!choice.problem.empty()) {
        why = choice.problem;
    }
    // Logged once per outage: repeated checks that keep failing stay silent until a service has
    // been followed in between.
    if (!lookupReported) {
        bmc::err() << "Fan redundancy service not found"
                   << (why.empty() ? std::string() : ": " + why) << "\n";
        lookupReported = true;
    }
}

// Called back by the redundancy sensor. A follower whose service has lost its owner is dropped
// first, since watchRedundancy does nothing while one exists; then a new lookup starts.
void AirMoverDaemon::recheckRedundancyService()
{
    if (redundancyOwner && redundancyOwner->hasOwner()) {
        return;
    }
    if (redundancyOwner) {
        bmc::err() << "Fan redundancy service " << redundancyService
                   << " left: looking it up again\n";
        redundancyMatch.reset();
        redundancyOwner.reset();
        redundancyService.clear();
    }
    if (connection) {
        watchRedundancy(connection);
    }
}

void AirMoverDaemon::readRedundancyStatus()
{
    if (!redundancyOwner || !redundancyOwner->hasOwner() || !connection) {
        return;
    }
    connection->asyncCall(
        redundancyOwner->owner(), bmc::airmover::redundancyPath, "org.freedesktop.DBus.Properties",
        "Get",
        [this, weak = std::weak_ptr<bool>(aliveToken)](const sdbus::Error* error,
                                                       sdbus::MethodReply& reply) {
            if (!weak.lock()) {
                return;
            }
            if (error != nullptr) {
                bmc::err() << "Cannot read the fan redundancy Status: " << error->getMessage()
                           << "\n";
                // A failed read leaves redundancyState at its last value.
                return;
            }
            sdbus::Variant status;
            try {
                reply >> status;
            } catch (const sdbus::Error& e) {
                bmc::err() << "Cannot read the fan redundancy Status: " << e.getMessage() << "\n";
                return;
            }
            applyRedundancyStatus(status, "read");
        },
        std::chrono::microseconds{0}, std::string(bmc::airmover::redundancyInterface),
        std::string("Status"));
}

void AirMoverDaemon::applyRedundancyStatus(const sdbus::Variant& status, const char* from)
{
    // Checked first because taking a string from a variant of another type would throw. The
    // previous state stays in force.
    if (!status.containsValueOfType<std::string>()) {
        bmc::err() << "Fan redundancy Status (" << from << ") is not a string ("
                   << status.peekValueType() << "); ignored\n";
        return;
    }
    const auto text = status.get<std::string>();
    bmc::out() << "Fan redundancy Status: " << text << std::endl;
    // Only the exact text "Full" gives 1. Everything else gives 2, including an empty string or
    // "full" in lower case.
    redundancyState = text == "Full" ? 1 : 2;
}

// Accepts a signal only from the present owner and at the exact path, then passes its Status on.
// Errors and unreadable content are logged and change nothing.
void AirMoverDaemon::onRedundancyStatusChanged(sdbus::Message& message)
{
    if (bmc::dbus::isErrorMessage(message)) {
        bmc::err() << "callback method error\n";
        return;
    }
    const std::string sender = message.getSender();
    const std::string path = message.getPath();
    if (!redundancyOwner || sender != redundancyOwner->owner() ||
        path != bmc::airmover::redundancyPath) {
        bmc::err() << "Fan redundancy signal from " << sender << " at " << path
                   << " is not the service's; ignored\n";
        return;
    }
    std::string interface;
    std::map<std::string, sdbus::Variant> changed;
    try {
        message >> interface >> changed;
    } catch (const sdbus::Error& e) {
        bmc::err() << "Fan redundancy signal unreadable: " << e.getMessage() << "\n";
        return;
    }
    // The match rule also lets longer interface names through, and they are dropped here without a
    // message.
    if (interface != bmc::airmover::redundancyInterface) {
        return;
    }
    // PropertiesChanged lists only what changed, so a signal without Status is normal and leaves
    // the state alone.
    if (const auto it = changed.find("Status"); it != changed.end()) {
        applyRedundancyStatus(it->second, "signal");
    }
}
