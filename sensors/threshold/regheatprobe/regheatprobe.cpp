/*
 * Turns configuration objects into temperature sensors that poll themselves. Starting reads the
 * CPU presence pins once; each configuration pass then loads the register table afresh, walks the
 * objects and takes every regulator through range checks, table lookup and presence check before
 * its sensor is installed. A sensor re-arms its own timer after each reading. All passes share the
 * presence array, so it has to be filled before the first one can run. A refused regulator is
 * skipped alone, while a malformed table ends the pass.
 */
#include "regheatprobe.hpp"

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "lineout/lineout.hpp"
#include "sensorutil/hex.hpp"
#include "sensorutil/sensorutil.hpp"
#include "threshold/creation_pass.hpp"
#include "threshold/poll.hpp"
#include "threshold/thresholds.hpp"

#include <chrono>
#include <stdexcept>

namespace bmc::regheat {

namespace {

using threshold::ThresholdEntry;

constexpr auto pollPeriod = std::chrono::seconds(5);

// A member of a row that must be a text; nothing when it is not.
const std::string* textMember(const nlohmann::json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string()) {
        return nullptr;
    }
    // The pointer leads into the row itself, so it holds only while the table is alive and
    // unchanged.
    return it->get_ptr<const std::string*>();
}

} // namespace

CpuPresence readCpuPresence(const PinRead& readPin)
{
    CpuPresence presence{};
    for (unsigned cpu = 1; cpu <= cpuCount; ++cpu) {
        const std::string pin = "CPU" + std::to_string(cpu) + "_PRES_N";
        // An empty readPin counts as a failed read, and so ends in StartupFailure instead of a
        // bad_function_call.
        const int value = readPin ? readPin(pin.c_str()) : -1;
        if (value < 0) {
            const std::string text = "CPLD CPU" + std::to_string(cpu) + " pin read failied";
            bmc::err() << text << std::endl;
            throw threshold::StartupFailure(text);
        }
        // Only the low byte decides: 0x101 is stored as 1.
        presence[cpu] = static_cast<uint8_t>(value & 0xff);
    }
    return presence;
}

std::string subInterface(unsigned index)
{
    return std::string(configInterface) + ".RegHeatProbe" + std::to_string(index);
}

std::optional<RegHeatProbeConfig> regHeatProbeConfigOf(const dbus::PropertyMap& reply,
                                                       std::string& why)
{
    // The reader gathers problems, and ok() is asked only after all six properties have been read,
    // so the first bad one does not end the checks.
    dbus::PropertyReader config(reply);
    auto name = config.required<std::string>("Name");
    auto model = config.required<std::string>("Model");
    auto vrType = config.required<std::string>("VRType");
    auto bus = config.requiredInRange("Bus", 0, 0xFF);
    auto cpu = config.requiredInRange("CPU", 1, cpuCount);
    auto address = config.requiredInRange("Address", 0, 0x7F);
    // A missing Name has already been noted by the reader and must not be dereferenced. The check
    // matters because the name becomes the last element of the sensor's object path.
    if (name && !threshold::validPathElement(*name)) {
        config.problem("Name \"" + *name + "\" is not a valid object path element");
    }
    if (!config.ok()) {
        why = config.summary();
        return std::nullopt;
    }
    // The dereferences and the narrowing casts rely on ok() above: Bus is at most 0xFF and Address
    // at most 0x7F, so neither loses bits. The order is that of the struct's fields, with the
    // address before the CPU number.
    return RegHeatProbeConfig{*name,
                              *model,
                              *vrType,
                              static_cast<uint8_t>(*bus),
                              static_cast<uint8_t>(*address),
                              static_cast<unsigned>(*cpu)};
}

