// Fuzz target: the three conversions of configuration values, on a value
// of any D-Bus type a configuration property may have (config_input.hpp). Each
// conversion either gives a result or refuses with std::invalid_argument,
// never anything else; what it gives agrees with the value.

#include "threshold/config_value.hpp"

#include "config_input.hpp"
#include "fuzz_input.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using bmc::fuzz::check;
using bmc::threshold::ConfigValue;

namespace {

template <typename Convert>
bool converts(Convert convert)
{
    try {
        convert();
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    const ConfigValue value = bmc::fuzz::configValue(in);

    std::string text;
    const bool asText = converts([&] { text = bmc::threshold::ConfigValueToString(value); });
    uint32_t whole = 0;
    const bool asUnsigned = converts([&] { whole = bmc::threshold::ConfigValueToUnsigned(value); });
    double real = 0;
    const bool asDouble = converts([&] { real = bmc::threshold::ConfigValueToDouble(value); });

    if (const auto* s = std::get_if<std::string>(&value)) {
        check(asText && text == *s);
    }
    if (std::holds_alternative<std::vector<std::string>>(value)) {
        check(!asText);
    }
    if (const auto* d = std::get_if<double>(&value)) {
        // A double outside the unsigned range, or not a number, is refused.
        if (std::isfinite(*d) && *d > -1.0 && *d < 4294967296.0) {
            check(asUnsigned && whole == static_cast<uint32_t>(std::trunc(*d)));
        } else {
            check(!asUnsigned);
        }
        check(asDouble && (std::isnan(*d) ? std::isnan(real) : real == *d));
    }
    if (const auto* b = std::get_if<bool>(&value)) {
        check(asUnsigned && whole == (*b ? 1U : 0U));
        check(asText && text == (*b ? "1" : "0"));
    }
    if (const auto* u = std::get_if<uint8_t>(&value)) {
        check(asUnsigned && whole == *u);
        check(asDouble && real == *u);
        check(asText && text == std::to_string(*u));
    }
    return 0;
}
