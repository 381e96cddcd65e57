#pragma once

// The sundry sensors that read board pins, pin groups and the ADC: chassis
// intrusion, the CMOS battery, and the cable and presence family. Each one
// polls on its own timer: it reads its input, turns the reading into the
// small code of its class and publishes it as Value. A read that fails
// publishes the class's own failure code where it has one (255), and
// otherwise nothing: the sensor keeps what it showed and tries again at
// its next poll.

#include "discrete/discrete_sensor.hpp"
#include "discrete/poll_timer.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bmc::sundryprobe {

inline constexpr const char* sensorRoot = "/xyz/openbmc_project/sensors/misc/";

// The group whose bits 7..6 tell whether the rear-IO board's signals can be
// read (2: open).
inline constexpr const char* rioGate = "RIO_1_GSB";
inline constexpr const char* intrusionCablePin = "INTRUSION_CABLE_DET_N";
inline constexpr const char* latchClearPin = "BMC_INTRUDED_COVER_LATCH_CLEAR";
inline constexpr const char* holdPin = "ID_BTN_AS_PWRBTN_HOLD_15_SEC";

// The ADC channels of the CMOS battery and of the right control panel.
inline constexpr unsigned cmosChannel = 0;
inline constexpr unsigned rightPanelChannel = 1;

// The configured name with every space made "_": what a sensor is built
// with (DiscreteSensor escapes it further).
std::string spacesToUnderscores(const std::string& name);

// "<configured name> : Enabled" (or "Disabled") on standard output, as each
// sensor says when it is made.
void announce(const std::string& name, int enabled);

// The reading rules of the pin-read classes: each reads its input and gives
// the code to publish, or nothing when the read failed. `cpldName` is the
// configured "cpldPin". A rule with `unknownUntilRead` makes its sensor
// start unknown (DiscreteSensor::startUnknown).
struct IntrusionRule
{
    static constexpr uint8_t initialType = 5;
    static constexpr std::chrono::seconds period{5};
    static std::optional<uint8_t> read(const std::string& cpldName);
};
struct IntrusionCableRule
{
    static constexpr uint8_t initialType = 27;
    static constexpr std::chrono::seconds period{5};
    static std::optional<uint8_t> read(const std::string& cpldName);
};
struct SerialCableRule
{
    static constexpr uint8_t initialType = 27;
    static constexpr std::chrono::seconds period{5};
    static std::optional<uint8_t> read(const std::string& cpldName);
};
struct RIOVGACableRule
{
    static constexpr uint8_t initialType = 27;
    static constexpr std::chrono::seconds period{5};
    static std::optional<uint8_t> read(const std::string& cpldName);
    // The low byte of the last good read made while the gate was open,
    // shared by every sensor of the class; 0 until there is one.
    static uint8_t lastGated;
};
struct RIOStatusRule
{
    static constexpr uint8_t initialType = 27;
    static constexpr std::chrono::seconds period{5};
    static std::optional<uint8_t> read(const std::string& cpldName);
};
struct VGACableRule
{
    static constexpr uint8_t initialType = 27;
    static constexpr std::chrono::seconds period{5};
    static std::optional<uint8_t> read(const std::string& cpldName);
};
struct FailSafeRule
{
    static constexpr uint8_t initialType = 2;
    static constexpr std::chrono::seconds period{2};
    static std::optional<uint8_t> read(const std::string& cpldName);
};
struct CPLeftPresenceRule
{
    static constexpr uint8_t initialType = 37;
    static constexpr std::chrono::seconds period{5};
    // A failed read publishes nothing: until a read succeeds the sensor
    // shows as unknown, not as the type's "present".
    static constexpr bool unknownUntilRead = true;
    static std::optional<uint8_t> read(const std::string& cpldName);
};
struct CPRightPresenceRule
{
    static constexpr uint8_t initialType = 37;
    static constexpr std::chrono::seconds period{5};
    // A failed read publishes nothing: until a read succeeds the sensor
    // shows as unknown, not as the type's "present".
    static constexpr bool unknownUntilRead = true;
    static std::optional<uint8_t> read(const std::string& cpldName);
};
struct TPMPresenceRule
{
    static constexpr uint8_t initialType = 43;
    static constexpr std::chrono::seconds period{5};
    static std::optional<uint8_t> read(const std::string& cpldName);
};
struct DIMMVSHORTRule
{
    static constexpr uint8_t initialType = 2;
    static constexpr std::chrono::seconds period{5};
    static std::optional<uint8_t> read(const std::string& cpldName);
};
struct LOMPRESRule
{
    static constexpr uint8_t initialType = 37;
    static constexpr std::chrono::seconds period{5};
    static std::optional<uint8_t> read(const std::string& cpldName);
};

} // namespace bmc::sundryprobe