RegisterLookup lookupRegister(const nlohmann::json& table, const std::string& model,
                              const std::string& vrType)
{
    using Result = RegisterLookup::Result;
    if (!table.is_object()) {
        return {Result::badTable, 0, "the table is not a JSON object"};
    }
    // A missing member is noRow, which costs only the regulator at hand; a member of the wrong
    // kind is badTable, which stops the pass.
    const auto rows = table.find("regheatprobe");
    if (rows == table.end()) {
        return {Result::noRow, 0, "the table has no rows"};
    }
    if (!rows->is_array() && !rows->is_object()) {
        return {Result::badTable, 0, "\"regheatprobe\" holds neither rows nor an object of rows"};
    }
    // Rows are checked only as far as the walk gets: a malformed row ahead of the match spoils the
    // lookup, one behind it goes unnoticed.
    for (const auto& row : *rows) {
        if (!row.is_object()) {
            return {Result::badTable, 0, "a row is not an object"};
        }
        const auto* rowModel = textMember(row, "Model");
        const auto* rowType = textMember(row, "VRType");
        if (rowModel == nullptr || rowType == nullptr) {
            return {Result::badTable, 0, "a row lacks a text Model or VRType"};
        }
        if (*rowModel != model || *rowType != vrType) {
            continue;
        }
        const auto* text = textMember(row, "Register");
        if (text == nullptr) {
            return {Result::badTable, 0,
                    "the row of " + model + " " + vrType + " lacks a text Register"};
        }
        // The limit is 8 bits: "0x8D" gives 0x8D, while "0x1FF" needs nine and is refused.
        const auto number = sensorutil::parseHex(*text, 8);
        if (!number) {
            return {Result::badRegister, 0, "Register \"" + *text + "\" " + number.error};
        }
        return {Result::found, static_cast<uint8_t>(number.value), ""};
    }
    return {Result::noRow, 0, "no row for Model " + model + " VRType " + vrType};
}

RegHeatProbe::RegHeatProbe(std::shared_ptr<dbus::Connection> conn, const RegHeatProbeConfig& config,
                           const std::string& configPath, std::vector<ThresholdEntry>&& thresholds,
                           uint8_t tempRegister, I2cTransfer transfer)
    : Sensor(sensorutil::underscoreSpaces(config.name), configPath, regheat::configInterface,
             std::move(thresholds), std::move(conn), maxReading, minReading,
             threshold::ReadGate::hostOn),
      bus(config.bus), address(config.address), tempRegister(tempRegister),
      transfer_(std::move(transfer))
{}

void RegHeatProbe::readTemperature()
{
    std::array<uint8_t, 2> buffer{};
    // The transfer function takes the 8-bit write address, the configuration a 7-bit one: 0x60
    // becomes 0xC0.
    const uint8_t writeAddress = static_cast<uint8_t>(address << 1);
    // Writes the one-byte register number, then reads two bytes. An empty transfer_ counts as a
    // failed transfer.
    const int rc = transfer_ ? transfer_(bus, writeAddress, 1, &tempRegister,
                                         static_cast<uint32_t>(buffer.size()), buffer.data())
                             : -1;
    if (rc != 0) {
        // The cleared buffer would read as 0 degrees: no reading instead.
        publishReadFailure();
    } else {
        // The first byte alone is the temperature in whole degrees: {0x2D, 0x80} is published as
        // 45.
        publishReading(static_cast<double>(buffer[0]));
    }

    // Re-armed after a failure too, so a regulator that starts answering again gets its readings
    // back without a new pass.
    schedulePoll(pollPeriod, &RegHeatProbe::readTemperature);
}

RegHeatProbeDaemon::RegHeatProbeDaemon(boost::asio::io_context& io,
                                       const std::shared_ptr<dbus::Connection>& conn,
                                       PinRead readPin, I2cTransfer transfer)
    : frame_(io, conn), readPin_(std::move(readPin)), transfer_(std::move(transfer))
{}

RegHeatProbeDaemon::~RegHeatProbeDaemon()
{
    // Drops the map's sensors while the frame and its connection still exist, whatever the order
    // of the members.
    regHeatProbes.clear();
}

void RegHeatProbeDaemon::start()
{
    // Has to come first: a failed pin throws before the bus name is requested, and createRegulator
    // looks into this array.
    cpuPresence = readCpuPresence(readPin_);
    frame_.start(serviceName, [this] { createRegHeatProbes(); });
    frame_.watchConfiguration({configInterface}, [this] { createRegHeatProbes(); });
}

