/*
 * Makes one sensor per riser from a single read of its pin group. The frame's callback runs
 * createSensorsOnce, which fetches the sensor properties and then, riser by riser, takes the group
 * name from the configuration, reads the group and maps the value to a state. That state goes into
 * the sensor's constructor and is not updated here afterwards. A riser without a usable group name
 * is skipped, while a failed group read still gives a sensor, in the unknown state.
 */
#include "liftcardprobe.hpp"

#include "discrete/sensor_config.hpp"
#include "lineout/lineout.hpp"

#include <pinmap/pinmap.hpp>

namespace bmc::liftcardprobe {

std::string riserInterface(unsigned index)
{
    return std::string(configInterface) + ".LiftCardProbe" + std::to_string(index);
}

GroupChoice groupOf(const discrete::PropertyMap& properties)
{
    discrete::PropertyReader config(properties);
    auto group = config.required<std::string>("cpldGroup");
    // A missing or wrongly typed property has already made config not ok and left group empty, so
    // only a real text has its length checked: 1 and 64 pass, 0 and 65 are refused.
    if (group && (group->empty() || group->size() > maxGroupName)) {
        config.problem("cpldGroup is " + std::to_string(group->size()) +
                       " characters long, not 1.." + std::to_string(maxGroupName));
    }
    if (!config.ok()) {
        return {std::nullopt, config.summary()};
    }
    return {std::move(group), ""};
}

int stateOf(int groupValue)
{
    if (groupValue < 0) {
        return unknown;
    }
    return groupValue == 0 ? unfitted : present;
}

} // namespace bmc::liftcardprobe

LiftCardProbe::LiftCardProbe(const std::string& name, const std::string& objectPath, int state,
                             const DiscreteSensorProperties& properties,
                             bmc::dbus::ObjectServer& objectServer)
    : DiscreteSensor(bmc::sensorutil::underscoreSpaces(name), objectPath, state, properties),
      objectServer(objectServer)
{
    createInterfaces(objectServer);
    setInitialProperties(27);
    // Present and unknown risers keep the value they start with, which the tests read as 1.0; only
    // unfitted moves it.
    if (state == bmc::liftcardprobe::unfitted) {
        updateValue(4.0);
    }
}

LiftCardProbe::~LiftCardProbe()
{
    removeInterfaces(objectServer);
}

void LiftCardProbeDaemon::start(boost::asio::io_context& io)
{
    // The callback holds a bare this, so the daemon must live as long as the frame can call it. It
    // returns false when the object had no sensor properties.
    frame = bmc::discrete::DaemonFrame::start(
        io, {bmc::liftcardprobe::busName, bmc::liftcardprobe::configInterface},
        [this](bmc::discrete::DaemonFrame& f) {
            createSensorsOnce(f.objectServer(), *f.connection(), f.configPath());
            return sensorsCreated;
        });
}

void LiftCardProbeDaemon::createSensorsOnce(bmc::dbus::ObjectServer& objectServer,
                                            bmc::dbus::Connection& connection,
                                            const std::string& configObjectPath)
{
    if (sensorsCreated) {
        return;
    }
    // Once the properties are found this stays set, even if both risers are then skipped: a later
    // call does not try them again.
    sensorsCreated = true;
    if (!getSensorProperties(connection, configObjectPath, bmc::liftcardprobe::configInterface,
                             liftCardProperties)) {
        // No sensor of that object; a later one may do.
        sensorsCreated = false;
        return;
    }
    createSensors(objectServer, connection, configObjectPath);
}

std::optional<int> LiftCardProbeDaemon::readLiftCardGroup(bmc::dbus::Connection& connection,
                                                          const std::string& configObjectPath,
                                                          unsigned index)
{
    const std::string interface = bmc::liftcardprobe::riserInterface(index);
    const auto reply = bmc::discrete::getAllProperties(
        connection, bmc::discrete::entityManagerService, configObjectPath, interface);
    if (!reply) {
        bmc::err() << "gpio Properties were not configured\n";
        return std::nullopt;
    }
    const auto choice = bmc::liftcardprobe::groupOf(*reply);
    if (!choice.cpldGroup) {
        bmc::err() << interface << " skipped: " << choice.problem << "\n";
        return std::nullopt;
    }
    // A negative value is passed on rather than turned into nothing, because nothing means no
    // sensor at all.
    const int value = BMC_ReadGroup(choice.cpldGroup->c_str());
    if (value < 0) {
        bmc::err() << "Riser" << index + 1 << " group " << *choice.cpldGroup
                   << " cannot be read: presence unknown\n";
    }
    return value;
}

void LiftCardProbeDaemon::createSensors(bmc::dbus::ObjectServer& objectServer,
                                        bmc::dbus::Connection& connection,
                                        const std::string& configObjectPath)
{
    for (unsigned r = 1; r <= bmc::liftcardprobe::riserCount; ++r) {
        const std::string name = "Riser" + std::to_string(r);
        // An old entry must go first, since emplace leaves an existing key as it is. A riser that
        // is then skipped ends up with no sensor.
        sensors.erase(name);
        // Both risers share this one struct, so the instance is rewritten before each sensor is
        // made. Riser 1 gets instance 1 but reads configuration index 0.
        liftCardProperties.entityInstance = static_cast<uint8_t>(r);
        const auto value = readLiftCardGroup(connection, configObjectPath, r - 1);
        if (!value) {
            continue;
        }
        // Only NotOnBus is handled, and the loop goes on to the next riser; another exception
        // would leave createSensors.
        try {
            sensors.emplace(
                name, std::make_shared<LiftCardProbe>(name, bmc::liftcardprobe::sensorRoot + name,
                                                      bmc::liftcardprobe::stateOf(*value),
                                                      liftCardProperties, objectServer));
        } catch (const bmc::discrete::NotOnBus& e) {
            bmc::err() << name << " not created: " << e.what() << "\n";
        }
    }
}
