/*
 * Turns the configuration into running sensors. A constant table ties each configured Name to a
 * kind, an IPMI description and the keys that kind needs; the parser checks one index's properties
 * against it and collects what is wrong. The daemon's frame calls back into createSensors, which
 * reads, parses, builds, stores and first polls the sensors index by index. An index that gives no
 * reply, has problems, names no kind or throws NotOnBus while its sensor is built is skipped, and
 * the loop goes on with the next.
 */
#include "sundryprobe.hpp"

#include "discrete/sensor_config.hpp"
#include "fru_sensors.hpp"
#include "lineout/lineout.hpp"
#include "pin_sensors.hpp"

namespace bmc::sundryprobe {

namespace {

// Several kinds share one description: this one serves TPM_Presence1, LOM_Pres, Serial_Cable and
// KAVO, so an edit here changes all four.
const DiscreteSensorProperties presence{0x25, 0x6F, 0x07, 0x01, 0x0000, 0x0000, 0x0003};
const DiscreteSensorProperties panelPresence{0x25, 0x6F, 0x07, 0x01, 0x0002, 0x0002, 0x0003};
const DiscreteSensorProperties cableState{0x1B, 0x6F, 0x07, 0x01, 0x0002, 0x0002, 0x0003};
const DiscreteSensorProperties cablePresence{0x1B, 0x6F, 0x07, 0x01, 0x0000, 0x0000, 0x0003};
const DiscreteSensorProperties voltageState{0x02, 0x03, 0x07, 0x01, 0x0003, 0x0000, 0x0003};

// The descriptions and key lists must stay above the table: objects in one source file are
// initialized in the order of their definitions, and the table copies these.
const std::vector<const char*> pinKeys{"cpldPin"};
const std::vector<const char*> busKeys{"Bus",      "Address",       "gpioPin",
                                       "gpioPin1", "gpioCtrlData0", "gpioCtrlData1"};

// Takes the list by value so that it can be extended and returned. The kind's own keys come first:
// OCP_Pres ends up with 1 + 6 = 7 keys, KAVO with 4 + 6 = 10.
std::vector<const char*> withBus(std::vector<const char*> keys)
{
    keys.insert(keys.end(), busKeys.begin(), busKeys.end());
    return keys;
}

// findKind hands out pointers into this vector and IndexConfig keeps them; they stay valid because
// the vector is const and never grows. CMOS_Battery lists no keys because its needs depend on
// whether gpioPin is set, which parseIndexConfig settles.
const std::vector<SensorKind> kinds{
    {"CMOS_Battery", Kind::cmosBattery, {0x29, 0x6F, 0x07, 0x01, 0x0003, 0x0003, 0x0007}, {}},
    {"TPM_Presence1", Kind::tpmPresence, presence, pinKeys},
    {"DIMM_VSHORT", Kind::dimmVShort, voltageState, pinKeys},
    {"LOM_Pres", Kind::lomPresence, presence, pinKeys},
    {"Intrusion_Cable", Kind::intrusionCable, cableState, pinKeys},
    {"Intrusion", Kind::intrusion, {0x05, 0x6F, 0x07, 0x01, 0x0001, 0x0001, 0x0001}, pinKeys},
    {"Serial_Cable", Kind::serialCable, presence, pinKeys},
    {"RIO_VGA_Cable_Pres", Kind::rioVgaCable, cablePresence, pinKeys},
    {"RIO_Status", Kind::rioStatus, {0x1B, 0x6F, 0x07, 0x01, 0x000E, 0x0000, 0x0000}, pinKeys},
    {"VGA_Cable_Pres", Kind::vgaCable, cableState, pinKeys},
    {"Pfault_Fail_Safe", Kind::failSafe, voltageState, pinKeys},
    {"CP_Left_Pres", Kind::cpLeftPresence, panelPresence, pinKeys},
    // The right panel is read from the ADC: no pin.
    {"CP_Right_Pres", Kind::cpRightPresence, panelPresence, {}},
    {"OCP_Pres", Kind::ocp, {0x25, 0x6F, 0x0B, 0x01, 0x0000, 0x0000, 0x0003}, withBus({"cpldPin"})},
    {"KAVO", Kind::kavo, presence, withBus({"cpldPin", "cpldPin1", "cpldPin2", "cpldPin3"})},
};

// With the address held to 7 bits, the doubled value is at most 0xFE and still fits in one byte.
constexpr uint64_t maxBus = 255;
constexpr uint64_t maxAddress = 0x7F;

} // namespace

const std::vector<SensorKind>& sensorKinds()
{
    return kinds;
}

const SensorKind* findKind(const std::string& name)
{
    // Whole strings are compared, so "Intrusion" cannot match "Intrusion_Cable" and the order of
    // the table does not matter.
    for (const auto& k : kinds) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}

// Index 3 gives "xyz.openbmc_project.Configuration.SundryProbes.SundryProbe3".
std::string indexInterface(unsigned index)
{
    return std::string(configInterface) + ".SundryProbe" + std::to_string(index);
}

IndexConfig parseIndexConfig(const discrete::PropertyMap& properties, std::string& out)
{
    IndexConfig result;
    SensorConfig& c = result.config;
    discrete::PropertyReader reader(properties);

    // A key that yields no value prints nothing and leaves the default from SensorConfig in place.
    auto text = [&](const char* key, const char* label, std::string& into) {
        if (auto v = reader.optional<std::string>(key)) {
            into = *v;
            out.append(label).append(into).push_back('\n');
        }
    };
    auto number = [&](const char* key, const char* label, uint64_t& into) {
        if (auto v = reader.optional<uint64_t>(key)) {
            into = *v;
            out.append(label).append(std::to_string(into)).push_back('\n');
        }
    };

    text("Name", "Name:", c.name);
    text("gpioPin", "gpioPin:", c.gpioPin);
    text("gpioPin1", "gpioPin1:", c.gpioPin1);
    number("Bus", "busNumber:", c.bus);
    // The range is checked before doubling, so a huge value cannot wrap round into a valid one.
    // For example 0x50 (80) is stored and printed as 160, while 0x80 is refused and the address
    // stays 0.
    if (auto v = reader.optional<uint64_t>("Address")) {
        if (*v > maxAddress) {
            reader.problem("Address " + std::to_string(*v) + " is above 0x7F");
        } else {
            c.address = *v * 2;
            out.append("busAddress:").append(std::to_string(c.address)).push_back('\n');
        }
    }
    number("gpioCtrlData0", "gpioPinCtrlData0:", c.gpioCtrlData0);
    number("gpioCtrlData1", "gpioPinCtrlData1:", c.gpioCtrlData1);
    text("cpldPin", "cpldName:", c.cpldPin);
    text("cpldPin1", "cpldName1:", c.cpldPin1);
    text("cpldPin2", "cpldName2:", c.cpldPin2);
    text("cpldPin3", "cpldName3:", c.cpldPin3);

    // Checked after the value was stored and printed, so a bus of 300 still shows in the output
    // although the index is refused.
    if (c.bus > maxBus) {
        reader.problem("Bus " + std::to_string(c.bus) + " is above 255");
    }
    // A Name that matches no kind is not a problem here: kind stays null and createSensors reports
    // it in its own words.
    if (!reader.has("Name")) {
        reader.problem("Name is missing");
    } else if ((result.kind = findKind(c.name)) != nullptr) {
        // A copy, because the battery may add two keys for this index alone while the table's list
        // is shared.
        std::vector<const char*> needed = result.kind->keys;
        if (result.kind->kind == Kind::cmosBattery && !c.gpioPin.empty()) {
            // The enable pin is driven to these two levels.
            needed.push_back("gpioCtrlData0");
            needed.push_back("gpioCtrlData1");
        }
        // Presence is asked of the reader and not judged from the parsed value: an absent key and
        // a configured 0 both leave 0 in the config.
        for (const char* key : needed) {
            if (!reader.has(key)) {
                reader.problem(std::string(key) + " is missing");
            }
        }
    }
    result.problems = reader.problems();
    return result;
}

} // namespace bmc::sundryprobe

