#include "sensorutil/hex.hpp"

namespace bmc::sensorutil {

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

HexNumber parseHex(std::string_view text, unsigned bits)
{
    size_t at = 0;
    while (at < text.size() && blank(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // "0x" counts as a prefix only when a digit follows; else its "0" is the
    // number.
    if (at + 2 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
        hexDigit(text[at + 2]) >= 0) {
        at += 2;
    }

    // The 32-bit signed range: up to 2^31 - 1, down to -2^31.
    const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    uint64_t magnitude = 0;
    bool digits = false;
    bool tooBig = false;
    for (; at < text.size(); ++at) {
        const int d = hexDigit(text[at]);
        if (d < 0) {
            break;
        }
        digits = true;
        if (!tooBig) {
            magnitude = magnitude * 16 + static_cast<uint64_t>(d);
            tooBig = magnitude > limit;
        }
    }
    if (!digits) {
        return {0, "holds no hexadecimal number"};
    }
    if (tooBig) {
        return {0, "is outside the 32-bit signed range"};
    }
    const uint64_t fieldLimit = bits >= 32 ? uint64_t{0xFFFFFFFF} : (uint64_t{1} << bits) - 1;
    if (bits == 0 || (negative && magnitude != 0) || magnitude > fieldLimit) {
        return {0, "does not fit its field"};
    }
    return {static_cast<uint32_t>(magnitude), nullptr};
}

} // namespace bmc::sensorutil
