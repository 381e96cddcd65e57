/*
 * Turns pins, pin groups and ADC channels into the small state codes of the intrusion, cable,
 * presence and battery sensors. Each rule's read() gives a code, or nothing when no new value is
 * to be published; PinSensor adds the D-Bus interfaces and a timer that it rearms after each poll.
 * How a failed read shows depends on the rule: some give nothing, others publish 255.
 * CMOSBATSensor has its own class because it must switch a pin around its ADC read and pass the
 * level through batteryState, which remembers earlier levels. The intrusion and battery reads
 * sleep for some milliseconds in the polling thread.
 */
#include "pin_sensors.hpp"

#include "boardroot/boardroot.hpp"
#include "discrete/adc.hpp"
#include "lineout/lineout.hpp"

#include <algorithm>
#include <cstdio>
#include <pinmap/pinmap.hpp>
#include <thread>

namespace bmc::sundryprobe {

namespace {

constexpr int failedRead = -1;

// A failed read of -1 becomes 255 here, which is how IntrusionRule and FailSafeRule get that code
// without a branch.
uint8_t lowByte(int v)
{
    return static_cast<uint8_t>(v & 0xFF);
}

// Bits 7..6 of a group value as a two-bit number; a failed read (-1) gives 3.
unsigned topPair(int group)
{
    // The lower six bits do not matter: 0x80 and 0xBF both give 2, and 0xC0 gives 3.
    return (static_cast<unsigned>(group) >> 6) & 0x3u;
}

// The rear-IO gate is open when bits 7..6 of its group read 2. A failed
// read counts as closed.
bool rioGateOpen()
{
    return topPair(BMC_ReadGroup(rioGate)) == 2;
}

void reportFailedRead(const char* sensor)
{
    bmc::err() << "Read failed for " << sensor << " sensor!\n";
}

// Lets a rule report and return in one statement; the empty result makes PinSensor skip its
// update.
std::optional<uint8_t> failed(const char* sensor)
{
    reportFailedRead(sensor);
    return std::nullopt;
}

// A pin read as one of two codes: `ifSet` when its low byte is not 0,
// `ifClear` when it is; nothing (reported) when the read failed.
std::optional<uint8_t> pinCode(const char* pin, const char* sensor, uint8_t ifSet, uint8_t ifClear)
{
    const int v = BMC_ReadPin(pin);
    if (v == failedRead) {
        return failed(sensor);
    }
    return lowByte(v) != 0 ? ifSet : ifClear;
}

// As pinCode, but a failed read gives the class's own code 255.
uint8_t pinCodeOr255(const char* pin, const char* sensor, uint8_t ifSet, uint8_t ifClear)
{
    const int v = BMC_ReadPin(pin);
    if (v == failedRead) {
        reportFailedRead(sensor);
        return 255;
    }
    // The whole value is tested, not the low byte as in pinCode: 0x100 gives ifSet here and
    // ifClear there.
    return v != 0 ? ifSet : ifClear;
}

void sleepScaled(std::chrono::nanoseconds d)
{
    // sleep_for goes on with the time that is left after an interruption.
    std::this_thread::sleep_for(bmc::scaled(d));
}

} // namespace

std::string spacesToUnderscores(const std::string& name)
{
    // Runs of spaces are not merged: two spaces become two underscores.
    std::string out = name;
    std::replace(out.begin(), out.end(), ' ', '_');
    return out;
}

void announce(const std::string& name, int enabled)
{
    bmc::out() << name << " : " << (enabled != 0 ? "Enabled\n" : "Disabled\n");
}

std::optional<uint8_t> IntrusionRule::read(const std::string& cpldName)
{
    // A failed read of the status pin publishes 255, the class's own code.
    const uint8_t status = lowByte(BMC_ReadPin(cpldName.c_str()));
    int hold = 0;
    // Only a status of exactly 1 is an intrusion; every other value, 255 included, writes 0 to the
    // hold pin.
    if (status == 1) {
        // Clears the latch with a low pulse: 0, a nominal 10 ms pause, then 1. The second write is
        // made even if the first failed, so that the pin is not left low.
        if (BMC_WriteToPin(latchClearPin, 0, nullptr) < 0) {
            bmc::err() << "cpld write failed to clear intrudedLatch\n";
        }
        sleepScaled(std::chrono::milliseconds(10));
        if (BMC_WriteToPin(latchClearPin, 1, nullptr) < 0) {
            bmc::err() << "cpld write failed for to set intrudedLatch \n";
        }
        bmc::err() << "System Intruded\n";
        hold = BMC_WriteToPin(holdPin, 1, nullptr);
    } else {
        hold = BMC_WriteToPin(holdPin, 0, nullptr);
    }
    if (hold < 0) {
        bmc::err() << "cpld write failed for power button hold \n";
    }
    return status;
}

// The gate chooses the pin: the configured one when open, the fixed intrusionCablePin when closed.
// Both paths use the same codes, 1 and 2, so the reading does not show which pin it came from.
std::optional<uint8_t> IntrusionCableRule::read(const std::string& cpldName)
{
    if (rioGateOpen()) {
        const int v = BMC_ReadPin(cpldName.c_str());
        if (v == failedRead) {
            return failed("Intrusion Cable");
        }
        return (v & 0x1) != 0 ? 1 : 2;
    }
    return pinCode(intrusionCablePin, "Intrusion Cable", 1, 2);
}

std::optional<uint8_t> SerialCableRule::read(const std::string& cpldName)
{
    // The gate is read as the board expects, but it decides nothing here.
    (void)BMC_ReadGroup(rioGate);
    return pinCode(cpldName.c_str(), "Serial Cable", 1, 2);
}

// Shared by all sensors of this rule and kept for the life of the process. A gate that has been
// closed from the start reports 0; a failed pin read leaves the value unchanged.
uint8_t RIOVGACableRule::lastGated = 0;

std::optional<uint8_t> RIOVGACableRule::read(const std::string& cpldName)
{
    if (!rioGateOpen()) {
        return lastGated;
    }
    const int v = BMC_ReadPin(cpldName.c_str());
    if (v == failedRead) {
        return failed("RIO VGA Cable");
    }
    lastGated = lowByte(v);
    return lastGated != 0 ? 1 : 0;
}

std::optional<uint8_t> RIOStatusRule::read(const std::string& cpldName)
{
    const int group = BMC_ReadGroup(cpldName.c_str());
    if (group == failedRead) {
        return failed("RIO Status");
    }
    // Indexed by bits 7..6: 0x00 gives 4, 0x40 gives 2, 0x80 gives 1 and 0xC0 gives 8. The failed
    // read must be sorted out first, as -1 would also pick index 3 and pass for a real 8.
    static constexpr uint8_t codes[4] = {4, 2, 1, 8};
    return codes[topPair(group)];
}

std::optional<uint8_t> VGACableRule::read(const std::string& cpldName)
{
    return pinCode(cpldName.c_str(), "VGA Cable", 1, 0);
}

std::optional<uint8_t> FailSafeRule::read(const std::string& cpldName)
{
    // The low byte itself: 255 after a failed read, the class's own code.
    return lowByte(BMC_ReadPin(cpldName.c_str()));
}

std::optional<uint8_t> CPLeftPresenceRule::read(const std::string& cpldName)
{
    return pinCode(cpldName.c_str(), "CP Left Presence", 1, 2);
}

std::optional<uint8_t> CPRightPresenceRule::read(const std::string&)
{
    // readAdcRaw has reported a failed read.
    const auto raw = discrete::readAdcRaw(rightPanelChannel);
    if (!raw) {
        return std::nullopt;
    }
    // Compared as unsigned: a negative reading is no panel reading (0).
    const auto r = static_cast<uint32_t>(*raw);
    // 0 to 920 gives 1, 921 to 1023 gives 2, and anything above gives 0; a reading of -1 has
    // become 4294967295 by now.
    if (r <= 920) {
        return 1;
    }
    return r <= 1023 ? 2 : 0;
}

std::optional<uint8_t> TPMPresenceRule::read(const std::string& cpldName)
{
    return pinCodeOr255(cpldName.c_str(), "TPM Presence", 1, 2);
}

std::optional<uint8_t> DIMMVSHORTRule::read(const std::string& cpldName)
{
    // The codes are the other way round from the presence rules: a set pin gives 2 and a clear one
    // 1.
    return pinCodeOr255(cpldName.c_str(), "DIMM VSHORT", 2, 1);
}

std::optional<uint8_t> LOMPRESRule::read(const std::string& cpldName)
{
    return pinCodeOr255(cpldName.c_str(), "LOM Presence", 1, 2);
}

// Each state is entered at a lower level than it is left at, so a level wavering around a limit
// does not flip the result. From clear latches, 170 gives 4, 166 gives 5, 168 still gives 5 and
// 169 gives 4 again. The caller must keep the latches between calls.
uint8_t batteryState(uint8_t level, BatteryLatches& latches)
{
    if (latches.failLatched) {
        // Failure is entered at 163 and left from 166 up, so 164 and 165 change nothing.
        // lowLatched tells how it was reached: 170 then 163 gives 2, but 170, 166, 163 gives 3.
        if (level <= 165) {
            return latches.lowLatched ? 3 : 2;
        }
        if (level <= 168) {
            latches.failLatched = false;
            latches.lowLatched = true;
            return 5;
        }
        latches.failLatched = false;
        latches.lowLatched = false;
        return 4;
    }
    if (!latches.lowLatched) {
        if (level <= 163) {
            latches.failLatched = true;
            return 2;
        }
        if (level <= 166) {
            latches.lowLatched = true;
            return 5;
        }
        return 4;
    }
    if (level <= 163) {
        latches.failLatched = true;
        return 3;
    }
    if (level <= 168) {
        return 5;
    }
    latches.lowLatched = false;
    return 4;
}

} // namespace bmc::sundryprobe