void SundryProbeDaemon::start(boost::asio::io_context& io)
{
    // The callback captures this, so the daemon must live as long as the frame may call it. It
    // works from f and not from the frame member, which is assigned only when the call returns.
    frame = bmc::discrete::DaemonFrame::start(
        io, {bmc::sundryprobe::busName, bmc::sundryprobe::configInterface},
        [this](bmc::discrete::DaemonFrame& f) {
            createSensors(f.io(), f.objectServer(), f.connection(), f.configPath());
            return true;
        });
}

std::optional<bmc::discrete::PropertyMap>
SundryProbeDaemon::readSensorConfig(unsigned index, bmc::dbus::Connection& connection,
                                    const std::string& configObjectPath)
{
    auto reply =
        bmc::discrete::getAllProperties(connection, bmc::discrete::entityManagerService,
                                        configObjectPath, bmc::sundryprobe::indexInterface(index));
    if (!reply) {
        bmc::err() << "misc Properties were not configured\n";
    }
    return reply;
}

std::shared_ptr<DiscreteSensor>
SundryProbeDaemon::makeSensor(const bmc::sundryprobe::SensorKind& kind,
                              const bmc::sundryprobe::SensorConfig& c, boost::asio::io_context& io,
                              bmc::dbus::ObjectServer& server,
                              const std::shared_ptr<bmc::dbus::Connection>& connection)
{
    using bmc::sundryprobe::Kind;
    // For KAVO the published name and object path come from what the four pins show at this
    // moment; the caller still files the sensor under its configured Name.
    std::string name = c.name;
    if (kind.kind == Kind::kavo) {
        name = bmc::sundryprobe::kavoName(
            bmc::sundryprobe::detectKAVOType(c.cpldPin, c.cpldPin1, c.cpldPin2, c.cpldPin3));
    }
    const std::string path = std::string(bmc::sundryprobe::sensorRoot) + name;
    const auto& p = kind.properties;
    // The sensors are built with make_shared because the pin and battery classes derive from
    // enable_shared_from_this, which needs a shared owner. A NotOnBus thrown by a constructor
    // passes through to createSensors.
    switch (kind.kind) {
        case Kind::cmosBattery:
            // gpioPin is the battery's enable pin, gpioCtrlData0 the level that enables the
            // measurement and gpioCtrlData1 the one that ends it.
            return std::make_shared<CMOSBATSensor>(name, path, 1, c.cpldPin, c.gpioPin,
                                                   c.gpioCtrlData0, c.gpioCtrlData1, p, io, server);
        case Kind::tpmPresence:
            return std::make_shared<TPMPresenceSensor>(name, path, 1, c.cpldPin, p, io, server);
        case Kind::dimmVShort:
            return std::make_shared<DIMMVSHORTSensor>(name, path, 1, c.cpldPin, p, io, server);
        case Kind::lomPresence:
            return std::make_shared<LOMPRESSensor>(name, path, 1, c.cpldPin, p, io, server);
        case Kind::intrusionCable:
            return std::make_shared<IntrusionCableSensor>(name, path, 1, c.cpldPin, p, io, server);
        case Kind::intrusion:
            return std::make_shared<IntrusionSensor>(name, path, 1, c.cpldPin, p, io, server);
        case Kind::serialCable:
            return std::make_shared<SerialCableSensor>(name, path, 1, c.cpldPin, p, io, server);
        case Kind::rioVgaCable:
            return std::make_shared<RIOVGACableSensor>(name, path, 1, c.cpldPin, p, io, server);
        case Kind::rioStatus:
            return std::make_shared<RIOStatusSensor>(name, path, 1, c.cpldPin, p, io, server);
        case Kind::vgaCable:
            return std::make_shared<VGACableSensor>(name, path, 1, c.cpldPin, p, io, server);
        case Kind::failSafe:
            return std::make_shared<FailSafeSensor>(name, path, 1, c.cpldPin, p, io, server);
        case Kind::cpLeftPresence:
            return std::make_shared<CPLeftPresenceSensor>(name, path, 1, c.cpldPin, p, io, server);
        case Kind::cpRightPresence:
            return std::make_shared<CPRightPresenceSensor>(name, path, 1, c.cpldPin, p, io, server);
        case Kind::ocp:
            return std::make_shared<OCPSensor>(name, path, 1, c.cpldPin, c.bus, c.address,
                                               c.gpioPin, c.gpioPin1, c.gpioCtrlData0,
                                               c.gpioCtrlData1, p, connection, io, server);
        case Kind::kavo:
            return std::make_shared<KAVOPresenceSensor>(
                name, path, 1, c.cpldPin, c.cpldPin1, c.cpldPin2, c.cpldPin3, c.bus, c.address,
                c.gpioPin, c.gpioPin1, c.gpioCtrlData0, c.gpioCtrlData1, p, connection, io, server);
    }
    // Reached only by a value without a case above. The caller polls the result without a null
    // test, so a new Kind needs its own case.
    return nullptr;
}

