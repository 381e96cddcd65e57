/*
 * Publishes a discrete sensor on D-Bus and turns changes of its value into state bits and system
 * event log entries. createInterfaces must come before setInitialProperties, which fills the
 * interfaces and throws if the value interface is not on the bus. Readings enter through the
 * update methods or takeReading, which write the Value property; its setter, setValue, then calls
 * updateDiscreteState to compare old and new bits, log the changes and publish the result. The
 * internalUpdate flag separates the sensor's own writes from those of bus clients, which override
 * later readings.
 */
#include "discrete/discrete_sensor.hpp"

#include "dbus/errors.hpp"
#include "lineout/lineout.hpp"

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

namespace bmc::discrete {

namespace {

// The low 16 bits of the integer part of `v`, negative numbers in two's
// complement; NaN and numbers beyond the 64-bit range give 0.
uint16_t lowBits16(double v)
{
    // Casting a double outside the int64_t range is undefined, so the range is tested first. The
    // negated test also catches NaN, for which both comparisons are false. In range, 65537.0 gives
    // 1 and -1.0 gives 0xFFFF.
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (!(v > -limit && v < limit)) {
        return 0;
    }
    return static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(v)) & 0xFFFFu);
}

using Associations = std::vector<sdbus::Struct<std::string, std::string, std::string>>;

} // namespace

// Drops the fraction, so 5.9 gives 5. Negative numbers, NaN and values from 2^32 up give 0,
// meaning no state; unlike lowBits16, -1.0 does not turn into set bits.
uint32_t stateBits(double value)
{
    if (!(value >= 0.0) || value >= 4294967296.0) {
        return 0;
    }
    return static_cast<uint32_t>(value);
}

} // namespace bmc::discrete

DiscreteSensor::DiscreteSensor(const std::string& name, const std::string& objectPath, int enabled,
                               const DiscreteSensorProperties& properties)
    : name(bmc::discrete::escapeName(name)), objectPath(objectPath),
      enabled(static_cast<uint8_t>(enabled)), properties(properties),
      associationEndpoint(bmc::discrete::parentPath(objectPath))
{}

DiscreteSensor::~DiscreteSensor()
{
    // Each handle withdraws its interface when released; keep the order.
    valueInterface.reset();
    propertyInterface.reset();
    stateInterface.reset();
    associationInterface.reset();
}

// Does nothing, so the event data bytes go to writeSel as updateDiscreteState set them.
void DiscreteSensor::fillEventData(uint8_t&, uint8_t&, uint8_t&) {}

// Does nothing, so the bits follow the masked reading. updateDiscreteState calls it twice, first
// with all current bits and then with only the newly asserted ones.
void DiscreteSensor::adjustAssertions(uint16_t, uint16_t&) {}

void DiscreteSensor::createInterfaces(bmc::dbus::ObjectServer& objectServer)
{
    valueInterface = objectServer.addInterface(objectPath, bmc::discrete::valueInterfaceName);
    propertyInterface = objectServer.addInterface(objectPath, bmc::discrete::propertyInterfaceName);
    stateInterface = objectServer.addInterface(objectPath, bmc::discrete::stateInterfaceName);
    associationInterface =
        objectServer.addInterface(objectPath, bmc::discrete::associationInterfaceName);
}

void DiscreteSensor::removeInterfaces(bmc::dbus::ObjectServer& objectServer) noexcept
{
    // Each removal has its own try block, so a failure on one interface does not leave the others
    // in place.
    for (auto* iface :
         {&valueInterface, &propertyInterface, &stateInterface, &associationInterface}) {
        try {
            if (*iface) {
                objectServer.removeInterface(*iface);
            }
        } catch (const std::exception& e) {
            bmc::err() << name << " : cannot remove an interface: " << e.what() << "\n";
        }
    }
}