template <typename Rule>
PinSensor<Rule>::PinSensor(const std::string& name, const std::string& objectPath, int enabled,
                           const std::string& cpldName, const DiscreteSensorProperties& properties,
                           boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer)
    : DiscreteSensor(bmc::sundryprobe::spacesToUnderscores(name), objectPath, enabled, properties),
      objectServer(objectServer), waitTimer(io, Rule::period), cpldName(cpldName)
{
    bmc::sundryprobe::announce(name, enabled);
    createInterfaces(objectServer);
    // A rule opts in by declaring unknownUntilRead as true; if the member is absent or false, the
    // condition is false and the call is not compiled in.
    if constexpr (requires { requires Rule::unknownUntilRead; }) {
        startUnknown();
    }
    setInitialProperties(Rule::initialType);
}

template <typename Rule>
PinSensor<Rule>::~PinSensor()
{
    waitTimer.cancel();
    removeInterfaces(objectServer);
}

template <typename Rule>
void PinSensor<Rule>::pollSensor()
{
    // Without a reading nothing is published, but the timer below is armed all the same, so
    // polling outlasts failures.
    if (const auto reading = Rule::read(cpldName)) {
        updateKnownValue(static_cast<double>(*reading));
    }
    waitTimer.rearm(this->weak_from_this());
}

