#pragma once

// A board of its own for the tests of the service tools: the file-save
// service's script, its record of the requests and the tools' log.

#include "platformtest/board.hpp"
#include "tulclient_sim.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace bmc::platformtest {

class TulBoard : public TempBoard
{
public:
    TulBoard() { tul_sim_reset(); }
    ~TulBoard() { tul_sim_reset(); }

    // The service's script (run/bmcsim/tul/service.json); the logger reads
    // its level again.
    void script(const nlohmann::json& s) const
    {
        write("/run/bmcsim/tul/service.json", s.dump());
        tul_sim_reset();
    }
    // The requests the service received, oldest first.
    std::vector<nlohmann::json> calls() const
    {
        std::istringstream lines(read("/run/bmcsim/tul/calls.jsonl"));
        std::vector<nlohmann::json> out;
        for (std::string line; std::getline(lines, line);) {
            out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }
    // Removes the log; the logger opens a new one.
    void clearLog() const
    {
        std::filesystem::remove(at("/run/bmcsim/tul/log"));
        tul_sim_reset();
    }
    // The log's lines: "FACILITY PRIORITY TEXT".
    std::vector<std::string> log() const
    {
        std::istringstream lines(read("/run/bmcsim/tul/log"));
        std::vector<std::string> out;
        for (std::string line; std::getline(lines, line);) {
            out.push_back(line);
        }
        return out;
    }
};

} // namespace bmc::platformtest
