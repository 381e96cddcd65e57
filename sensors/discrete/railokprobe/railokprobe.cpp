/*
 * Builds polled D-Bus sensors from a JSON table of power rails. The daemon frame calls back with a
 * configuration object, and createSensors() first needs readIndexList() to accept it, because the
 * list and properties stored there decide which rails are made and what they are built with. The
 * table text then passes through readTable(), which touches neither bus nor pins, and
 * makeSensors() turns the wanted rails into sensors held in a map by configured name. The first
 * pollSensor() call comes from makeSensors(); after that a sensor keeps itself going through its
 * own timer. The table is tried for one accepted object only, guarded by the created flag.
 */
#include "railokprobe.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "dbus/variant.hpp"
#include "discrete/sensor_config.hpp"
#include "fileio/fileio.hpp"
#include "lineout/lineout.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <pinmap/pinmap.hpp>
#include <stdexcept>

namespace bmc::railokprobe {

namespace {

constexpr std::chrono::seconds pollPeriod{1};

// A value of railokprobes.json that is not what the entry needs.
class EntryError : public std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The reference points into the parsed document, so it is good only while that document lives.
// Callers check that the entry is an object first; otherwise a plain number or text would be
// reported as a missing key.
const nlohmann::json& member(const nlohmann::json& entry, const char* key)
{
    const auto found = entry.find(key);
    if (found == entry.end()) {
        throw EntryError(std::string(key) + " is missing");
    }
    return *found;
}

std::string textMember(const nlohmann::json& entry, const char* key)
{
    const auto& v = member(entry, key);
    if (!v.is_string()) {
        throw EntryError(std::string(key) + " is not a text");
    }
    return v.get<std::string>();
}

// A number written with a fraction, such as 3.0, is refused too, since the parser stores it as
// floating point.
int intMember(const nlohmann::json& entry, const char* key)
{
    const auto& v = member(entry, key);
    if (!v.is_number_integer()) {
        throw EntryError(std::string(key) + " is not a whole number");
    }
    // The parser keeps non-negative integers as unsigned, so they are tested in that form. Read as
    // int64_t, 18446744073709551615 would become -1 and pass the range check below.
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
            throw EntryError(std::string(key) + " is out of range");
        }
        return static_cast<int>(u);
    }
    const auto i = v.get<int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
        throw EntryError(std::string(key) + " is out of range");
    }
    return static_cast<int>(i);
}

// A list member of the table: absent counts as empty, anything but an array is an error.
const nlohmann::json& listMember(const nlohmann::json& config, const char* key)
{
    // Static because a reference to it is returned and has to outlive the call.
    static const nlohmann::json none = nlohmann::json::array();
    const auto found = config.find(key);
    if (found == config.end()) {
        return none;
    }
    if (!found->is_array()) {
        throw EntryError(std::string(key) + " is not a list");
    }
    return *found;
}

// A pin name outside the four known ones is reported and leaves the instance as the caller passed
// it in.
uint8_t cpuInstance(const std::string& presence, uint8_t previous)
{
    if (presence == "CPU1_PRES_N") {
        return 1;
    }
    if (presence == "CPU2_PRES_N") {
        return 2;
    }
    if (presence == "CPU3_PRES_N") {
        return 3;
    }
    if (presence == "CPU4_PRES_N") {
        return 4;
    }
    bmc::err() << "no matching cpu type" << std::endl;
    return previous;
}

// A rail number: the register names a rail in 16 bits, so a larger number
// would stand for another rail.
uint16_t pgNumMember(const nlohmann::json& entry)
{
    // Compared as an int, before narrowing: 65537 cast straight to uint16_t would turn into 1.
    const int pgNum = intMember(entry, "PGNum");
    if (pgNum < 0 || pgNum > std::numeric_limits<uint16_t>::max()) {
        throw EntryError("PGNum is out of range");
    }
    return static_cast<uint16_t>(pgNum);
}

} // namespace

