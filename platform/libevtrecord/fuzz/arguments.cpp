// Fuzz target: the arguments of addSEL and addEventLog, which come from
// every daemon and tool that logs an event (sensor names and paths from the
// configuration, versions and names from update requests). Whatever they
// hold, a SEL entry is one line of exactly three fields that gives the
// record back, and a Redfish entry is one line that keeps every argument in
// place, or is refused for a code that is not a registry key.

#include "entry_lines.hpp"
#include "fuzz_input.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using bmc::fuzz::check;

namespace {

bool safeForOneLine(const std::string& text)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return false;
        }
    }
    return true;
}

unsigned hexDigit(char c)
{
    return c >= 'a' ? static_cast<unsigned>(c - 'a' + 10) : static_cast<unsigned>(c - '0');
}

void checkSel(bmc::fuzz::Input& in)
{
    _IPMISEL record{};
    const auto raw = in.bytes(sizeof record);
    if (!raw.empty()) {
        std::memcpy(&record, raw.data(), raw.size());
    }
    _SensorInfo info;
    info.sensorName = in.text(128);
    info.sensorPath = in.text(255);

    const auto fields = evtrecord::selFields(record, info);
    const std::string line = fields.line();
    check(!line.empty() && line.back() == '\n');
    const std::string body = line.substr(0, line.size() - 1);
    check(safeForOneLine(body));
    // Three fields: two blanks, one after the record and one after the name.
    const auto first = body.find(' ');
    const auto second = body.find(' ', first + 1);
    check(first == 32 && second == 33 + info.sensorName.size());
    check(body.find(' ', second + 1) == std::string::npos);
    check(body.size() == second + 1 + info.sensorPath.size());
    // The record comes back byte for byte.
    unsigned char bytes[sizeof record];
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        const char hi = body[2 * i];
        const char lo = body[2 * i + 1];
        check(((hi >= '0' && hi <= '9') || (hi >= 'a' && hi <= 'f')) &&
              ((lo >= '0' && lo <= '9') || (lo >= 'a' && lo <= 'f')));
        bytes[i] = static_cast<unsigned char>(hexDigit(hi) << 4 | hexDigit(lo));
    }
    check(std::memcmp(bytes, &record, sizeof record) == 0);
}

void checkEventLog(bmc::fuzz::Input& in)
{
    const std::string code = in.text(40);
    std::vector<std::string> args(in.below(5));
    for (auto& a : args) {
        a = in.text(64);
    }
    const auto entry = evtrecord::redfishEntry(code, args);
    check(entry.has_value() == evtrecord::validCode(code));
    if (!entry) {
        return;
    }
    check(safeForOneLine(*entry));
    const std::string key = "Quor.1.0." + code;
    check(entry->compare(0, key.size(), key) == 0);
    // Every argument in its place, one comma before each, as long as given.
    std::size_t at = key.size();
    for (const auto& a : args) {
        check(at < entry->size() && (*entry)[at] == ',');
        check(entry->compare(at + 1, a.size(), evtrecord::oneLine(a)) == 0);
        at += 1 + a.size();
    }
    check(at == entry->size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    if (in.byte() & 1) {
        checkEventLog(in);
    } else {
        checkSel(in);
    }
    return 0;
}
