#pragma once

// The compiled-in table of the board's CPLD register names (generated from
// cpld_names.txt). The row index of a name is its CPLD number: pins in rows
// 1 to 1764, groups in rows 1767 to 1896. Rows 0 and 1766 read "start",
// rows 1765 and 1897 "end"; they only delimit the two parts.

#include <cstddef>

namespace pinmap {

inline constexpr std::size_t cpldNameRows = 1898;
inline constexpr std::size_t cpldNameWidth = 64;

inline constexpr int firstPinRow = 1;
inline constexpr int lastPinRow = 1764;
inline constexpr int firstGroupRow = 1767;
inline constexpr int lastGroupRow = 1896;

} // namespace pinmap

extern const char cpld_name_table[pinmap::cpldNameRows][pinmap::cpldNameWidth];
