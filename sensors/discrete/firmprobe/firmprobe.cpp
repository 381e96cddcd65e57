/*
 * Turns broadcast SEL records of the BIOS into SEL entries of named sensors. Once a configuration
 * object is known, createSensors fetches its SensorList, readTable keeps the entries of the JSON
 * file that the list names, and addSensor puts each one on the bus and into firmProbes. From then
 * on handleSelRecord looks a record's sensor number up in that map, and the matching sensor writes
 * the entry. The flag `created` lets at most one configuration object be taken. A bad entry is
 * reported and passed over, while a wrong list type or an unreadable file leaves no sensors at
 * all.
 */
#include "firmprobe.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "discrete/property_reader.hpp"
#include "discrete/sensor_config.hpp"
#include "fileio/fileio.hpp"
#include "lineout/lineout.hpp"
#include "sensorutil/hex.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace bmc::firmprobe {

namespace {

// The keys of a listed entry, in the order they are read, with the width
// of the field each one fills.
struct NumberKey
{
    const char* key;
    unsigned bits;
    // Casts without a check of its own: parseHex has already refused a value wider than `bits`, so
    // nothing is cut off.
    void (*store)(TableEntry& entry, uint32_t value);
};

// Reading stops at the first bad key, so this order decides which one is reported: with EntityID
// and ReadingMask both wrong, only EntityID is named. `bits` must match the field that `store`
// writes, or the cast would silently drop the upper bits.
const NumberKey numberKeys[] = {
    {"SensorNumber", 8,
     [](TableEntry& e, uint32_t v) { e.sensorNumber = static_cast<uint8_t>(v); }},
    {"EntityID", 8,
     [](TableEntry& e, uint32_t v) { e.properties.entityId = static_cast<uint8_t>(v); }},
    {"EntityInstance", 8,
     [](TableEntry& e, uint32_t v) { e.properties.entityInstance = static_cast<uint8_t>(v); }},
    {"SensorType", 8,
     [](TableEntry& e, uint32_t v) { e.properties.sensorType = static_cast<uint8_t>(v); }},
    {"EventType", 8,
     [](TableEntry& e, uint32_t v) { e.properties.eventType = static_cast<uint8_t>(v); }},
    {"AssertionMask", 16,
     [](TableEntry& e, uint32_t v) { e.properties.assertionMask = static_cast<uint16_t>(v); }},
    {"DeassertionMask", 16,
     [](TableEntry& e, uint32_t v) { e.properties.deassertionMask = static_cast<uint16_t>(v); }},
    {"ReadingMask", 16,
     [](TableEntry& e, uint32_t v) { e.properties.readingMask = static_cast<uint16_t>(v); }},
};

// The entries of the "firmprobe" key: a list, or an object whose member
// values count in key order; none without the key.
std::vector<const nlohmann::json*> entriesOf(const nlohmann::json& doc, std::string& error)
{
    // The pointers refer into `doc`, which must outlive the returned list and stay unchanged. An
    // `error` left empty means success, even when the list is empty.
    std::vector<const nlohmann::json*> out;
    if (!doc.is_object()) {
        error = "the table is not an object";
        return out;
    }
    const auto found = doc.find("firmprobe");
    if (found == doc.end()) {
        return out;
    }
    if (!found->is_array() && !found->is_object()) {
        error = "\"firmprobe\" is neither a list nor an object";
        return out;
    }
    for (const auto& entry : *found) {
        out.push_back(&entry);
    }
    return out;
}

// Reads the numbers of a listed entry into `entry`; what is wrong, if
// anything.
std::optional<std::string> readNumbers(const nlohmann::json& item, TableEntry& entry)
{
    // On a failure the keys before it are already stored in `entry`. The caller marks such an
    // entry as refused, so the half-filled numbers make no sensor.
    for (const auto& k : numberKeys) {
        const auto v = item.find(k.key);
        if (v == item.end()) {
            return std::string(k.key) + " is missing";
        }
        if (!v->is_string()) {
            return std::string(k.key) + " is not a text";
        }
        const auto& text = v->get_ref<const std::string&>();
        // For example "15A" is 346, more than the 255 that 8 bits hold: it is refused as a
        // SensorNumber but fits a 16-bit mask.
        const auto number = bmc::sensorutil::parseHex(text, k.bits);
        if (!number) {
            return std::string(k.key) + " \"" + text + "\" " + number.error + " (" +
                   std::to_string(k.bits) + " bits)";
        }
        k.store(entry, number.value);
    }
    return std::nullopt;
}

} // namespace

