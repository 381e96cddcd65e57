/*
 * Serves the scripted service's settings and its call record from files under tul/. script() reads
 * service.json anew each time, so an edited script takes effect at the next read; intSetting() and
 * injectedResult() then pick single values out of the object it returns. Both work on that object
 * alone and keep no state of their own.
 */
#include "simtul.hpp"

#include "fileio/fileio.hpp"
#include "simstate/simstate.hpp"

#include <cstdio>
#include <cstring>
#include <limits>

namespace bmc::tulclient {

std::string statePath(std::string_view name)
{
    std::string relative = "tul/";
    relative.append(name);
    return bmc::simstate::path(relative);
}

nlohmann::json script()
{
    const std::string file = statePath("service.json");
    const auto in = bmc::readTextFile(file);
    if (!in) {
        return nlohmann::json::object();
    }
    // The false argument turns exceptions off: malformed text comes back as a discarded value.
    // Well-formed text of another kind, such as [1], needs the second test.
    auto parsed = nlohmann::json::parse(*in, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        std::fprintf(stderr, "libtulclient: %s is not a JSON object; using the defaults\n",
                     file.c_str());
        return nlohmann::json::object();
    }
    return parsed;
}

long long intSetting(const nlohmann::json& all, const char* key, long long fallback, long long low,
                     long long high)
{
    // The key is a JSON pointer such as "/results/poll"; the constructor throws on a non-empty key
    // without the leading slash.
    const nlohmann::json::json_pointer pointer(key);
    if (!all.contains(pointer)) {
        return fallback;
    }
    const auto& value = all.at(pointer);
    // Also true for unsigned numbers, but not for 3.0, which is kept as floating point.
    if (value.is_number_integer()) {
        // Unsigned values beyond the signed range fail the range check.
        const long long v =
            value.is_number_unsigned() &&
                    value.get<unsigned long long>() >
                        static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                ? std::numeric_limits<long long>::max()
                : value.get<long long>();
        if (v >= low && v <= high) {
            return v;
        }
    }
    std::fprintf(stderr,
                 "libtulclient: setting %s is not a whole number in %lld-%lld; using %lld\n", key,
                 low, high, fallback);
    return fallback;
}

std::optional<int> injectedResult(const nlohmann::json& all, std::string_view call)
{
    const auto results = all.find("results");
    if (results == all.end() || !results->is_object() || !results->contains(std::string{call})) {
        return std::nullopt;
    }
    const std::string pointer = "/results/" + std::string{call};
    // An entry that is present but no int still overrides the call: {"poll": "x"} gives 1, not
    // nullopt.
    return static_cast<int>(intSetting(all, pointer.c_str(), 1, std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max()));
}

void record(const nlohmann::json& line)
{
    // Bytes that are not UTF-8 are replaced, where the default handler would throw.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (int rc = bmc::simstate::appendLine(statePath("calls.jsonl"), text); rc < 0) {
        std::fprintf(stderr, "libtulclient: cannot record a request: %s\n", std::strerror(-rc));
    }
}

std::string hex(std::span<const unsigned char> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        // High half first: 0x6b becomes "6b".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

} // namespace bmc::tulclient
