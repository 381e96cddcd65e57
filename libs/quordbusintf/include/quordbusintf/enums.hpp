/*
 * Converts enumerators to and from their bus text, using the numeric value as index into a table
 * of names. An enumeration used here must start at zero, have no gaps and keep the table's order.
 */
#pragma once

// Enumerations travel on the bus as "<interface>.<Type>.<Value>".

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bmc::quordbusintf {

// `names` lists the values' names in the enumeration's order.
template <typename E, std::size_t N>
std::string enumToString(std::string_view prefix, const std::array<std::string_view, N>& names,
                         E value)
{
    const auto index = static_cast<std::size_t>(value);
    // The cast turns a negative value into a huge one, so this single test covers both ends.
    if (index >= N) {
        throw std::invalid_argument("Value outside the enumeration " + std::string(prefix));
    }
    return std::string(prefix) + "." + std::string(names[index]);
}

template <typename E, std::size_t N>
std::optional<E> enumFromString(std::string_view prefix,
                                const std::array<std::string_view, N>& names, std::string_view text)
{
    for (std::size_t i = 0; i < N; ++i) {
        // The length is compared first, which keeps the index of the dot in range. Prefix "A.B"
        // with name "Busy" needs exactly 3 + 1 + 4 = 8 characters.
        if (text.size() == prefix.size() + 1 + names[i].size() && text.starts_with(prefix) &&
            text[prefix.size()] == '.' && text.ends_with(names[i])) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

} // namespace bmc::quordbusintf
