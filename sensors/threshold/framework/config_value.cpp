/*
 * Converts a configuration value, a variant of several types, to text, to an unsigned number or to
 * a double. Each conversion visits the variant and picks a branch at compile time by the type
 * held; a type with no branch ends in std::invalid_argument naming it, with the name cut from the
 * compiler's own description. The unsigned conversions differ in strictness: ConfigValueToUnsigned
 * wraps integers that do not fit, while ConfigValueToUnsignedAtMost refuses what lies outside its
 * range. Strings are not parsed as numbers.
 */
#include "threshold/config_value.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace bmc::threshold {

namespace {

// The compiler's own description of T, e.g. "... [with T = double]".
template <typename T>
std::string typeName()
{
    std::string_view pretty = __PRETTY_FUNCTION__;
    constexpr std::string_view marker = "T = ";
    const auto at = pretty.find(marker);
    // Without the marker the whole description is returned, so an error message still says
    // something about the type.
    if (at == std::string_view::npos) {
        return std::string(pretty);
    }
    pretty.remove_prefix(at + marker.size());
    // Only the first template argument is wanted: typeName has no others,
    // but the description may carry a "; using ..." tail on some compilers.
    if (const auto semicolon = pretty.find(';'); semicolon != std::string_view::npos) {
        pretty = pretty.substr(0, semicolon);
        // The cut at the semicolon also removed the closing bracket. It is put back because
        // configTypeName drops the last character whatever it is; without it "double" would become
        // "doubl".
        return configTypeName(std::string(pretty) + "]");
    }
    return configTypeName(pretty);
}

// Being [[noreturn]], it can stand as the last statement of a visitor branch that has to return a
// number. The target text may come from a temporary string, as it is copied into the message
// before the call ends.
template <typename From>
[[noreturn]] void refuse(const char* target)
{
    throw std::invalid_argument("Cannot translate type " + typeName<From>() + " to " + target);
}

// printf's "%f": six digits after the point.
std::string formatDouble(double v)
{
    // Enough for the longest "%f" result: a sign, 309 digits, the point and six decimals make 317
    // characters.
    char text[400];
    const int n = std::snprintf(text, sizeof text, "%f", v);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A number as a stream writes it by default: integers in full, a double
// with six significant digits ("%g").
std::string numberText(double v)
{
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%g", v);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Limited to integers so that doubles go to the "%g" overload, while a large integer keeps all its
// digits.
template <typename T>
requires std::is_integral_v<T> std::string numberText(T v)
{
    return std::to_string(v);
}

uint32_t doubleToUnsigned(double v)
{
    // The fraction is dropped before the range check: -0.5 becomes 0 and 4294967295.9 becomes
    // 4294967295, while 4294967296.0 is refused. NaN passes both comparisons, so isfinite has to
    // catch it. The check must precede the cast, which is undefined for a value that does not fit.
    const double truncated = std::trunc(v);
    if (!std::isfinite(v) || truncated < 0.0 ||
        truncated > static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        throw std::invalid_argument("Cannot translate value " + numberText(v) + " to " +
                                    typeName<uint32_t>());
    }
    return static_cast<uint32_t>(truncated);
}

} // namespace

// Expects the end of a description such as "double]": the last character goes, whatever it is,
// then any spaces before it. An empty description stays empty.
std::string configTypeName(std::string_view description)
{
    if (!description.empty()) {
        description.remove_suffix(1);
    }
    while (!description.empty() && description.back() == ' ') {
        description.remove_suffix(1);
    }
    return std::string(description);
}

std::string ConfigValueToString(const ConfigValue& value)
{
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, double>) {
                // Fixed notation with six decimals: 0.5 gives "0.500000" and 0.0000001 gives
                // "0.000000".
                return formatDouble(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "1" : "0";
            } else if constexpr (std::is_integral_v<T>) {
                return std::to_string(v);
            } else {
                throw std::invalid_argument("Cannot translate type " + typeName<T>() +
                                            " to string");
            }
        },
        value);
}

uint32_t ConfigValueToUnsigned(const ConfigValue& value)
{
    return std::visit(
        [](const auto& v) -> uint32_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                return doubleToUnsigned(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                // Tested before the integer branch, because std::is_integral_v is true for bool as
                // well.
                return v ? 1U : 0U;
            } else if constexpr (std::is_integral_v<T>) {
                // Wider values keep their low 32 bits, signed ones wrap
                // modulo 2^32 after sign extension.
                return static_cast<uint32_t>(v);
            } else {
                refuse<T>(typeName<uint32_t>().c_str());
            }
        },
        value);
}

// The limit is inclusive and applies after the fraction is dropped, so 3.9 with a max of 3 gives
// 3. Integers are compared at full width and do not wrap.
uint64_t ConfigValueToUnsignedAtMost(const ConfigValue& value, uint64_t max)
{
    auto outside = [max](const auto& v) {
        return std::invalid_argument("Value " + numberText(v) + " is outside 0.." +
                                     std::to_string(max));
    };
    return std::visit(
        [&](const auto& v) -> uint64_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                const double truncated = std::trunc(v);
                // 2^64 is the first double beyond every uint64_t.
                if (!std::isfinite(v) || truncated < 0.0 || truncated >= 18446744073709551616.0 ||
                    static_cast<uint64_t>(truncated) > max) {
                    throw outside(v);
                }
                return static_cast<uint64_t>(truncated);
            } else if constexpr (std::is_same_v<T, bool>) {
                // True counts as 1, so this refuses it only when max is 0.
                if (static_cast<uint64_t>(v) > max) {
                    throw outside(static_cast<int>(v));
                }
                return v ? 1U : 0U;
            } else if constexpr (std::is_integral_v<T>) {
                // These compare by mathematical value; with a plain > a negative number would
                // first be converted to a huge unsigned one. They do not accept bool, which is why
                // it has its own branch above.
                if (std::cmp_less(v, 0) || std::cmp_greater(v, max)) {
                    // Widened so that 8-bit values print as numbers.
                    if constexpr (std::is_signed_v<T>) {
                        throw outside(static_cast<int64_t>(v));
                    } else {
                        throw outside(static_cast<uint64_t>(v));
                    }
                }
                return static_cast<uint64_t>(v);
            } else {
                refuse<T>(typeName<uint32_t>().c_str());
            }
        },
        value);
}

double ConfigValueToDouble(const ConfigValue& value)
{
    return std::visit(
        [](const auto& v) -> double {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return v ? 1.0 : 0.0;
            } else if constexpr (std::is_arithmetic_v<T>) {
                // Integers beyond 2^53 may be rounded to the nearest double: 2^53 + 1 becomes
                // 2^53. A double passes unchanged, NaN and infinity included.
                return static_cast<double>(v);
            } else {
                refuse<T>(typeName<double>().c_str());
            }
        },
        value);
}

} // namespace bmc::threshold