std::string sensorName(const std::string& configured)
{
    return discrete::escapeName(bmc::sensorutil::underscoreSpaces(configured));
}

RailTable readTable(const std::string& text)
{
    RailTable table;
    // With exceptions turned off, bad text yields a discarded value instead of a throw, so
    // is_discarded() is the first test made on the result.
    const auto config = nlohmann::json::parse(text, nullptr, false);
    const nlohmann::json* gpios = nullptr;
    const nlohmann::json* rails = nullptr;
    // Both lists are checked before an entry of either is read. A failure here therefore leaves no
    // lines or rails behind, just the one problem.
    try {
        if (config.is_discarded()) {
            throw EntryError("the file is not valid JSON");
        }
        if (!config.is_object()) {
            throw EntryError("the table is not an object");
        }
        gpios = &listMember(config, "gpio_definitions");
        rails = &listMember(config, "railokprobe");
    } catch (const EntryError& e) {
        table.complete = false;
        table.problems.push_back(e.what());
        return table;
    }

    // A bad entry is skipped with its reason; the others are read.
    std::size_t index = 0;
    for (const auto& gpio : *gpios) {
        try {
            if (!gpio.is_object()) {
                throw EntryError("it is not an object");
            }
            // The parts are joined without separators: name "PWR", pin 12 and direction "out" give
            // "PWR12out". The line is stored only once all three were read, so a bad entry leaves
            // no partial line.
            std::string line = textMember(gpio, "name");
            line += std::to_string(intMember(gpio, "pin"));
            line += textMember(gpio, "direction");
            table.gpioLines.push_back(std::move(line));
        } catch (const EntryError& e) {
            table.problems.push_back("gpio_definitions entry " + std::to_string(index) + ": " +
                                     e.what());
        }
        // Outside the try block, so refused entries count as well and the number in a message is
        // the entry's position in the file, from 0.
        ++index;
    }
    index = 0;
    for (const auto& rail : *rails) {
        // The position is taken and advanced before anything can throw. The name is added once it
        // is known, so a later fault in the third entry reads "railokprobe entry 2 (P12V): PGNum
        // is missing".
        std::string where = "railokprobe entry " + std::to_string(index++);
        try {
            if (!rail.is_object()) {
                throw EntryError("it is not an object");
            }
            RailEntry entry;
            entry.name = textMember(rail, "SensorName");
            where += " (" + entry.name + ")";
            if (!validName(entry.name)) {
                throw EntryError("SensorName is not one object path element");
            }
            entry.pgNum = pgNumMember(rail);
            entry.index = intMember(rail, "Index");
            // Presence is optional, but when the key is there it has to be a text; a null value
            // refuses the whole entry.
            if (rail.contains("Presence")) {
                entry.presence = textMember(rail, "Presence");
            }
            table.rails.push_back(std::move(entry));
        } catch (const EntryError& e) {
            table.problems.push_back(where + ": " + e.what());
        }
    }
    return table;
}

// Tests the converted name, not the configured one, because makeSensors() appends the converted
// form to the sensor root path.
bool validName(const std::string& configured)
{
    const std::string name = sensorName(configured);
    return !name.empty() && name.find('/') == std::string::npos;
}

} // namespace bmc::railokprobe

// Polling is not started here: pollSensor() uses weak_from_this(), which gives an empty pointer
// until a shared_ptr owns the object.
RailOkProbe::RailOkProbe(const std::string& name, const std::string& objectPath, int enabled,
                         uint16_t pgNum, const DiscreteSensorProperties& properties,
                         boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer)
    : DiscreteSensor(bmc::railokprobe::sensorName(name), objectPath, enabled, properties),
      objectServer(objectServer), waitTimer(io, bmc::railokprobe::pollPeriod),
      failFlag(bmc::railokprobe::failFlagPin), pgNum(pgNum)
{
    createInterfaces(objectServer);
    setInitialProperties(2);
}

