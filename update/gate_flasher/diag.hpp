#pragma once

// gate_flasher's diagnostics: one line each on standard error,
//     CPLDIMG_DBG_FAIL: <tag>.<line>: <message>
//     CPLDIMG_DBG_INFO: <tag>.<line>: <message>
// the tag naming the step, the line the place in this source that wrote it.
// A message is made with format() from our own format strings; outside
// texts are only ever its arguments, and control characters in a message
// are written as blanks so that each diagnostic stays one line.

#include <string>

namespace bmc::gateflasher {

// The step a diagnostic comes from, and the line of the call that wrote it
// (the default argument is taken where the call is written).
struct Tag
{
    Tag(const char* step, unsigned where = __builtin_LINE()) : name(step), line(where) {}
    const char* name;
    unsigned line;
};

void logFail(Tag tag, const std::string& message);
void logInfo(Tag tag, const std::string& message);

// A line on standard error without a prefix.
void logPlain(const std::string& message);

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace bmc::gateflasher
