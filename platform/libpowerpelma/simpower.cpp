/*
 * Reads the simulated board's settings from a JSON file and appends the calls made to the library
 * to a record file. The settings are read from disk at each request, and the lookups work on the
 * object the caller passes, so values looked up in one object belong together. Missing or unfit
 * values give the caller's fallback instead of an error.
 */
#include "simpower.hpp"

#include "fileio/fileio.hpp"
#include "simstate/simstate.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace bmc::powerpelma {

std::string statePath(std::string_view name)
{
    std::string relative = "power/";
    relative.append(name);
    return bmc::simstate::path(relative);
}

nlohmann::json settings()
{
    const std::string file = statePath("settings.json");
    const auto in = bmc::readTextFile(file);
    if (!in) {
        return nlohmann::json::object();
    }
    // With exceptions turned off, a syntax error gives a discarded value, which the next test
    // catches.
    auto parsed = nlohmann::json::parse(*in, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        std::fprintf(stderr, "libpowerpelma: %s is not a JSON object; using the defaults\n",
                     file.c_str());
        return nlohmann::json::object();
    }
    return parsed;
}

int64_t intSetting(const nlohmann::json& all, const char* key, int64_t fallback, int64_t low,
                   int64_t high)
{
    // A key that is no valid JSON pointer, such as one without its leading slash, throws here.
    const nlohmann::json::json_pointer pointer(key);
    if (!all.contains(pointer)) {
        return fallback;
    }
    const auto& value = all.at(pointer);
    // The parser stores non-negative numbers as unsigned. The test of high comes before its cast,
    // because a negative bound would turn into a huge one.
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (high >= 0 && v <= static_cast<uint64_t>(high) && static_cast<int64_t>(v) >= low) {
            return static_cast<int64_t>(v);
        }
    } else if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v >= low && v <= high) {
            return v;
        }
    }
    std::fprintf(stderr,
                 "libpowerpelma: setting %s is not a whole number in %lld-%lld; using %lld\n", key,
                 static_cast<long long>(low), static_cast<long long>(high),
                 static_cast<long long>(fallback));
    return fallback;
}

std::optional<int> injectedResult(const nlohmann::json& all, std::string_view call)
{
    const auto results = all.find("results");
    if (results == all.end() || !results->is_object()) {
        return std::nullopt;
    }
    const std::string name{call};
    // An entry of the wrong kind still counts as injected, with the value 0.
    if (!results->contains(name)) {
        return std::nullopt;
    }
    const std::string pointer = "/results/" + name;
    return static_cast<int>(intSetting(all, pointer.c_str(), 0, std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max()));
}

void record(std::string_view call, nlohmann::json args)
{
    nlohmann::json line = nlohmann::json::object();
    line["call"] = std::string{call};
    // An argument named "call" would replace the name set above.
    for (auto& [key, value] : args.items()) {
        line[key] = value;
    }
    // Line breaks inside values are escaped, which keeps one call on one line; invalid UTF-8 is
    // replaced, where dump would otherwise throw.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (int rc = bmc::simstate::appendLine(statePath("calls.jsonl"), text); rc < 0) {
        std::fprintf(stderr, "libpowerpelma: cannot record %s: %s\n",
                     line["call"].get_ref<const std::string&>().c_str(), std::strerror(-rc));
    }
}

} // namespace bmc::powerpelma
