#pragma once

// Values of configuration properties as the configuration manager hands them
// over the bus, and the three conversions the threshold daemons read them
// through.

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bmc::threshold {

// One alternative per D-Bus type a configuration property may have; the
// order is the order in which a D-Bus value is matched against them.
using ConfigValue = std::variant<std::vector<std::string>, // "as"
                                 std::string,              // "s"
                                 int64_t,                  // "x"
                                 uint64_t,                 // "t"
                                 double,                   // "d"
                                 int32_t,                  // "i"
                                 uint32_t,                 // "u"
                                 int16_t,                  // "n"
                                 uint16_t,                 // "q"
                                 uint8_t,                  // "y"
                                 bool>;                    // "b"

// Each throws std::invalid_argument ("Cannot translate type ...") for an
// alternative it refuses. Integers narrower or wider than the target are
// wrapped as the usual integer conversions do.
std::string ConfigValueToString(const ConfigValue& value);
// A double is truncated toward zero; one that is not a number or lies
// outside the range of the result is refused as well.
uint32_t ConfigValueToUnsigned(const ConfigValue& value);
double ConfigValueToDouble(const ConfigValue& value);

// The value as an unsigned number no greater than `max`, for a field of a
// given width: integers of every width, bools, and doubles (truncated
// toward zero) are taken as they stand; a negative number, or one above
// `max`, is refused with std::invalid_argument ("Value 300 is outside
// 0..255"), never wrapped or cut. Texts and lists are refused as
// ConfigValueToUnsigned refuses them.
uint64_t ConfigValueToUnsignedAtMost(const ConfigValue& value, uint64_t max);

template <std::unsigned_integral T>
T ConfigValueToUnsignedOf(const ConfigValue& value, T max = std::numeric_limits<T>::max())
{
    return static_cast<T>(ConfigValueToUnsignedAtMost(value, max));
}

// The type name cut out of a compiler-generated description that ends in
// the description's closing bracket: the last character and the blanks
// before it are dropped.
std::string configTypeName(std::string_view description);

} // namespace bmc::threshold
