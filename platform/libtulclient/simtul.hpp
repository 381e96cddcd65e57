#pragma once

// The file-save service's side of the simulated board: its script, written
// by `bmcsim tul`, its record of the requests and its per-ticket state
// (layout in platform/README.md). Internal to the stand-in.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bmc::tulclient {

// run/bmcsim/tul/<name> under the path root.
std::string statePath(std::string_view name);

// The script as it is now: an empty object without service.json; a file that
// is no JSON object is reported on standard error and read as empty.
nlohmann::json script();

// The whole-number setting `key` of the script when it lies in [low, high];
// otherwise `fallback` (a value of the wrong kind is reported).
long long intSetting(const nlohmann::json& all, const char* key, long long fallback, long long low,
                     long long high);

// The result the script gives `call` instead of its own ("results"), if any.
std::optional<int> injectedResult(const nlohmann::json& all, std::string_view call);

// Appends one line to calls.jsonl; a failure is reported on standard error.
void record(const nlohmann::json& line);

// The bytes in lower-case hex.
std::string hex(std::span<const unsigned char> bytes);

} // namespace bmc::tulclient
