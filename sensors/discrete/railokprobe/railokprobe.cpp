#include "railokprobe.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/variant.hpp"
#include "discrete/sensor_config.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <pinmap/pinmap.hpp>
#include <sstream>
#include <stdexcept>

namespace railokprobe {

namespace {

constexpr std::chrono::seconds pollPeriod{1};

// A value of railokprobes.json that is not what the entry needs.
class EntryError : public std::runtime_error
{
    using std::runtime_error::runtime_error;
};

int intMember(const nlohmann::json& entry, const char* key)
{
    const auto& v = entry.at(key);
    if (!v.is_number_integer()) {
        throw EntryError(std::string(key) + " is not a whole number");
    }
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
    static const nlohmann::json none = nlohmann::json::array();
    if (!config.is_object()) {
        throw EntryError("the table is not an object");
    }
    const auto found = config.find(key);
    if (found == config.end()) {
        return none;
    }
    if (!found->is_array()) {
        throw EntryError(std::string(key) + " is not a list");
    }
    return *found;
}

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
    std::cerr << "no matching cpu type" << std::endl;
    return previous;
}

} // namespace

std::string sensorName(const std::string& configured)
{
    return discrete::escapeName(bmc::sensorutil::underscoreSpaces(configured));
}

} // namespace railokprobe

RailOkProbe::RailOkProbe(const std::string& name, const std::string& objectPath, int enabled,
                         uint16_t pgNum, const DiscreteSensorProperties& properties,
                         boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer)
    : DiscreteSensor(railokprobe::sensorName(name), objectPath, enabled, properties),
      objectServer(objectServer), waitTimer(io), pgNum(pgNum)
{
    createInterfaces(objectServer);
    setInitialProperties(2);
}

RailOkProbe::~RailOkProbe()
{
    waitTimer.cancel();
    removeInterfaces(objectServer);
}

void RailOkProbe::pollSensor()
{
    const auto failed = static_cast<uint8_t>(BMC_ReadPin(railokprobe::failFlagPin) & 0xFF);
    updateValue(failed == pgNum ? 2.0 : 1.0);

    waitTimer.expires_after(bmc::scaled(railokprobe::pollPeriod));
    waitTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->onWaitDone(error);
        }
    });
}

void RailOkProbe::onWaitDone(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    pollSensor();
}

void RailOkProbeDaemon::start(boost::asio::io_context& io)
{
    frame = discrete::DaemonFrame::start(
        io, {railokprobe::busName, railokprobe::configInterface, true},
        [this](discrete::DaemonFrame& f) {
            createSensors(f.io(), f.objectServer(), *f.connection(), f.configPath());
        });
}

void RailOkProbeDaemon::readIndexList(bmc::dbus::Connection& connection,
                                      const std::string& configObjectPath)
{
    std::map<std::string, sdbus::Variant> reply;
    auto answer = connection.call(discrete::entityManagerService, configObjectPath,
                                  "org.freedesktop.DBus.Properties", "GetAll",
                                  std::string(railokprobe::configInterface));
    answer >> reply;

    if (auto index = reply.find("Index"); index != reply.end()) {
        if (index->second.containsValueOfType<std::vector<uint64_t>>()) {
            indexList = index->second.get<std::vector<uint64_t>>();
        } else {
            std::cerr << "Index has the wrong type in " << railokprobe::configInterface << "\n";
        }
    }
    getSensorProperties(connection, configObjectPath, railokprobe::configInterface,
                        railokProperties);
}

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
    created = true;
    readIndexList(connection, configObjectPath);

    std::ifstream file(bmc::rooted(railokprobe::configFile));
    if (!file.is_open()) {
        std::cerr << "config file open failed \n";
        return -1;
    }
    std::stringstream text;
    text << file.rdbuf();
    try {
        makeSensors(text.str(), io, objectServer);
    } catch (const nlohmann::json::exception&) {
        std::cerr << "Error parsing config file\n";
        return -1;
    } catch (const railokprobe::EntryError&) {
        std::cerr << "Error parsing config file\n";
        return -1;
    }
    return 0;
}

void RailOkProbeDaemon::makeSensors(const std::string& text, boost::asio::io_context& io,
                                    bmc::dbus::ObjectServer& objectServer)
{
    const auto config = nlohmann::json::parse(text);
    const auto& gpios = railokprobe::listMember(config, "gpio_definitions");
    const auto& rails = railokprobe::listMember(config, "railokprobe");

    for (const auto& gpio : gpios) {
        std::cerr << gpio.at("name").get<std::string>() << railokprobe::intMember(gpio, "pin")
                  << gpio.at("direction").get<std::string>() << "\n";
    }

    for (const auto& rail : rails) {
        const auto name = rail.at("SensorName").get<std::string>();
        const int pgNum = railokprobe::intMember(rail, "PGNum");
        const int index = railokprobe::intMember(rail, "Index");

        bool wanted = false;
        if (!rail.contains("Presence")) {
            railokProperties.entityId = 0x07;
            railokProperties.entityInstance = 0x01;
            wanted = listed(index);
        } else {
            const auto presence = rail.at("Presence").get<std::string>();
            railokProperties.entityId = 0x03;
            railokProperties.entityInstance =
                railokprobe::cpuInstance(presence, railokProperties.entityInstance);
            wanted = BMC_ReadPin(presence.c_str()) > 0 && listed(index);
        }
        if (!wanted) {
            continue;
        }

        auto& held = sensors[name];
        held.reset();
        const std::string objectPath = railokprobe::sensorRoot + railokprobe::sensorName(name);
        try {
            held = std::make_shared<RailOkProbe>(name, objectPath, 1,
                                                 static_cast<uint16_t>(pgNum & 0xFFFF),
                                                 railokProperties, io, objectServer);
        } catch (const sdbus::Error& e) {
            // A name that makes no valid object path.
            std::cerr << "Cannot create sensor " << name << ": " << e.getMessage() << "\n";
            sensors.erase(name);
            continue;
        }
        held->pollSensor();
    }
}