// The template's bodies are in this source file, so each rule needs its line here; a new rule used
// elsewhere without one fails at link time.
template class PinSensor<bmc::sundryprobe::IntrusionRule>;
template class PinSensor<bmc::sundryprobe::IntrusionCableRule>;
template class PinSensor<bmc::sundryprobe::SerialCableRule>;
template class PinSensor<bmc::sundryprobe::RIOVGACableRule>;
template class PinSensor<bmc::sundryprobe::RIOStatusRule>;
template class PinSensor<bmc::sundryprobe::VGACableRule>;
template class PinSensor<bmc::sundryprobe::FailSafeRule>;
template class PinSensor<bmc::sundryprobe::CPLeftPresenceRule>;
template class PinSensor<bmc::sundryprobe::CPRightPresenceRule>;
template class PinSensor<bmc::sundryprobe::TPMPresenceRule>;
template class PinSensor<bmc::sundryprobe::DIMMVSHORTRule>;
template class PinSensor<bmc::sundryprobe::LOMPRESRule>;

// One pair for the whole class, so building the sensor anew does not reset the battery's state.
bmc::sundryprobe::BatteryLatches CMOSBATSensor::latches;

namespace {

constexpr std::chrono::seconds cmosPeriod{60};

} // namespace

CMOSBATSensor::CMOSBATSensor(const std::string& name, const std::string& objectPath, int enabled,
                             const std::string& cpldName, const std::string& enablePin,
                             uint64_t enableValue, uint64_t disableValue,
                             const DiscreteSensorProperties& properties,
                             boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer)
    : DiscreteSensor(bmc::sundryprobe::spacesToUnderscores(name), objectPath, enabled, properties),
      objectServer(objectServer), waitTimer(io, cmosPeriod), cpldName(cpldName),
      enablePin(enablePin), enableValue(enableValue), disableValue(disableValue)
{
    bmc::sundryprobe::announce(name, enabled);
    createInterfaces(objectServer);
    setInitialProperties(41);
}

