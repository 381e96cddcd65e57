#pragma once

// A checked reading of a decimal number in text, as the board's small text
// files (ADC readings, sysfs values) hold them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace bmc::sensorutil {

// The number at the start of `text`, read the way the standard
// string-to-int conversion reads it: leading white space is skipped, one
// "+" or "-" may come first, and the digits up to the first non-digit are
// taken ("42\n" and "42abc" give 42). Nothing when there is no digit, or
// when the number does not fit a signed 32-bit integer.
std::optional<int32_t> parseDecimal(std::string_view text);

} // namespace bmc::sensorutil
