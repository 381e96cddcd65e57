// Fuzz target: the thresholds read from a configuration object as the
// configuration look-up hands it over (interface -> property -> value).
// The bytes choose the interfaces, their properties and the values, of any
// type. A threshold interface that lacks a key refuses the object; a value
// of a type a conversion refuses throws std::invalid_argument (the daemons
// skip the object); otherwise every threshold interface gives one entry
// with the value converted.

#include "config_input.hpp"
#include "fuzz_input.hpp"
#include "threshold/sensor.hpp"
#include "threshold/sensor_config.hpp"
#include "threshold/thresholds.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using bmc::fuzz::check;
namespace threshold = bmc::threshold;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        std::cerr.setstate(std::ios::failbit); // "Malformed threshold ..." on every input
        return true;
    }();
    (void)quiet;
    static const std::string interfaces[] = {
        "xyz.openbmc_project.Configuration.DIMMSensors",
        "xyz.openbmc_project.Configuration.DIMMSensors.Thresholds0",
        "xyz.openbmc_project.Configuration.DIMMSensors.Thresholds1",
        "xyz.openbmc_project.Configuration.DIMMSensors.Thresholds2",
        "xyz.openbmc_project.Configuration.Other"};
    static const std::string keys[] = {"Direction", "Severity", "Value",   "Hysteresis",
                                       "Name",      "Label",    "MaxCount"};
    bmc::fuzz::Input in(data, size);
    threshold::SensorConfigInterfaces object;
    const std::size_t count = in.below(5);
    for (std::size_t i = 0; i < count; ++i) {
        auto& properties = object[in.pick(interfaces)];
        const std::size_t n = in.below(6);
        for (std::size_t p = 0; p < n; ++p) {
            properties[in.pick(keys)] = bmc::fuzz::configValue(in);
        }
    }
    std::size_t thresholdInterfaces = 0;
    for (const auto& [name, properties] : object) {
        thresholdInterfaces += name.find("Thresholds") != std::string::npos ? 1 : 0;
    }

    std::vector<threshold::ThresholdEntry> entries;
    bool read = false;
    try {
        read = threshold::readThresholdsFromConfig(object, entries);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    check(entries.size() <= thresholdInterfaces);
    if (read) {
        check(entries.size() == thresholdInterfaces);
        std::size_t i = 0;
        for (const auto& [name, properties] : object) {
            if (name.find("Thresholds") == std::string::npos) {
                continue;
            }
            const double value = threshold::ConfigValueToDouble(properties.at("Value"));
            check(std::isnan(value) ? std::isnan(entries[i].value) : entries[i].value == value);
            ++i;
        }
    }
    return 0;
}