RailOkProbe::~RailOkProbe()
{
    // Polling is stopped before the interfaces it updates are taken down.
    waitTimer.cancel();
    removeInterfaces(objectServer);
}

void RailOkProbe::pollSensor()
{
    const int failed = failFlag.read();
    if (failed < 0) {
        // Not a rail number: the sensor keeps what it last read.
        if (!readFailing) {
            bmc::err() << name << ": " << bmc::railokprobe::failFlagPin
                       << " cannot be read: no reading until it can\n";
        }
        // Set after the message, so a run of failed reads is reported once; a good read clears it
        // and the next failure is reported again.
        readFailing = true;
    } else {
        readFailing = false;
        updateValue(static_cast<uint8_t>(failed & 0xFF) == pgNum ? 2.0 : 1.0);
    }

    // Reached after a failed read as well, so the sensor recovers by itself when the pin can be
    // read again.
    waitTimer.rearm(weak_from_this());
}

void RailOkProbeDaemon::start(boost::asio::io_context& io)
{
    frame = bmc::discrete::DaemonFrame::start(
        io, {bmc::railokprobe::busName, bmc::railokprobe::configInterface, true},
        [this](bmc::discrete::DaemonFrame& f) {
            // The result is dropped and created is returned instead: a table file that fails to
            // open or parse still counts as handled, while a skipped object does not. The callback
            // works through its parameter f, so it does not depend on the frame member being
            // assigned yet.
            createSensors(f.io(), f.objectServer(), *f.connection(), f.configPath());
            // An object whose index list could not be read was skipped.
            return created;
        });
}

bool RailOkProbeDaemon::readIndexList(bmc::dbus::Connection& connection,
                                      const std::string& configObjectPath)
{
    std::map<std::string, sdbus::Variant> reply;
    try {
        auto answer = connection.call(bmc::discrete::entityManagerService, configObjectPath,
                                      "org.freedesktop.DBus.Properties", "GetAll",
                                      std::string(bmc::railokprobe::configInterface));
        answer >> reply;
    } catch (const sdbus::Error& e) {
        // An object that only has a sub-interface of the configuration
        // interface, or went away: skipped, the next one may do.
        bmc::err() << "Skipped configuration " << configObjectPath << ": no "
                   << bmc::railokprobe::configInterface << " (" << e.getMessage() << ")\n";
        return false;
    }

    // Held locally until the properties are accepted, so a refused object leaves indexList
    // untouched. A missing or mistyped Index does not refuse the object; the list then stays as it
    // was, which on a first read is empty.
    std::optional<std::vector<uint64_t>> index;
    if (auto found = reply.find("Index"); found != reply.end()) {
        if (found->second.containsValueOfType<std::vector<uint64_t>>()) {
            index = found->second.get<std::vector<uint64_t>>();
        } else {
            bmc::err() << "Index has the wrong type in " << bmc::railokprobe::configInterface
                       << "\n";
        }
    }
    // A description that is refused skips the object; nothing of it is kept.
    if (!getSensorProperties(connection, configObjectPath, bmc::railokprobe::configInterface,
                             railokProperties)) {
        return false;
    }
    if (index) {
        indexList = std::move(*index);
    }
    return true;
}

// An empty list matches nothing, so an accepted object without a usable Index leads to no sensors.
bool RailOkProbeDaemon::listed(int64_t index) const
{
    return std::any_of(indexList.begin(), indexList.end(),
                       [index](uint64_t i) { return static_cast<int64_t>(i) == index; });
}

int RailOkProbeDaemon::createSensors(boost::asio::io_context& io,
                                     bmc::dbus::ObjectServer& objectServer,
                                     bmc::dbus::Connection& connection,
                                     const std::string& configObjectPath)
{
    if (created) {
        return 0;
    }
    if (!readIndexList(connection, configObjectPath)) {
        return -1;
    }
    // Set before the file is opened, so a failure from here on is final: later calls return 0 at
    // the top without trying the file again.
    created = true;

    const auto text = bmc::readTextFile(bmc::rooted(bmc::railokprobe::configFile));
    if (!text) {
        bmc::err() << "config file open failed \n";
        return -1;
    }
    if (!makeSensors(*text, io, objectServer)) {
        return -1;
    }
    return 0;
}

