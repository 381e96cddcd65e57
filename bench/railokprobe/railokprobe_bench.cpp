// railokprobe on the simulated board with a number of rails polled every
// second: CPU time of the daemon per poll and sensor, while nothing changes
// and while one rail fails and recovers every second, against a baseline
// making the same pin reads in the same phase (poll_baseline), and its
// resident memory.
//
//     railokprobe_bench [seconds-per-phase] [rails]
//
// $RAILOKPROBE names the daemon to run instead of the one of this build.
// With $BENCH_CALLGRIND set, the daemon and the baseline run under
// callgrind, and each phase's instructions are counted between a zeroing
// of the counters at its start and a dump at its end.

#include "harness.hpp"
#include "rail_board.hpp"
#include "testing/bus_client.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using railokprobe::testing::Board;

namespace {

// CPU time of every thread of `pid` so far, in nanoseconds.
uint64_t cpuNanoseconds(pid_t pid)
{
    uint64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) {
        return 0;
    }
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
        uint64_t onCpu = 0;
        in >> onCpu;
        total += onCpu;
    }
    ::closedir(dir);
    return total;
}

// A "VmRSS"-style line of /proc/<pid>/status, in kB.
long statusKb(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

// Counts instructions of processes run under callgrind (see the top).
class Callgrind
{
public:
    Callgrind() : enabled_(std::getenv("BENCH_CALLGRIND") != nullptr) {}
    bool enabled() const { return enabled_; }

    // An executable script in `dir` that runs `command` under callgrind
    // (or plainly when counting is off), the dumps going to `dir`.
    std::string wrap(const std::string& dir, const std::string& name,
                     const std::string& command) const
    {
        const std::string script = dir + "/" + name;
        std::ofstream out(script);
        out << "#!/bin/sh\nexec ";
        if (enabled_) {
            out << "valgrind -q --tool=callgrind --callgrind-out-file=" << dir << "/cg.%p ";
        }
        out << command << "\n";
        out.close();
        ::chmod(script.c_str(), 0755);
        return script;
    }

    void zero(pid_t pid) const { control("-z", pid); }

    // Dumps the counters of `pid` and returns the instructions since the
    // last zeroing.
    uint64_t dump(const std::string& dir, pid_t pid) const
    {
        if (!enabled_) {
            return 0;
        }
        const std::string prefix = "cg." + std::to_string(pid) + ".";
        std::vector<std::string> before = dumps(dir, prefix);
        control("-d", pid);
        for (int i = 0; i < 200; ++i) {
            std::vector<std::string> now = dumps(dir, prefix);
            if (now.size() > before.size()) {
                std::this_thread::sleep_for(200ms); // let callgrind finish writing it
                return totals(dir + "/" + now.back());
            }
            std::this_thread::sleep_for(50ms);
        }
        std::cerr << "callgrind wrote no dump for " << pid << "\n";
        return 0;
    }

private:
    void control(const char* what, pid_t pid) const
    {
        if (enabled_) {
            const std::string cmd = "callgrind_control " + std::string(what) + " " +
                                    std::to_string(pid) + " >/dev/null";
            if (std::system(cmd.c_str()) != 0) {
                std::cerr << "callgrind_control " << what << " " << pid << " failed\n";
            }
        }
    }

    static std::vector<std::string> dumps(const std::string& dir, const std::string& prefix)
    {
        std::vector<std::pair<int, std::string>> found;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (n.rfind(prefix, 0) == 0) {
                found.emplace_back(std::atoi(n.c_str() + prefix.size()), n);
            }
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> names;
        for (auto& f : found) {
            names.push_back(f.second);
        }
        return names;
    }

    static uint64_t totals(const std::string& file)
    {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) {
                return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
        return 0;
    }

    bool enabled_;
};

struct Phase
{
    double seconds;
    uint64_t cpu;         // the daemon's, ns
    uint64_t baselineCpu; // the baseline's, ns
    uint64_t instructions;
    uint64_t baselineInstructions;
};

// Measures the daemon's and the baseline's CPU time over `seconds`; `each`
// runs once a second.
Phase measure(const Callgrind& cg, const std::string& dir, pid_t pid, pid_t baseline, int seconds,
              const std::function<void(int)>& each)
{
    cg.zero(pid);
    cg.zero(baseline);
    const auto start = std::chrono::steady_clock::now();
    const uint64_t before = cpuNanoseconds(pid);
    const uint64_t baseBefore = cpuNanoseconds(baseline);
    for (int s = 0; s < seconds; ++s) {
        each(s);
        std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
    }
    const uint64_t after = cpuNanoseconds(pid);
    const uint64_t baseAfter = cpuNanoseconds(baseline);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const uint64_t instructions = cg.dump(dir, pid);
    const uint64_t baseInstructions = cg.dump(dir, baseline);
    return {took.count(), after - before, baseAfter - baseBefore, instructions, baseInstructions};
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int rails = argc > 2 ? std::atoi(argv[2]) : 16;
    if (seconds < 1 || rails < 1 || rails > 254) {
        std::cerr << "usage: railokprobe_bench [seconds-per-phase] [rails 1-254]\n";
        return 2;
    }

    bmc::testing::PrivateBus bus;
    std::vector<std::string> entries;
    for (int r = 1; r <= rails; ++r) {
        entries.push_back(railokprobe::testing::rail("Rail_" + std::to_string(r), r, 1));
    }
    Board hw(railokprobe::testing::table(entries));
    discrete::testing::FakeConfigManager config;
    railokprobe::testing::publish(config, railokprobe::testing::boardPath + "RailOkProbes",
                                  std::vector<uint64_t>{1});

    // $RAILOKPROBE may name another build of the daemon, or a wrapper.
    const char* exe = std::getenv("RAILOKPROBE") ? std::getenv("RAILOKPROBE") : RAILOKPROBE;
    const Callgrind cg;
    discrete::testing::TempDir work;
    discrete::testing::DaemonProcess daemon(cg.wrap(work.path(), "daemon", exe),
                                            {{"BMC_SYSROOT", hw.path()}});
    // The same reads as the daemon's polls, one per rail per second.
    discrete::testing::DaemonProcess baseline(cg.wrap(work.path(), "baseline",
                                                      std::string(POLL_BASELINE) +
                                                          " pin VRX_PG_FAIL_FLAG " +
                                                          std::to_string(rails) + " 1000"),
                                              {{"BMC_SYSROOT", hw.path()}});
    bmc::testing::BusClient client;
    const std::string last =
        "/xyz/openbmc_project/sensors/railokprobes/Rail_" + std::to_string(rails);
    const bool up = bmc::testing::waitFor(
        [&] {
            try {
                client.get<double>("xyz.openbmc_project.RailOkProbe", last,
                                   "xyz.openbmc_project.Sensor.Value", "Value");
                return true;
            } catch (const sdbus::Error&) {
                return false;
            }
        },
        cg.enabled() ? 300s : 20s);
    if (!up) {
        std::cerr << "railokprobe did not publish its sensors:\n" << daemon.output();
        return 1;
    }
    std::this_thread::sleep_for(2s);

    const Phase steady =
        measure(cg, work.path(), daemon.pid(), baseline.pid(), seconds, [](int) {});
    const Phase changing =
        measure(cg, work.path(), daemon.pid(), baseline.pid(), seconds, [&](int s) {
            hw.setPin("VRX_PG_FAIL_FLAG", s % 2 == 0 ? 1 + (s / 2) % rails : 0);
        });
    const long rss = statusKb(daemon.pid(), "VmRSS");
    const long hwm = statusKb(daemon.pid(), "VmHWM");

    auto perSensorPoll = [&](const Phase& p) {
        return static_cast<double>(p.cpu) / 1000.0 / (p.seconds * rails);
    };
    auto baselinePerPoll = [&](const Phase& p) {
        return static_cast<double>(p.baselineCpu) / 1000.0 / (p.seconds * rails);
    };
    auto report = [&](const char* what, const Phase& p) {
        std::printf(
            "%s: %.1f us CPU per sensor per poll (%.2f ms CPU in %.1f s); baseline %.1f us, "
            "ratio %.2f\n",
            what, perSensorPoll(p), p.cpu / 1e6, p.seconds, baselinePerPoll(p),
            perSensorPoll(p) / baselinePerPoll(p));
        if (cg.enabled()) {
            const double polls = p.seconds * rails;
            std::printf("  instructions per sensor per poll: %.1f k, baseline %.1f k, ratio %.2f\n",
                        p.instructions / polls / 1000.0, p.baselineInstructions / polls / 1000.0,
                        static_cast<double>(p.instructions) /
                            static_cast<double>(p.baselineInstructions));
        }
    };
    std::printf("rails %d, %d s per phase%s\n", rails, seconds,
                cg.enabled() ? ", under callgrind" : "");
    report("nothing changes", steady);
    report("a rail changes every second", changing);
    std::printf("resident memory: %ld kB (peak %ld kB)\n", rss, hwm);
    return 0;
}