void SundryProbeDaemon::createSensors(boost::asio::io_context& io,
                                      bmc::dbus::ObjectServer& objectServer,
                                      const std::shared_ptr<bmc::dbus::Connection>& connection,
                                      const std::string& configObjectPath)
{
    if (created) {
        return;
    }
    // Set before the loop, so the one pass counts as done even when it makes no sensor.
    created = true;
    for (unsigned index = 0; index < bmc::sundryprobe::sensorIndexes; ++index) {
        const auto reply = readSensorConfig(index, *connection, configObjectPath);
        if (!reply) {
            continue;
        }
        std::string printed;
        const auto parsed = bmc::sundryprobe::parseIndexConfig(*reply, printed);
        // Printed before the problems are looked at, so the values of a refused index appear too.
        bmc::out() << printed;
        if (!parsed.problems.empty()) {
            // Joins all problems into one line, such as "Bus 300 is above 255; gpioPin is
            // missing".
            std::string why;
            for (const auto& p : parsed.problems) {
                why += (why.empty() ? "" : "; ") + p;
            }
            bmc::err() << bmc::sundryprobe::indexInterface(index) << " skipped: " << why << "\n";
            continue;
        }
        if (parsed.kind == nullptr) {
            bmc::err() << bmc::sundryprobe::indexInterface(index) << ": no sensor is named \""
                       << parsed.config.name << "\"\n";
            continue;
        }
        // An earlier sensor of the same Name goes first, so that the new
        // one takes over its object path (and, for a card, its dump file).
        sensors.erase(parsed.config.name);
        std::shared_ptr<DiscreteSensor> sensor;
        // The earlier sensor of this Name has already left the map, so after a failure here none
        // is held under it.
        try {
            sensor = makeSensor(*parsed.kind, parsed.config, io, objectServer, connection);
        } catch (const bmc::discrete::NotOnBus& e) {
            // Another Name that came to the same object path holds it.
            bmc::err() << bmc::sundryprobe::indexInterface(index) << " skipped: " << e.what()
                       << "\n";
            continue;
        }
        sensors[parsed.config.name] = sensor;
        // The first poll is made only once a shared_ptr owns the sensor. Pin sensors re-arm their
        // timer in each poll, so this one call keeps them running.
        sensor->pollSensor();
    }
}