bool RailOkProbeDaemon::makeSensors(const std::string& text, boost::asio::io_context& io,
                                    bmc::dbus::ObjectServer& objectServer)
{
    const auto table = bmc::railokprobe::readTable(text);
    if (!table.complete) {
        bmc::err() << "Error parsing config file\n";
        for (const auto& problem : table.problems) {
            bmc::err() << bmc::railokprobe::configFile << ": " << problem << "\n";
        }
        return false;
    }
    for (const auto& problem : table.problems) {
        bmc::err() << bmc::railokprobe::configFile << ": " << problem << ": skipped\n";
    }
    // These lines are only printed; no pin is set up from them here.
    for (const auto& line : table.gpioLines) {
        bmc::err() << line << "\n";
    }

    for (const auto& rail : table.rails) {
        const std::string& name = rail.name;
        const uint16_t pgNum = rail.pgNum;
        const int index = rail.index;

        bool wanted = false;
        // railokProperties is one member shared by all rails, so the entity fields are set anew on
        // each pass, before the sensor is constructed from them.
        if (!rail.presence) {
            railokProperties.entityId = 0x07;
            railokProperties.entityInstance = 0x01;
            wanted = listed(index);
        } else {
            const std::string& presence = *rail.presence;
            railokProperties.entityId = 0x03;
            railokProperties.entityInstance =
                bmc::railokprobe::cpuInstance(presence, railokProperties.entityInstance);
            // A reading of zero or below leaves the rail out. The presence pin is read at creation
            // only; polling does not look at it again.
            wanted = BMC_ReadPin(presence.c_str()) > 0 && listed(index);
        }
        if (!wanted) {
            continue;
        }

        const std::string objectPath =
            bmc::railokprobe::sensorRoot + bmc::railokprobe::sensorName(name);
        // Two names that escape alike ("Dup Rail", "Dup_Rail") would share
        // one object path: the first keeps it.
        const auto sharing = std::find_if(sensors.begin(), sensors.end(), [&](const auto& held) {
            // An identical name is let through on purpose of the replacement below; only a
            // different name with the same converted form counts as sharing.
            return held.first != name && held.second &&
                   bmc::railokprobe::sensorName(held.first) == bmc::railokprobe::sensorName(name);
        });
        if (sharing != sensors.end()) {
            bmc::err() << "Cannot create sensor " << name << ": " << objectPath
                       << " is taken by sensor " << sharing->first << "\n";
            continue;
        }
        auto& held = sensors[name];
        // For a repeated SensorName the later entry wins. The earlier sensor is released first
        // because make_shared runs before the assignment, and otherwise both would exist on one
        // object path for a moment. If the new one then fails, neither remains.
        held.reset();
        try {
            held = std::make_shared<RailOkProbe>(name, objectPath, 1, pgNum, railokProperties, io,
                                                 objectServer);
        } catch (const sdbus::Error& e) {
            // A name that makes no valid object path.
            bmc::err() << "Cannot create sensor " << name << ": " << e.getMessage() << "\n";
            // The lookup above already put an empty slot in the map, and allSensors() would expose
            // it as a null pointer. Erasing it leaves the held reference dangling, so the loop
            // moves on at once.
            sensors.erase(name);
            continue;
        } catch (const bmc::discrete::NotOnBus& e) {
            // Nobody would see it: it is not kept, and does not poll.
            bmc::err() << "Cannot create sensor " << name << ": " << e.what() << "\n";
            sensors.erase(name);
            continue;
        }
        // Takes the first reading straight away and starts the timer cycle, now that the map's
        // shared_ptr owns the sensor.
        held->pollSensor();
    }
    return true;
}
