/*
 * Measures each fan position through a shared multiplexer and ADC channel and publishes the result
 * as a discrete sensor, with a second kind of sensor for redundancy. Both run as a chain of
 * one-shot timers: pollSensor arms a wait, its handler does one check and the check arms the next
 * wait, so an exit that skips this ends the polling. Settings and redundancy state are held by
 * reference and must outlive the sensors. Handlers hold only weak pointers, so a sensor needs a
 * shared_ptr owner before its first pollSensor.
 */
#include "airmoverprobe.hpp"
#include "boardroot/boardroot.hpp"
#include "discrete/adc.hpp"
#include "lineout/lineout.hpp"

#include <chrono>
#include <pinmap/pinmap.h>
#include <thread>

namespace bmc::airmover {

namespace {

constexpr std::chrono::seconds checkPeriod{5};
constexpr std::chrono::seconds takeoverPeriod{1};
constexpr std::chrono::milliseconds muxSettle{5};
constexpr const char* muxPins[] = {"FANTYPE_MUXSEL_0", "FANTYPE_MUXSEL_1", "FANTYPE_MUXSEL_2"};

// Blocks for `d` (scaled) on the monotonic clock.
void delayMs(std::chrono::milliseconds d)
{
    std::this_thread::sleep_for(bmc::scaled(d));
}

} // namespace

// Bit 0 of the index goes to the first pin, so index 5 drives the pins to 1, 0, 1. A failed write
// returns at once and leaves the pins already written at their new levels, so the selection may be
// a mix of old and new.
bool selectFanMux(unsigned index)
{
    const auto levels = muxLevels(index);
    for (std::size_t bit = 0; bit < levels.size(); ++bit) {
        if (BMC_WriteToPin(muxPins[bit], levels[bit], nullptr) < 0) {
            bmc::err() << "fan mux set failed" << std::endl;
            return false;
        }
    }
    // The wait blocks the calling thread; in a timer handler it holds up the other handlers of
    // that thread.
    delayMs(muxSettle);
    return true;
}

std::optional<uint32_t> readFanTypeAdc(unsigned index)
{
    // With a select that failed the ADC shows whichever fan the pins
    // select now: that is no reading of this fan.
    if (!selectFanMux(index)) {
        return std::nullopt;
    }
    // The positions share this channel, so nothing may move the multiplexer between the select
    // above and this read.
    const auto raw = discrete::readAdcRaw(fanTypeAdcChannel);
    if (!raw) {
        return std::nullopt;
    }
    // Compared as unsigned, as the windows are.
    return static_cast<uint32_t>(*raw);
}

const DiscreteSensorProperties AirMoverProbe::ipmi{0xCA, 0x6F, 0x07, 0x01, 0x0003, 0x0003, 0x001F};

AirMoverProbe::AirMoverProbe(const std::string& name, const std::string& objectPath, int enabled,
                             const DiscreteSensorProperties& properties,
                             boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer,
                             uint8_t fanIndex, const FanTypeState& state, uint8_t detectedType)
    : DiscreteSensor(bmc::sensorutil::underscoreSpaces(name), objectPath, enabled, properties),
      objectServer(objectServer), waitTimer(io), fanIndex(fanIndex), state(state),
      detectedFanType(detectedType)
{
    createInterfaces(objectServer);
    setInitialProperties(4);
}

AirMoverProbe::~AirMoverProbe()
{
    // A cancelled wait still calls its handler later; by then the weak pointer no longer locks, so
    // the destroyed sensor is not touched.
    waitTimer.cancel();
    removeInterfaces(objectServer);
}

void AirMoverProbe::pollSensor()
{
    // Setting a new expiry cancels a wait still pending, whose handler then gets operation_aborted
    // and returns without arming, so a repeated call does not start a second chain.
    waitTimer.expires_after(bmc::scaled(checkPeriod));
    waitTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->checkFan(error);
        }
    });
}

// The value is two bits: 1 for fitted, 2 for a type other than the system's. A fitted fan of the
// system's type gives 1, of another type 3; an empty position gives 0, or 2 when the type last
// detected differs.
void AirMoverProbe::checkFan(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    const auto reading = readFanTypeAdc(fanIndex);
    if (!reading) {
        // Nothing is known of the fan this time: publish nothing.
        pollSensor();
        return;
    }
    unsigned fanState = 0;
    if (isNoFanReading(*reading)) {
        updateValue(0.0);
        setEnabled(0);
    } else {
        fanState = 1;
        setEnabled(1);
    }
    if (state.configured) {
        // A reading in no window keeps the type found earlier, so one stray value does not count
        // as a change of type.
        if (const uint8_t type = typeWindow(state.limits, *reading); type != noType) {
            detectedFanType = type;
        }
    }
    // On this platform position 0 never gets the type bit, whatever fan it holds.
    const bool exempt =
        state.platformName.find("Marrowfield") != std::string::npos && fanIndex == 0;
    if (!exempt && detectedFanType != state.systemFanType) {
        fanState |= 2;
    }
    updateValue(fanState);
    pollSensor();
}

const DiscreteSensorProperties FanRedundancySensor::ipmi{0x04,   0x0B,   0x07,  0x01,
                                                         0x0003, 0x0000, 0x0003};

FanRedundancySensor::FanRedundancySensor(const std::string& name, const std::string& objectPath,
                                         int enabled, const DiscreteSensorProperties& properties,
                                         boost::asio::io_context& io,
                                         bmc::dbus::ObjectServer& objectServer,
                                         const uint8_t& state, std::function<void()> onCheck)
    : DiscreteSensor(bmc::sensorutil::underscoreSpaces(name), objectPath, enabled, properties),
      objectServer(objectServer), waitTimer(io), takeoverTimer(io), state(state),
      onCheck(std::move(onCheck))
{
    bmc::out() << name << " : " << (enabled != 0 ? "Enabled\n" : "Disabled\n");
    createInterfaces(objectServer);
    setInitialProperties(4);
}

FanRedundancySensor::~FanRedundancySensor()
{
    waitTimer.cancel();
    takeoverTimer.cancel();
    removeInterfaces(objectServer);
}

void FanRedundancySensor::pollSensor()
{
    waitTimer.expires_after(bmc::scaled(checkPeriod));
    waitTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->checkRedundancy(error);
        }
    });
}

void FanRedundancySensor::checkRedundancy(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    // Runs before the state is read, so a change the callback makes before returning is published
    // by this same check.
    if (onCheck) {
        onCheck();
    }
    updateValue(state == 2 ? 2.0 : 1.0);
    pollSensor();
}

void FanRedundancySensor::armTakeoverTimer()
{
    takeoverTimer.expires_after(bmc::scaled(takeoverPeriod));
    takeoverTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->onTakeoverTimer(error);
        }
    });
}

void FanRedundancySensor::onTakeoverTimer(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (BMC_WriteToPin("FAN_TAKEOVER_CTRL_STAT_REG", takeoverValue, nullptr) < 0) {
        bmc::err() << "Failed to set cpld fan takeover fail" << std::endl;
    }
    // Armed after a failed write too, so the register is tried again one period later.
    armTakeoverTimer();
}

void disableAuxFans()
{
    if (BMC_WriteToPin("AUX_FAN_ALL_DISABLE", 1, nullptr) < 0) {
        bmc::err() << "Failed to disable aux fan support" << std::endl;
    }
}

} // namespace bmc::airmover