CMOSBATSensor::~CMOSBATSensor()
{
    // Leaves the pin at its disable level even if no measurement was ever made.
    disable();
    waitTimer.cancel();
    removeInterfaces(objectServer);
}

// Runs inside destructors, where an escaping exception would end the process. With no enable pin
// configured there is nothing to switch.
void CMOSBATSensor::disable() noexcept
{
    if (!enablePin.empty()) {
        // The pin library's result is not looked at: the next measurement
        // drives the pin again anyway.
        (void)BMC_WriteToPin(enablePin.c_str(), static_cast<int>(disableValue & 0xFF), nullptr);
    }
}

uint8_t CMOSBATSensor::measure()
{
    // The disable level follows the read on every way out of it.
    struct Enabled
    {
        CMOSBATSensor& sensor;
        ~Enabled() { sensor.disable(); }
    };
    if (!enablePin.empty()) {
        (void)BMC_WriteToPin(enablePin.c_str(), static_cast<int>(enableValue & 0xFF), nullptr);
        // The ADC is read only after this pause; without an enable pin there is no wait.
        std::this_thread::sleep_for(bmc::scaled(std::chrono::milliseconds(15)));
    }
    Enabled measuring{*this};

    const auto reading = bmc::discrete::readAdcRaw(bmc::sundryprobe::cmosChannel);
    const bool inRange = reading && *reading >= 0 && *reading <= 1023;
    if (reading && !inRange) {
        // Beyond the 10-bit range: a level taken from it would wrap.
        bmc::out() << "CMOS raw reading " << *reading << " is outside 0..1023" << std::endl;
    }
    // A missing reading and one out of range both end in 255 before batteryState is called, so a
    // failed measurement leaves the latches alone.
    if (!inRange) {
        std::fprintf(stderr, "CMOS Sensor reading at index %d failed \n",
                     static_cast<int>(bmc::sundryprobe::cmosChannel));
        return 255;
    }
    // Ten bits are cut to eight, the unit of batteryState's limits: raw 664 to 667 all give 166,
    // and 1023 gives 255.
    const auto level = static_cast<uint8_t>((*reading >> 2) & 0xFF);
    return bmc::sundryprobe::batteryState(level, latches);
}

void CMOSBATSensor::pollSensor()
{
    const uint8_t state = measure();
    // The failure code 255 is published like any state, so it replaces the last good one.
    updateValue(static_cast<double>(state));
    waitTimer.rearm(weak_from_this());
}
