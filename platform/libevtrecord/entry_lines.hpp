#pragma once

// The lines libevtrecord writes, made from its callers' arguments: every
// text is made safe for its field, so one call gives exactly one line.

#include "evtrecord.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace evtrecord {

// Letters and digits only, 1 to 32 of them: a key of the message registry.
bool validCode(std::string_view code);

// The fields of a SEL log line: the record's 16 bytes as 32 lower-case hex
// digits, the sensor name and the sensor path (a blank or control
// character in the name or path becomes "_").
struct SelFields
{
    std::string bytes;
    std::string name;
    std::string path;

    // The three fields separated by one blank, and "\n".
    std::string line() const { return bytes + " " + name + " " + path + "\n"; }
};
SelFields selFields(const _IPMISEL& record, const _SensorInfo& info);

// The Redfish entry after the time stamp, "Quor.1.0.<code>[,<argument>]..."
// without "\n" (a control character in an argument becomes a blank); none
// for a code that is not a registry key.
std::optional<std::string> redfishEntry(std::string_view code,
                                        const std::vector<std::string>& args);

// `text` with every control character made a blank.
std::string oneLine(std::string_view text);

} // namespace evtrecord
