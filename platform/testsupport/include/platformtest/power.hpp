#pragma once

// A board of its own for the tests of the power programs: the power
// library's settings and call record, the node manager's state.

#include "platformtest/board.hpp"

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace bmc::platformtest {

class PowerBoard : public TempBoard
{
public:
    void settings(const nlohmann::json& s) const
    {
        write("/run/bmcsim/power/settings.json", s.dump());
    }
    void nodeManager(bool present, long long offset = 0) const
    {
        write("/run/bmcsim/nodemgr/state.json",
              nlohmann::json({{"present", present}, {"offset", offset}}).dump());
    }
    // The power library's calls, oldest first; with `name` only those.
    std::vector<nlohmann::json> calls(const std::string& name = "") const
    {
        std::istringstream lines(read("/run/bmcsim/power/calls.jsonl"));
        std::vector<nlohmann::json> out;
        for (std::string line; std::getline(lines, line);) {
            auto call = nlohmann::json::parse(line);
            if (name.empty() || call["call"] == name) {
                out.push_back(std::move(call));
            }
        }
        return out;
    }
};

} // namespace bmc::platformtest
