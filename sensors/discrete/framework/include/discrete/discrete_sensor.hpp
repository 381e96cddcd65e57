#pragma once

// An IPMI-style discrete sensor on D-Bus: a double Value whose integer part
// holds state bits (offsets), the sensor's IPMI description, the asserted
// and deasserted offsets, and one SEL entry for every offset that becomes
// asserted or deasserted where the masks ask for one.
//
// A concrete sensor derives from DiscreteSensor (first base) and from
// enable_shared_from_this of itself, and in its constructor calls the
// DiscreteSensor constructor, createInterfaces and then
// setInitialProperties. Readings come in through updateValue; other
// programs change bits through the D-Bus method updateBitValue or write
// Value directly (root and the daemon's own uid only).

#include "dbus/interface.hpp"
#include "discrete/sel_log.hpp"
#include "sensorutil/sensorutil.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct DiscreteSensorProperties
{
    uint8_t sensorType = 0;
    uint8_t eventType = 0;
    uint8_t entityId = 0;
    uint8_t entityInstance = 0;
    uint16_t assertionMask = 0;
    uint16_t deassertionMask = 0;
    uint16_t readingMask = 0;
};

namespace bmc::discrete {

inline constexpr const char* valueInterfaceName = "xyz.openbmc_project.Sensor.Value";
inline constexpr const char* propertyInterfaceName = "xyz.openbmc_project.Sensor.Properties";
inline constexpr const char* stateInterfaceName = "xyz.openbmc_project.Sensor.DiscreteState";
inline constexpr const char* associationInterfaceName =
    "xyz.openbmc_project.Association.Definitions";

using bmc::sensorutil::escapeName;
using bmc::sensorutil::parentPath;

// What setInitialProperties throws when the sensor's Value interface did not
// get onto the bus (its object path is taken): nobody could see the sensor,
// so its daemon does not keep it.
class NotOnBus : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The state bits a value stands for: its integer part as an unsigned 32-bit
// number; NaN, negative values and values of 2^32 or more hold no state.
uint32_t stateBits(double value);

// A sensor holds 16 state bits (offsets 0 to 15).
inline constexpr uint16_t stateBitCount = 16;

} // namespace bmc::discrete

class DiscreteSensor
{
public:
    DiscreteSensor(const std::string& name, const std::string& objectPath, int enabled,
                   const DiscreteSensorProperties& properties);
    virtual ~DiscreteSensor();
    DiscreteSensor(const DiscreteSensor&) = delete;
    DiscreteSensor& operator=(const DiscreteSensor&) = delete;

    // Reads the source, calls updateValue and re-arms the poll timer in the
    // polled sensor classes; nothing here.
    virtual void pollSensor() {}
    // May change the event data of one SEL record before it is written.
    virtual void fillEventData(uint8_t& eventData1, uint8_t& eventData2, uint8_t& eventData3);
    // May change a bit set of updateDiscreteState.
    virtual void adjustAssertions(uint16_t readings, uint16_t& bits);

    // Adds the four interfaces at objectPath, not yet on the bus.
    void createInterfaces(bmc::dbus::ObjectServer& objectServer);
    // Sets the starting value and states for `sensorType`, registers every
    // property and updateBitValue, and puts the interfaces on the bus.
    // Throws discrete::NotOnBus when the Value interface could not go on
    // the bus (the others tried and reported first).
    void setInitialProperties(uint8_t sensorType);

    void updateValue(double newValue);
    // A good reading of a sensor that may have started unknown: it is
    // enabled first (startUnknown()), then published as updateValue() does.
    void updateKnownValue(double newValue);
    // Also ends the unknown start: what was read decides Enabled.
    void setEnabled(uint8_t newEnabled);
    // A good reading with the Enabled it gives. For a sensor still unknown
    // it is the starting state: Enabled, Value and the asserted states as
    // read, and no SEL entry, as none is written for the starting state of
    // setInitialProperties; later readings are recorded against it.
    // Otherwise setEnabled() and updateValue().
    void takeReading(uint8_t newEnabled, double newValue);
    void updateBitValue(double bitValue, uint16_t bit);
    void updateDiscreteState();

    // Withdraws the four interfaces (Value, Properties, DiscreteState,
    // Associations, in that order). Safe to call more than once.
    void removeInterfaces(bmc::dbus::ObjectServer& objectServer) noexcept;

    const std::string& sensorName() const { return name; }
    const std::string& sensorPath() const { return objectPath; }
    double currentValue() const { return value; }
    uint16_t asserted() const { return assertedStates; }
    uint16_t deasserted() const { return deassertedStates; }
    bool isOverridden() const { return overridden; }

    // True while the sensor shows that its source has not been read.
    bool isUnknown() const { return unknown; }

protected:
    // The Value setter: runs for every write of Value, the daemon's own and
    // an outside Set alike.
    bool setValue(const double& requested, double& published);

    // For a sensor whose source has not been read (or could not be): it is
    // published unknown, with Enabled 0 and no state (Value 0.0, nothing
    // asserted) in place of its type's starting value, until
    // updateKnownValue() brings a reading. Called before
    // setInitialProperties.
    void startUnknown();

    std::string name;
    std::string objectPath;
    // Set while updateBitValue runs: a nested call returns at once.
    bool updateBusy = false;
    uint8_t enabled;
    DiscreteSensorProperties properties;
    double value = 0.0;
    double maxValue = 0.0;
    double minValue = 0.0;
    uint16_t assertedStates = 0;
    uint16_t deassertedStates = 0;
    bool assertedAlarm = false;
    bool deassertedAlarm = false;
    bool overridden = false;
    bool internalUpdate = false;
    // Started unknown and not read since; `enabled` is 0 meanwhile and
    // `enabledWhenKnown` what it becomes.
    bool unknown = false;
    uint8_t enabledWhenKnown = 0;
    // Endpoint of the one association ("chassis", "all_sensors"): the parent
    // path of objectPath unless a sensor class names another one before
    // setInitialProperties.
    std::string associationEndpoint;

    std::shared_ptr<bmc::dbus::Interface> valueInterface;
    std::shared_ptr<bmc::dbus::Interface> propertyInterface;
    std::shared_ptr<bmc::dbus::Interface> stateInterface;
    std::shared_ptr<bmc::dbus::Interface> associationInterface;
};
