/*
 * Reads one ADC channel as a raw integer: the channel number selects a sysfs path, whose text is
 * read and parsed as decimal.
 */
#include "discrete/adc.hpp"

#include "discrete/sensor_config.hpp"
#include "lineout/lineout.hpp"
#include "sensorutil/decimal.hpp"

#include <array>

namespace bmc::discrete {

std::string adcPath(unsigned channel)
{
    return "/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(channel) + "_raw";
}

// The result is empty both when the read fails and when the text does not parse, with one message
// for either.
std::optional<int32_t> readAdcRaw(unsigned channel)
{
    // 32 bytes of text, always ended by a 0.
    std::array<char, 33> text{};
    const std::string path = adcPath(channel);
    std::optional<int32_t> raw;
    if (readFile(path.c_str(), text.data(), 32) == 1) {
        raw = bmc::sensorutil::parseDecimal(text.data());
    }
    if (!raw) {
        bmc::out() << "error reading sysFSEntry" << std::endl;
    }
    return raw;
}

} // namespace bmc::discrete