Table readTable(const std::string& text, const std::vector<std::string>& sensorList)
{
    Table table;
    // The `false` turns parse exceptions off, so broken text yields a discarded value, tested
    // next, instead of a throw.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        table.error = "the file is not valid JSON";
        return table;
    }
    std::string error;
    const auto entries = entriesOf(doc, error);
    if (!error.empty()) {
        table.error = error;
        return table;
    }
    // A bad entry is skipped with its reason; the others are read.
    size_t index = 0;
    for (const auto* item : entries) {
        // Counted before any check, so the number is the entry's place among all entries, from 0,
        // unlisted ones included.
        const std::string where = "entry " + std::to_string(index++);
        if (!item->is_object()) {
            table.problems.push_back(where + " is not an object");
            continue;
        }
        const auto name = item->find("SensorName");
        if (name == item->end() || !name->is_string()) {
            table.problems.push_back(where + ": SensorName is missing or not a text");
            continue;
        }
        TableEntry entry{name->get<std::string>(), 0, {}, {}};
        // Comes before the numbers are read, so a faulty entry of an unlisted sensor raises no
        // problem. Names must match exactly, case and spaces included.
        if (std::find(sensorList.begin(), sensorList.end(), entry.name) == sensorList.end()) {
            continue;
        }
        if (auto wrong = readNumbers(*item, entry)) {
            entry.refused = *wrong;
            table.problems.push_back(where + " (" + entry.name + "): " + *wrong);
        }
        // A refused entry is passed on as well: createSensors needs its name to drop a sensor made
        // from an earlier entry.
        table.entries.push_back(std::move(entry));
    }
    return table;
}

std::optional<std::vector<std::string>> sensorListOf(const discrete::PropertyMap& reply)
{
    discrete::PropertyReader config(reply);
    auto names = config.optional<std::vector<std::string>>("SensorList");
    // A missing SensorList keeps the reader ok and ends as an empty list, so only a value of
    // another type returns nothing here.
    if (!config.ok()) {
        return std::nullopt;
    }
    return names.value_or(std::vector<std::string>{});
}

bool validSensorName(const std::string& name)
{
    // The ASCII ranges are spelled out, so the locale has no say and a byte above 0x7F cannot pass
    // as a letter. The test for empty is needed because all_of is true of an empty string.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// `error` must hold an exception, as rethrowing a null pointer is undefined. Rethrowing lets the
// catch clauses sort it by type, and the last one also takes thrown values that are no
// std::exception, such as an int.
int exitReport(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const sdbus::Error& e) {
        bmc::err() << "Error making DBus call: " << e.what() << "\n";
    } catch (...) {
        bmc::err() << "Error Starting Thermal sensor\n";
    }
    return 255;
}

} // namespace bmc::firmprobe

// objectPath is used as given and must already be a valid path; addSensor checks the name before
// it builds one.
FirmProbe::FirmProbe(const std::string& name, const std::string& objectPath, int enabled,
                     uint8_t sensorNumber, const DiscreteSensorProperties& properties,
                     bmc::dbus::ObjectServer& objectServer)
    : DiscreteSensor(bmc::sensorutil::underscoreSpaces(name), objectPath, enabled, properties),
      sensorNumber(sensorNumber), objectServer(objectServer)
{
    // The interfaces must exist before their initial properties can be set.
    createInterfaces(objectServer);
    // Type 0: Value 0.0 and no state, whatever the configured type.
    setInitialProperties(0);
}

// Because the interfaces leave the bus here, erasing the last reference to a sensor frees its path
// for a successor.
FirmProbe::~FirmProbe()
{
    removeInterfaces(objectServer);
}

// Takes only the three data bytes from the incoming record; type and entity come from the
// configuration. The mask 0x7F clears the direction bit, so a configured 0xEF is written as 0x6F.
void FirmProbe::forwardSelEvent(uint8_t eventData1, uint8_t eventData2, uint8_t eventData3)
{
    // Generated by the BIOS, sensor number 1, an assertion.
    const auto record = bmc::discrete::systemEventRecord(
        bmc::firmprobe::biosGenerator, properties.sensorType, 0x01,
        static_cast<uint8_t>(properties.eventType & 0x7F), eventData1, eventData2, eventData3);
    bmc::discrete::writeSel(record,
                            {name, objectPath, properties.entityId, properties.entityInstance});
}

// Both callbacks keep a plain `this`, so the daemon must stay alive while `io` runs. The frame
// comes first because the listener uses its connection. A record that arrives before the sensors
// exist finds an empty map and is dropped.
void FirmProbeDaemon::start(boost::asio::io_context& io)
{
    frame = bmc::discrete::DaemonFrame::start(
        io, {bmc::firmprobe::busName, bmc::firmprobe::configInterface, true},
        [this](bmc::discrete::DaemonFrame& f) {
            createSensors(f.objectServer(), *f.connection(), f.configPath());
            // A skipped object gives way to the next.
            return created;
        });
    selListener = bmc::discrete::SelListener::start(
        io, frame->connection(),
        [this](const bmc::discrete::SelRecord& record) { handleSelRecord(record); });
}

