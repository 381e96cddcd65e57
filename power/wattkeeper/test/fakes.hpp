#pragma once

// The simulator's fake platform services as processes of their own on the
// test's bus, and what they were asked.

#include "platformtest/board.hpp"
#include "testing/bus_client.hpp"
#include "testing/wait.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef BMCSIM
#error "BMCSIM must name the simulator's command"
#endif

namespace bmc::wattkeeper::test {

class Fake
{
public:
    // Starts fake `name` (owning `busName`) for `board` with `config` (JSON).
    Fake(const platformtest::TempBoard& board, std::string name, std::string busName,
         const nlohmann::json& config = nlohmann::json::object())
        : board_(board), name_(std::move(name)), busName_(std::move(busName))
    {
        start(config);
    }
    ~Fake() { stop(); }
    Fake(const Fake&) = delete;
    Fake& operator=(const Fake&) = delete;

    void start(const nlohmann::json& config = nlohmann::json::object())
    {
        stop();
        const std::string text = config.dump();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/bin/python3", "python3", BMCSIM, "fake", name_.c_str(),
                    board_.root().c_str(), text.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        bmc::testing::BusClient c;
        // A Python process: slow to start on a busy machine.
        if (!bmc::testing::waitFor([&] { return c.hasOwner(busName_); },
                                   std::chrono::seconds(120))) {
            ADD_FAILURE() << "fake " << name_ << " did not start";
        }
    }
    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    // The calls it received, oldest first; with `member`, only those.
    std::vector<nlohmann::json> calls(const std::string& member = "") const
    {
        std::istringstream lines(board_.read("/run/bmcsim/fakes/" + name_ + ".jsonl"));
        std::vector<nlohmann::json> out;
        for (std::string line; std::getline(lines, line);) {
            auto call = nlohmann::json::parse(line);
            if (call.contains("member") && (member.empty() || call["member"] == member)) {
                out.push_back(std::move(call));
            }
        }
        return out;
    }
    // The values written to `property` by Set, oldest first.
    std::vector<nlohmann::json> writes(const std::string& property) const
    {
        std::vector<nlohmann::json> out;
        for (const auto& call : calls("Set")) {
            if (call["args"][1] == property) {
                out.push_back(call);
            }
        }
        return out;
    }

    // The next `count` calls of `member` fail (every one when -1).
    void fail(const std::string& interface, const std::string& member, int count)
    {
        bmc::testing::BusClient c;
        c.call(busName_, "/bmc/sim", "bmc.sim.Control", "FailMethod", [&](sdbus::MethodCall& m) {
            m << interface << member << std::string("org.freedesktop.DBus.Error.Failed")
              << int32_t{count};
        });
    }

    const std::string& busName() const { return busName_; }

private:
    const platformtest::TempBoard& board_;
    std::string name_;
    std::string busName_;
    pid_t pid_ = -1;
};

inline constexpr const char* ntp = "xyz.openbmc_project.Time.Synchronization.Method.NTP";
inline constexpr const char* manual = "xyz.openbmc_project.Time.Synchronization.Method.Manual";

} // namespace bmc::wattkeeper::test
