/*
 * Turns caller-supplied text and records into the pieces of log lines, touching no file itself.
 * Cleaning replaces characters one for one instead of dropping or escaping them, so a cleaned text
 * keeps its length. SEL fields also lose their blanks, because a blank is what separates them. A
 * Redfish entry is refused by validCode before any of its text is built.
 */
#include "entry_lines.hpp"

#include <cstring>

namespace evtrecord {

namespace {

constexpr std::size_t maxCodeLength = 32;

bool isControl(char c)
{
    // The cast keeps bytes of 0x80 and above, negative where char is signed, from counting as
    // below 0x20, so UTF-8 text passes unchanged.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// A text made safe for a space-separated field.
std::string field(std::string_view text)
{
    std::string out{text};
    for (char& c : out) {
        if (isControl(c) || c == ' ') {
            c = '_';
        }
    }
    return out;
}

std::string hex(const _IPMISEL& record)
{
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char bytes[sizeof record];
    std::memcpy(bytes, &record, sizeof record);
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: 0x6F gives "6f".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

} // namespace

bool validCode(std::string_view code)
{
    if (code.empty() || code.size() > maxCodeLength) {
        return false;
    }
    for (char c : code) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string oneLine(std::string_view text)
{
    std::string out{text};
    for (char& c : out) {
        if (isControl(c)) {
            c = ' ';
        }
    }
    return out;
}

SelFields selFields(const _IPMISEL& record, const _SensorInfo& info)
{
    return {hex(record), field(info.sensorName), field(info.sensorPath)};
}

std::optional<std::string> redfishEntry(std::string_view code, const std::vector<std::string>& args)
{
    if (!validCode(code)) {
        return std::nullopt;
    }
    std::string entry = "Quor.1.0.";
    entry += code;
    for (const auto& a : args) {
        entry += ",";
        entry += oneLine(a);
    }
    return entry;
}

} // namespace evtrecord