// Chooses the starting value and states by sensor type, then registers and initializes the four
// interfaces. The states are stored directly rather than through updateDiscreteState, so starting
// up writes no log entries.
void DiscreteSensor::setInitialProperties(uint8_t sensorType)
{
    using bmc::dbus::Perm;

    if (valueInterface) {
        valueInterface->registerProperty("MaxValue", maxValue);
        valueInterface->registerProperty("MinValue", minValue);
    }

    uint32_t bits = 0;
    // An unknown sensor claims no state until it is read.
    switch (unknown ? 0 : sensorType) {
        case 2:  // voltage
        case 8:  // power supply
        case 13: // drive slot
        case 27: // cable / interconnect
        case 37: // entity presence
            value = 1.0;
            bits = 0x0001;
            break;
        case 4: // fan
            if (properties.eventType == 0x6F || properties.eventType == 0x0B) {
                value = 1.0;
                bits = 0x0001;
            } else {
                // This branch keeps the value already held, such as one stored by updateValue
                // before the interfaces existed; the other branches replace it.
                bits = bmc::discrete::stateBits(value) & 0xFFFFu;
            }
            break;
        case 7: // processor
            value = 128.0;
            bits = 0x0080;
            break;
        case 12: // memory
            value = 64.0;
            bits = 0x0040;
            break;
        case 41: // battery
            value = 4.0;
            bits = 0x0004;
            break;
        default:
            value = 0.0;
            bits = 0;
            break;
    }
    // The mask applies to the states only. A voltage sensor whose reading mask lacks bit 0 starts
    // with Value 1.0 but nothing asserted.
    assertedStates = static_cast<uint16_t>(bits & properties.readingMask);

    if (valueInterface) {
        valueInterface->registerProperty(
            "Value", value, Perm::writable,
            bmc::dbus::Setter<double>([this](const double& requested, double& published) {
                return setValue(requested, published);
            }));
        valueInterface->registerMethod("updateBitValue", [this](double bitValue, uint16_t bit) {
            // updateBitValue only logs a bad bit number, so the check is made here as well to give
            // the bus caller an error.
            if (bit >= bmc::discrete::stateBitCount) {
                throw bmc::dbus::error(bmc::dbus::errorInvalidArgs,
                                       "bit " + std::to_string(bit) +
                                           " is outside the sensor's 16 state bits");
            }
            updateBitValue(bitValue, bit);
        });
    }
    if (!valueInterface || !valueInterface->initialize()) {
        bmc::err() << "error initializing value interface\n";
    }

    if (propertyInterface) {
        propertyInterface->registerProperty("SensorType", properties.sensorType);
        propertyInterface->registerProperty("EventType", properties.eventType);
        propertyInterface->registerProperty("EntityId", properties.entityId);
        propertyInterface->registerProperty("EntityInstance", properties.entityInstance);
        propertyInterface->registerProperty("AssertionMask", properties.assertionMask);
        propertyInterface->registerProperty("DeassertionMask", properties.deassertionMask);
        propertyInterface->registerProperty("ReadingMask", properties.readingMask);
    }
    if (!propertyInterface || !propertyInterface->initialize()) {
        bmc::err() << "error initializing property interface\n";
    }

    if (stateInterface) {
        stateInterface->registerProperty("Enabled", enabled);
        stateInterface->registerProperty("Asserted", assertedStates);
        stateInterface->registerProperty("Deasserted", deassertedStates);
        stateInterface->registerProperty("AssertedAlarm", assertedAlarm);
        stateInterface->registerProperty("DeassertedAlarm", deassertedAlarm);
    }
    if (!stateInterface || !stateInterface->initialize()) {
        bmc::err() << "error initializing state interface\n";
    }

    if (associationInterface) {
        associationInterface->registerProperty(
            "Associations",
            bmc::discrete::Associations{{"chassis", "all_sensors", associationEndpoint}});
    }
    if (!associationInterface || !associationInterface->initialize()) {
        bmc::err() << "error initializing association interface\n";
    }
    // Trouble with the other three interfaces is only logged; without the value interface the
    // sensor cannot be used, so set-up fails. The check comes last, after all four have been
    // tried.
    if (!valueInterface || !valueInterface->initialized()) {
        throw bmc::discrete::NotOnBus(objectPath + " is not on the bus");
    }
}