FirmProbeDaemon::SensorList FirmProbeDaemon::readSensorList(bmc::dbus::Connection& connection,
                                                            const std::string& configObjectPath)
{
    bmc::discrete::PropertyMap reply;
    // Covers both the call and the unpacking of its answer, so an error in either skips the
    // object.
    try {
        auto answer = connection.call(bmc::discrete::entityManagerService, configObjectPath,
                                      "org.freedesktop.DBus.Properties", "GetAll",
                                      std::string(bmc::firmprobe::configInterface));
        answer >> reply;
    } catch (const sdbus::Error& e) {
        bmc::err() << "Skipped configuration " << configObjectPath << ": no "
                   << bmc::firmprobe::configInterface << " (" << e.getMessage() << ")\n";
        return SensorList::skipped;
    }
    const auto names = bmc::firmprobe::sensorListOf(reply);
    if (!names) {
        bmc::err() << "SensorList has the wrong type in " << bmc::firmprobe::configInterface
                   << ": no sensors\n";
        return SensorList::wrongType;
    }
    sensorList.insert(sensorList.end(), names->begin(), names->end());
    return SensorList::read;
}

int FirmProbeDaemon::createSensors(bmc::dbus::ObjectServer& objectServer,
                                   bmc::dbus::Connection& connection,
                                   const std::string& configObjectPath)
{
    if (created) {
        return 0;
    }
    const auto list = readSensorList(connection, configObjectPath);
    if (list == SensorList::skipped) {
        return -1;
    }
    // Set before the table file is opened: an object that could be read is used up even if its
    // list or the file is bad, and no later object is tried.
    created = true;
    if (list == SensorList::wrongType) {
        return -1;
    }

    const auto text = bmc::readTextFile(bmc::rooted(bmc::firmprobe::configFile));
    if (!text) {
        bmc::err() << "config file open failed \n";
        return -1;
    }
    const auto table = bmc::firmprobe::readTable(*text, sensorList);
    if (table.error) {
        bmc::err() << "Error parsing config file\n"
                   << bmc::firmprobe::configFile << ": " << *table.error << "\n";
        return -1;
    }
    for (const auto& problem : table.problems) {
        bmc::err() << bmc::firmprobe::configFile << ": " << problem << ": skipped\n";
    }
    // File order matters, since of two good entries for A the later wins, and a good A followed by
    // a refused A leaves none.
    for (const auto& entry : table.entries) {
        if (entry.refused.empty()) {
            addSensor(entry, objectServer);
        } else {
            // A refused entry replaces an earlier one of its name with
            // nothing.
            firmProbes.erase(entry.name);
        }
    }
    return 0;
}

void FirmProbeDaemon::addSensor(const bmc::firmprobe::TableEntry& entry,
                                bmc::dbus::ObjectServer& objectServer)
{
    // Returning ahead of the erase below loses nothing, as a name that fails here never had a
    // sensor.
    if (!bmc::firmprobe::validSensorName(entry.name)) {
        bmc::err() << "SensorName \"" << entry.name
                   << "\" is not a valid object path element: not created\n";
        return;
    }
    // Sensors may share a SensorNumber: each is created, and a record of
    // that number goes to the one whose name sorts first.
    // A later entry of the same name replaces the earlier sensor, whose
    // interfaces leave the bus first.
    firmProbes.erase(entry.name);
    // A sensor that cannot get onto the bus costs only itself: the loop in createSensors goes on
    // with the next entry.
    try {
        auto sensor =
            std::make_shared<FirmProbe>(entry.name, bmc::firmprobe::sensorRoot + entry.name, 1,
                                        entry.sensorNumber, entry.properties, objectServer);
        firmProbes.emplace(entry.name, std::move(sensor));
    } catch (const bmc::discrete::NotOnBus& e) {
        bmc::err() << "SensorName \"" << entry.name << "\": " << e.what() << ": not created\n";
    }
}

void FirmProbeDaemon::handleSelRecord(const bmc::discrete::SelRecord& record)
{
    // Bytes count from 0: 7 is the generator's low byte, 11 the sensor number, and 13 to 15 the
    // event data.
    if (record[7] != bmc::firmprobe::biosGenerator) {
        return;
    }
    for (const auto& [name, sensor] : firmProbes) {
        if (sensor->sensorNumber == record[11]) {
            bmc::err() << "sensor Number is matching creating SEL entry\n";
            sensor->forwardSelEvent(record[13], record[14], record[15]);
            return;
        }
    }
}
