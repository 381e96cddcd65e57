#pragma once

// The power library's side of the simulated board: its settings, written by
// `bmcsim power`, and its record of the calls the programs made (layout in
// platform/README.md). Internal to the stand-in.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bmc::powerpelma {

// run/bmcsim/power/<name> under the path root.
std::string statePath(std::string_view name);

// The settings as they are now: an empty object when there is no settings
// file; a file that is no JSON object is reported on standard error and
// read as empty.
nlohmann::json settings();

// The integer setting `key` (a JSON pointer such as "/generation") when it is
// a whole number in [low, high]; otherwise `fallback` (a value of the wrong
// kind is reported on standard error).
int64_t intSetting(const nlohmann::json& all, const char* key, int64_t fallback, int64_t low,
                   int64_t high);

// The result injected for `call` ("results" of the settings), if any.
std::optional<int> injectedResult(const nlohmann::json& all, std::string_view call);

// Appends {"call": call, ...args} to the call record; a failure is reported
// on standard error and otherwise ignored.
void record(std::string_view call, nlohmann::json args = nlohmann::json::object());

} // namespace bmc::powerpelma