// Runs for the sensor's own writes and for those of bus clients. A value equal to the published
// one leaves the states alone, but a client's write marks the sensor overridden even then, after
// which updateValue and updateBitValue ignore readings.
bool DiscreteSensor::setValue(const double& requested, double& published)
{
    if (requested != published) {
        value = requested;
        updateDiscreteState();
    }
    published = requested;
    if (!internalUpdate) {
        overridden = true;
    }
    return true;
}

void DiscreteSensor::updateValue(double newValue)
{
    if (!valueInterface) {
        value = newValue;
        assertedStates =
            static_cast<uint16_t>(bmc::discrete::stateBits(newValue) & properties.assertionMask);
        return;
    }
    // NaN never equals the stored value, so a NaN reading passes this test and reaches the setter,
    // where it counts as no states.
    if (enabled == 0 || overridden || newValue == value) {
        return;
    }
    bool written = false;
    {
        // Without this flag setValue would take the write for a client's and block every later
        // reading.
        bmc::sensorutil::FlagScope own(internalUpdate);
        written = valueInterface->setProperty("Value", newValue);
    }
    if (!written) {
        bmc::err() << "error setting value property to " << newValue << "\n";
    }
}

void DiscreteSensor::startUnknown()
{
    // A second call must not save enabled again, because it is already 0 by then and the original
    // setting would be lost.
    if (!unknown) {
        enabledWhenKnown = enabled;
    }
    unknown = true;
    enabled = 0;
}

void DiscreteSensor::updateKnownValue(double newValue)
{
    if (unknown) {
        unknown = false;
        // Enabling comes first, since updateValue drops readings while enabled is 0. Unlike
        // takeReading, this path does not preload assertedStates, so states in the first reading
        // can be logged as new.
        setEnabled(enabledWhenKnown);
    }
    updateValue(newValue);
}

void DiscreteSensor::takeReading(uint8_t newEnabled, double newValue)
{
    // Applies only to the first reading of an unknown sensor, and only if updateValue will accept
    // it. With a reading of 5 and both bits in the reading mask, assertedStates becomes 0x0005
    // beforehand, so the setter sees no difference.
    if (unknown && newEnabled != 0 && !overridden && valueInterface) {
        // The states go in first: the Value setter then finds nothing newly
        // asserted or cleared, so it writes no entry.
        assertedStates =
            static_cast<uint16_t>(bmc::discrete::stateBits(newValue) & properties.readingMask);
        if (!stateInterface || !stateInterface->setProperty("Asserted", assertedStates)) {
            bmc::err() << "error setting assertedStates property to " << assertedStates << "\n";
        }
    }
    setEnabled(newEnabled);
    updateValue(newValue);
}

void DiscreteSensor::setEnabled(uint8_t newEnabled)
{
    // Set by what was read: the sensor is no longer unknown.
    unknown = false;
    if (newEnabled == enabled) {
        return;
    }
    enabled = newEnabled;
    if (!stateInterface || !stateInterface->setProperty("Enabled", enabled)) {
        // The cast makes the stream print a number; a uint8_t would come out as a character.
        bmc::err() << "error setting sensor state to " << static_cast<unsigned>(enabled) << "\n";
    }
}

