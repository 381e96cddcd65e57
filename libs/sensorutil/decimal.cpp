#include "sensorutil/decimal.hpp"

#include <charconv>
#include <system_error>

namespace bmc::sensorutil {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<int32_t> parseDecimal(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || !isDigit(text[i])) {
        return std::nullopt;
    }
    // Read the magnitude wide enough for every 32-bit value and its sign.
    uint64_t magnitude = 0;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    if (std::from_chars(first, last, magnitude).ec != std::errc{}) {
        return std::nullopt; // more digits than 64 bits hold
    }
    constexpr uint64_t maxPositive = 2147483647u;
    if (magnitude > maxPositive + (negative ? 1u : 0u)) {
        return std::nullopt;
    }
    const auto signedValue =
        negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return static_cast<int32_t>(signedValue);
}

} // namespace bmc::sensorutil
