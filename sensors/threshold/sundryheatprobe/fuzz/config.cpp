// Fuzz target: an InletTemp or OCPTemp configuration interface as the
// lookup hands it to sundryheatprobe. For each of the six properties the
// input picks: missing, or a value of one of the configuration value's
// types. A record is built only when every number fits its field as it
// stands and the Name is a path element; it then holds those values, and
// every property printed is one that was given.

#include "fuzz_input.hpp"
#include "sundryheatprobe.hpp"
#include "threshold/sensor_install.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using bmc::fuzz::check;
using bmc::threshold::ConfigValue;

namespace {

ConfigValue anyValue(bmc::fuzz::Input& in)
{
    switch (in.below(8)) {
        case 0:
            return in.text(12);
        case 1:
            return static_cast<uint64_t>(in.byte());
        case 2:
            return in.value<uint64_t>();
        case 3:
            return in.value<int64_t>();
        case 4:
            return in.value<double>();
        case 5:
            return static_cast<uint8_t>(in.byte());
        case 6:
            return in.value<int16_t>();
        default:
            return std::vector<std::string>{in.text(4)};
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    bmc::threshold::SensorConfigProperties properties;
    for (const char* key : {"Bus", "Address", "GPIO_Pin1", "GPIO_Pin2", "Mux_Channel", "Name"}) {
        if (in.below(4) != 0) {
            properties[key] = anyValue(in);
        }
    }
    const auto read = bmc::sundryheat::sundryHeatProbeConfigOf(properties);
    check(read.config.has_value() == read.why.empty());
    for (const char* key : {"Bus", "Address", "GPIO_Pin1", "GPIO_Pin2", "Mux_Channel", "Name"}) {
        if (read.printed.find(std::string("Property: ") + key + " ") != std::string::npos) {
            check(properties.contains(key));
        }
    }
    if (read.config) {
        const auto& c = *read.config;
        check(c.address <= 0x7F && c.muxChannel <= 3);
        check(bmc::threshold::validPathElement(c.name) && c.name == read.name);
        if (properties.contains("Bus")) {
            check(bmc::threshold::ConfigValueToUnsignedAtMost(properties.at("Bus"), 255) == c.bus);
        } else {
            check(c.bus == 0);
        }
    }
    return 0;
}
