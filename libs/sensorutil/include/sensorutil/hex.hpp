#pragma once

// Checked conversion of a configured hexadecimal number into a field of a
// given width.

#include <cstdint>
#include <string_view>

namespace bmc::sensorutil {

// What a conversion found: the value, or why there is none.
struct HexNumber
{
    uint32_t value = 0;
    // Null when the text holds a number that fits; else what is wrong with
    // it ("holds no hexadecimal number", ...).
    const char* error = nullptr;

    explicit operator bool() const { return error == nullptr; }
};

// Reads `text` as a base-16 integer the way the configuration tables are
// written: leading blanks, an optional sign and an optional "0x" or "0X"
// prefix, then at least one hexadecimal digit; reading stops at the first
// character that is not one. The number must lie in the 32-bit signed range
// and then fit a field of `bits` bits (1 to 32) as it stands: negative
// numbers, and numbers of 2^bits or more, are refused, never cut.
HexNumber parseHex(std::string_view text, unsigned bits);

} // namespace bmc::sensorutil