// A sensor that reads one pin, group or ADC input by the rule of its class.
template <typename Rule>
class PinSensor : public DiscreteSensor, public std::enable_shared_from_this<PinSensor<Rule>>
{
public:
    PinSensor(const std::string& name, const std::string& objectPath, int enabled,
              const std::string& cpldName, const DiscreteSensorProperties& properties,
              boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer);
    ~PinSensor() override;

    // One poll: read, publish, re-arm.
    void pollSensor() override;

private:
    bmc::dbus::ObjectServer& objectServer;
    bmc::discrete::PollTimer waitTimer;
    std::string cpldName;
};

using IntrusionSensor = PinSensor<bmc::sundryprobe::IntrusionRule>;
using IntrusionCableSensor = PinSensor<bmc::sundryprobe::IntrusionCableRule>;
using SerialCableSensor = PinSensor<bmc::sundryprobe::SerialCableRule>;
using RIOVGACableSensor = PinSensor<bmc::sundryprobe::RIOVGACableRule>;
using RIOStatusSensor = PinSensor<bmc::sundryprobe::RIOStatusRule>;
using VGACableSensor = PinSensor<bmc::sundryprobe::VGACableRule>;
using FailSafeSensor = PinSensor<bmc::sundryprobe::FailSafeRule>;
using CPLeftPresenceSensor = PinSensor<bmc::sundryprobe::CPLeftPresenceRule>;
using CPRightPresenceSensor = PinSensor<bmc::sundryprobe::CPRightPresenceRule>;
using TPMPresenceSensor = PinSensor<bmc::sundryprobe::TPMPresenceRule>;
using DIMMVSHORTSensor = PinSensor<bmc::sundryprobe::DIMMVSHORTRule>;
using LOMPRESSensor = PinSensor<bmc::sundryprobe::LOMPRESRule>;

extern template class PinSensor<bmc::sundryprobe::IntrusionRule>;
extern template class PinSensor<bmc::sundryprobe::IntrusionCableRule>;
extern template class PinSensor<bmc::sundryprobe::SerialCableRule>;
extern template class PinSensor<bmc::sundryprobe::RIOVGACableRule>;
extern template class PinSensor<bmc::sundryprobe::RIOStatusRule>;
extern template class PinSensor<bmc::sundryprobe::VGACableRule>;
extern template class PinSensor<bmc::sundryprobe::FailSafeRule>;
extern template class PinSensor<bmc::sundryprobe::CPLeftPresenceRule>;
extern template class PinSensor<bmc::sundryprobe::CPRightPresenceRule>;
extern template class PinSensor<bmc::sundryprobe::TPMPresenceRule>;
extern template class PinSensor<bmc::sundryprobe::DIMMVSHORTRule>;
extern template class PinSensor<bmc::sundryprobe::LOMPRESRule>;

namespace bmc::sundryprobe {

// The CMOS battery's latches, shared by every battery sensor of the process.
struct BatteryLatches
{
    bool failLatched = false;
    bool lowLatched = false;
};

// The battery state (2 failed, 3 failed and low, 4 good, 5 low) for an ADC
// level (the raw reading's bits 2 to 9), moving the latches: a battery is
// failed at 163 or below and stays failed until the level passes 165; it is
// low from 164 to 168 and good above.
uint8_t batteryState(uint8_t level, BatteryLatches& latches);

} // namespace bmc::sundryprobe

// The CMOS battery: the ADC's channel 0 read while the measurement enable
// pin (if one is configured) is driven, every 60 s. A failed read, or a raw
// reading outside the ADC's 10-bit range, publishes 255.
class CMOSBATSensor : public DiscreteSensor, public std::enable_shared_from_this<CMOSBATSensor>
{
public:
    CMOSBATSensor(const std::string& name, const std::string& objectPath, int enabled,
                  const std::string& cpldName, const std::string& enablePin, uint64_t enableValue,
                  uint64_t disableValue, const DiscreteSensorProperties& properties,
                  boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer);
    ~CMOSBATSensor() override;

    void pollSensor() override;

    // The process's latches.
    static bmc::sundryprobe::BatteryLatches latches;

private:
    // The measurement: the enable pin driven around the ADC read.
    uint8_t measure();
    void disable() noexcept;

    bmc::dbus::ObjectServer& objectServer;
    bmc::discrete::PollTimer waitTimer;
    std::string cpldName;
    std::string enablePin;
    uint64_t enableValue;
    uint64_t disableValue;
};
