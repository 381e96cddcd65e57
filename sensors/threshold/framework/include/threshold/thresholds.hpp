#pragma once

// Thresholds of a sensor: read from the threshold sub-interfaces of its
// configuration object ("<configInterface>.Thresholds<N>"), evaluated after
// every reading, and written back to the configuration manager when a
// client changes one on the bus.

#include "threshold/config_value.hpp"
#include "threshold/sensor.hpp"
#include "threshold/sensor_config.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bmc::threshold {

inline constexpr const char* thresholdAssertedSignal = "ThresholdAsserted";

// Appends one entry per threshold sub-interface of `interfaces` (interfaces
// whose name contains "Thresholds"), in interface-name order. Returns false
// at the first malformed one (entries before it stay). A threshold whose
// Value or Hysteresis is not a finite number, or whose level and direction
// an earlier one has, is refused with a message and the rest are read; the
// result is then false too. A value of a type its conversion refuses leaves
// as std::invalid_argument.
bool readThresholdsFromConfig(const SensorConfigInterfaces& interfaces,
                              std::vector<ThresholdEntry>& thresholds);

// The thresholds of a configuration object as a daemon takes them: those
// readThresholdsFromConfig reads, with "error populating thresholds " on
// standard error when it stopped at a malformed one.
std::vector<ThresholdEntry> thresholdsOfConfig(const SensorConfigInterfaces& interfaces);

// Compares the sensor's value with its thresholds and drives the alarms and
// ThresholdAsserted (one signal per alarm change).
void evaluateThresholds(Sensor& sensor);

// Writes `entry`'s value back into every matching threshold sub-interface of
// the configuration object; returns at once, the replies are handled on the
// loop and never touch the sensor.
void storeThresholdInConfig(const std::string& configPath, const std::string& configInterface,
                            const ThresholdEntry& entry,
                            const std::shared_ptr<dbus::Connection>& conn, std::size_t count,
                            const std::string& label);

// The daemon-wide counts of high and low assert evaluations behind the
// assert log (which prints at most this many lines per direction). The
// counts stop at the limit.
inline constexpr int32_t assertLogLimit = 9;
struct AssertLogCounts
{
    int32_t highAssertLogCount = 0;
    int32_t lowAssertLogCount = 0;
};
AssertLogCounts& assertLogCounts();

} // namespace bmc::threshold