void RegHeatProbeDaemon::createRegHeatProbes()
{
    // Only starts the lookup; the rest of the pass runs when the tree arrives in onSensorConfig.
    frame_.startLookup({configInterface},
                       [this](const threshold::SensorConfigTree& tree) { onSensorConfig(tree); });
}

std::optional<dbus::PropertyMap> RegHeatProbeDaemon::readRegHeatProbeConfig(const std::string& path,
                                                                            unsigned index)
{
    auto reply = dbus::getAllProperties(*frame_.connection(), threshold::configurationService, path,
                                        subInterface(index));
    // An empty reply also ends the object's regulators, so this message is normal for fewer than
    // eight: with three, the read of index 3 writes it.
    if (!reply) {
        bmc::err() << "VR Temp Sensor is not configured\n";
    }
    return reply;
}

void RegHeatProbeDaemon::onSensorConfig(const threshold::SensorConfigTree& tree)
{
    // Read on every pass, so an edited table counts from the next pass on. Both early returns come
    // before any sensor is touched, which leaves the existing ones running.
    const auto file = bmc::readTextFile(bmc::rooted(registerTableFile));
    if (!file) {
        bmc::err() << "config file open failed \n";
        return;
    }
    // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
    const auto table = nlohmann::json::parse(*file, nullptr, false);
    if (table.is_discarded()) {
        bmc::err() << "Error parsing config file\n";
        return;
    }
    threshold::walkConfiguration(tree, {{configInterface}, false},
                                 [&](const std::string& path, const std::string&,
                                     const threshold::SensorConfigInterfaces& interfaces) {
                                     return createFromObject(path, interfaces, table);
                                 });
}

bool RegHeatProbeDaemon::createFromObject(const std::string& path,
                                          const threshold::SensorConfigInterfaces& interfaces,
                                          const nlohmann::json& table)
{
    // The thresholds belong to the whole object and serve each of its regulators.
    const auto thresholds = threshold::thresholdsOfConfig(interfaces);
    return threshold::forEachSubInterface(
        path, maxRegulators, [&](unsigned index) { return readRegHeatProbeConfig(path, index); },
        regHeatProbeConfigOf, subInterface,
        [&](const RegHeatProbeConfig& config) {
            return createRegulator(path, config, thresholds, table);
        });
}

bool RegHeatProbeDaemon::createRegulator(const std::string& path, const RegHeatProbeConfig& config,
                                         const std::vector<ThresholdEntry>& thresholds,
                                         const nlohmann::json& table)
{
    const auto lookup = lookupRegister(table, config.model, config.vrType);
    if (lookup.result == RegisterLookup::Result::badTable) {
        bmc::err() << "Error parsing config file\n";
        bmc::err() << registerTableFile << ": " << lookup.why << "\n";
        // The other regulators would be looked up in the same table, so false stops the walk;
        // sensors already installed are not removed here.
        return false;
    }
    if (lookup.result != RegisterLookup::Result::found) {
        bmc::err() << config.name << " not created: " << lookup.why << "\n";
        return true;
    }
    // The range check on CPU keeps this index within 1 to 4. A regulator of an absent CPU is
    // passed over without a message, and the walk goes on.
    if (cpuPresence[config.cpu] == 0) {
        return true;
    }

    // The constructor moves its thresholds away, so each sensor needs a copy and the shared list
    // stays whole for the next regulator.
    auto copy = thresholds;
    auto sensor = std::make_shared<RegHeatProbe>(frame_.connection(), config, path, std::move(copy),
                                                 lookup.tempRegister, transfer_);
    // Polling begins only if the sensor was installed, and with an immediate first reading rather
    // than one after 5 s.
    if (threshold::installSensor(frame_, regHeatProbes, config.name, sensor,
                                 sensorPathPrefix + config.name, unitDegreesC)) {
        sensor->readTemperature();
    }
    return true;
}

} // namespace bmc::regheat
