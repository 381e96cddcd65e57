#pragma once

// The compiled-in table of the board's CPLD register names (generated from
// cpld_names.txt, in two forms). The row index of a name is its CPLD number: pins in rows
// 1 to 1764, groups in rows 1767 to 1896. Rows 0 and 1766 read "start",
// rows 1765 and 1897 "end"; they only delimit the two parts.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bmc::pinmap {

inline constexpr std::size_t cpldNameRows = 1898;
inline constexpr std::size_t cpldNameWidth = 64;

inline constexpr int firstPinRow = 1;
inline constexpr int lastPinRow = 1764;
inline constexpr int firstGroupRow = 1767;
inline constexpr int lastGroupRow = 1896;

// The pin access library's form: the names one after the other, each with
// its terminating zero, and where each row's name begins (one more start,
// the pool's end, closes the last name). No name fills its 64-byte slot.
extern const char cpldNamePool[];
extern const uint16_t cpldNameStarts[cpldNameRows + 1];

// The name in `row` (0 to cpldNameRows - 1).
inline std::string_view cpldName(std::size_t row)
{
    return {cpldNamePool + cpldNameStarts[row], cpldNameStarts[row + 1] - cpldNameStarts[row] - 1u};
}

} // namespace bmc::pinmap

// The tools' form (their own copy, row for row the same): a 64-byte slot a
// name, zero-filled after it.
extern const char cpld_name_table[bmc::pinmap::cpldNameRows][bmc::pinmap::cpldNameWidth];