void DiscreteSensor::updateBitValue(double bitValue, uint16_t bit)
{
    // A nested call made while an update is still running is dropped.
    if (updateBusy) {
        return;
    }
    bmc::sensorutil::FlagScope busy(updateBusy);

    if (!valueInterface) {
        bmc::err() << name << " : setting initial value before dbus object is created\n";
        value = bitValue;
        assertedStates =
            static_cast<uint16_t>(bmc::discrete::stateBits(bitValue) & properties.assertionMask);
        return;
    }
    if (enabled == 0 || overridden) {
        return;
    }
    if (bit >= bmc::discrete::stateBitCount) {
        bmc::err() << name << " : bit " << bit << " is outside the sensor's 16 state bits\n";
        return;
    }

    // Changes one bit and keeps the rest of the low 16. From 5.0, setting bit 1 gives 7.0 and
    // clearing bit 0 gives 4.0; anything above bit 15 is lost, so 65537.0 with bit 1 set becomes
    // 3.0.
    const uint32_t mask = uint32_t{1} << bit;
    const uint32_t base = bmc::discrete::lowBits16(value);
    const uint32_t next = bitValue != 0.0 ? (base | mask) : (base & ~mask);
    // Storing the value early does not hide the change from setValue, which compares the request
    // with the published value and not with this member.
    value = static_cast<double>(static_cast<int32_t>(next));

    bool written = false;
    {
        bmc::sensorutil::FlagScope own(internalUpdate);
        written = valueInterface->setProperty("Value", value);
    }
    if (!written) {
        bmc::err() << "error setting value property to " << value << "\n";
    }
}

// Moves bits between assertedStates and deassertedStates and logs the moves that the masks allow.
// Going from state 0x0001 to reading 0x0002 with all masks open and nothing deasserted logs a
// deassertion for offset 0 and an assertion for offset 1, ending with 0x0002 asserted and 0x0001
// deasserted.
void DiscreteSensor::updateDiscreteState()
{
    const auto readings =
        static_cast<uint16_t>(bmc::discrete::stateBits(value) & properties.readingMask);
    uint16_t bits = readings;
    adjustAssertions(readings, bits);
    auto newlyAsserted = static_cast<uint16_t>(bits & properties.assertionMask & ~assertedStates);
    const auto cleared = static_cast<uint16_t>(assertedStates & ~readings);
    adjustAssertions(readings, newlyAsserted);
    const auto newlyDeasserted =
        static_cast<uint16_t>(cleared & properties.deassertionMask & ~deassertedStates);

    // One record for every entry of this call: generator 0x20, sensor
    // number 1.
    auto record = bmc::discrete::systemEventRecord(0x20, properties.sensorType, 0x01,
                                                   properties.eventType, 0x00, 0xFF, 0xFF);
    const bmc::discrete::SelSensorInfo info{name, objectPath, properties.entityId,
                                            properties.entityInstance};

    // Offset 15 is never logged.
    for (uint8_t i = 0; i < 15; ++i) {
        const auto b = static_cast<uint16_t>(1u << i);
        if ((newlyAsserted & b) != 0) {
            // Bit 7 of this byte is the event direction, 0 for asserted and 1 for deasserted. It
            // is set for each entry because the record is reused. Bytes 14 and 15 are not reset,
            // so whatever fillEventData puts there carries over to the next entry.
            record[12] &= 0x7F;
            record[13] = i;
            fillEventData(record[13], record[14], record[15]);
            bmc::discrete::writeSel(record, info);
        }
        // Tracking does not depend on logging: a bit outside the assertion mask still becomes
        // asserted here, just without an entry.
        if ((bits & b) != 0) {
            assertedStates |= b;
            deassertedStates &= static_cast<uint16_t>(~b);
        }
        if ((newlyDeasserted & b) != 0) {
            record[12] |= 0x80;
            record[13] = i;
            fillEventData(record[13], record[14], record[15]);
            bmc::discrete::writeSel(record, info);
        }
        if ((cleared & b) != 0) {
            assertedStates &= static_cast<uint16_t>(~b);
            deassertedStates |= b;
        }
    }

    // Both properties are published once, after the loop, so bus clients do not see the
    // intermediate steps.
    if (!stateInterface || !stateInterface->setProperty("Asserted", assertedStates)) {
        bmc::err() << "error setting assertedStates property to " << assertedStates << "\n";
    }
    if (!stateInterface || !stateInterface->setProperty("Deasserted", deassertedStates)) {
        bmc::err() << "error setting deassertedStates property to " << deassertedStates << "\n";
    }
}
