// railokprobe on the simulated board with a number of rails polled every
// second: CPU time of the daemon per poll and sensor, while nothing changes
// and while one rail fails and recovers every second, against two baselines
// measured in the same phase (poll_baseline): the same pin reads by name,
// and the bare CPLD reads under them; and its resident memory.
//
//     railokprobe_bench [seconds-per-phase] [rails]
//
// $RAILOKPROBE names the daemon to run instead of the one of this build.
// With $BENCH_CALLGRIND set, the daemon and the baseline run under
// callgrind, and each phase's instructions are counted between a zeroing
// of the counters at its start and a dump at its end; when it names a
// directory, the dumps are left there (callgrind.out files to annotate).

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
using bmc::railokprobe::testing::Board;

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

    // Dumps the counters of `pid`: the instructions since the last zeroing,
    // and the CPLD reads among them (each poll and each baseline read makes
    // one).
    struct Counts
    {
        uint64_t instructions = 0;
        uint64_t reads = 0;
    };
    Counts dump(const std::string& dir, pid_t pid) const
    {
        if (!enabled_) {
            return {};
        }
        const std::string prefix = "cg." + std::to_string(pid) + ".";
        std::vector<std::string> before = dumps(dir, prefix);
        control("-d", pid);
        for (int i = 0; i < 200; ++i) {
            std::vector<std::string> now = dumps(dir, prefix);
            if (now.size() > before.size()) {
                std::this_thread::sleep_for(200ms); // let callgrind finish writing it
                const std::string file = dir + "/" + now.back();
                return {totals(file), reads(file)};
            }
            std::this_thread::sleep_for(50ms);
        }
        std::cerr << "callgrind wrote no dump for " << pid << "\n";
        return {};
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

    // The calls of cpld_read_byte in a dump, as bench/callgrind_calls.py
    // counts them.
    static uint64_t reads(const std::string& file)
    {
        const std::string cmd = std::string(CALLGRIND_CALLS) + " '" + file + "' cpld_read_byte";
        FILE* out = ::popen(cmd.c_str(), "r");
        if (out == nullptr) {
            return 0;
        }
        unsigned long long calls = 0;
        char line[512];
        while (std::fgets(line, sizeof line, out) != nullptr) { // all of it: no broken pipe
            unsigned long long n = 0;
            if (std::sscanf(line, "cpld_read_byte: %llu calls", &n) == 1) {
                calls += n;
            }
        }
        ::pclose(out);
        return calls;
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

// CPU time (ns) and instructions of one process in one phase.
struct Cost
{
    uint64_t cpu = 0;
    uint64_t instructions = 0;
    uint64_t reads = 0; // CPLD reads counted in its dump
};

struct Phase
{
    double seconds;
    Cost daemon;
    Cost byName; // poll_baseline pin
    Cost bare;   // poll_baseline cpld
};

// Measures the CPU time of the daemon and the baselines over `seconds`;
// `each` runs once a second.
Phase measure(const Callgrind& cg, const std::string& dir, pid_t pid, pid_t byName, pid_t bare,
              int seconds, const std::function<void(int)>& each)
{
    const pid_t pids[] = {pid, byName, bare};
    for (pid_t p : pids) {
        cg.zero(p);
    }
    const auto start = std::chrono::steady_clock::now();
    uint64_t before[3];
    for (int i = 0; i < 3; ++i) {
        before[i] = cpuNanoseconds(pids[i]);
    }
    for (int s = 0; s < seconds; ++s) {
        each(s);
        std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
    }
    Cost costs[3];
    for (int i = 0; i < 3; ++i) {
        costs[i].cpu = cpuNanoseconds(pids[i]) - before[i];
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    for (int i = 0; i < 3; ++i) {
        const auto counts = cg.dump(dir, pids[i]);
        costs[i].instructions = counts.instructions;
        costs[i].reads = counts.reads;
    }
    return {took.count(), costs[0], costs[1], costs[2]};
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
        entries.push_back(bmc::railokprobe::testing::rail("Rail_" + std::to_string(r), r, 1));
    }
    Board hw(bmc::railokprobe::testing::table(entries));
    bmc::discrete::testing::FakeConfigManager config;
    bmc::railokprobe::testing::publish(
        config, bmc::railokprobe::testing::boardPath + "RailOkProbes", std::vector<uint64_t>{1});

    // $RAILOKPROBE may name another build of the daemon, or a wrapper.
    const char* exe = std::getenv("RAILOKPROBE") ? std::getenv("RAILOKPROBE") : RAILOKPROBE;
    const Callgrind cg;
    bmc::discrete::testing::TempDir temp;
    const char* keep = std::getenv("BENCH_CALLGRIND");
    const std::string workDir =
        keep != nullptr && std::filesystem::is_directory(keep) ? std::string(keep) : temp.path();
    bmc::discrete::testing::DaemonProcess daemon(cg.wrap(workDir, "daemon", exe),
                                                 {{"BMC_SYSROOT", hw.path()}});
    // The same reads as the daemon's polls, one per rail per second, by
    // name and bare.
    auto baselineOf = [&](const char* kind) {
        return cg.wrap(workDir, std::string("baseline-") + kind,
                       std::string(POLL_BASELINE) + " " + kind + " VRX_PG_FAIL_FLAG " +
                           std::to_string(rails) + " 1000");
    };
    bmc::discrete::testing::DaemonProcess byName(baselineOf("pin"), {{"BMC_SYSROOT", hw.path()}});
    bmc::discrete::testing::DaemonProcess bare(baselineOf("cpld"), {{"BMC_SYSROOT", hw.path()}});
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
        measure(cg, workDir, daemon.pid(), byName.pid(), bare.pid(), seconds, [](int) {});
    const Phase changing =
        measure(cg, workDir, daemon.pid(), byName.pid(), bare.pid(), seconds, [&](int s) {
            hw.setPin("VRX_PG_FAIL_FLAG", s % 2 == 0 ? 1 + (s / 2) % rails : 0);
        });
    const long rss = statusKb(daemon.pid(), "VmRSS");
    const long hwm = statusKb(daemon.pid(), "VmHWM");

    // Per sensor and poll: the phase's cost over its polls.
    auto perPoll = [&](const Phase& p, uint64_t v) {
        return static_cast<double>(v) / (p.seconds * rails);
    };
    auto report = [&](const char* what, const Phase& p) {
        const double cpu = perPoll(p, p.daemon.cpu) / 1000.0;
        const double byNameCpu = perPoll(p, p.byName.cpu) / 1000.0;
        const double bareCpu = perPoll(p, p.bare.cpu) / 1000.0;
        std::printf("%s: %.1f us CPU per sensor per poll (%.2f ms CPU in %.1f s); baseline by name "
                    "%.1f us, ratio %.2f; bare read %.1f us, ratio %.2f\n",
                    what, cpu, p.daemon.cpu / 1e6, p.seconds, byNameCpu, cpu / byNameCpu, bareCpu,
                    cpu / bareCpu);
        if (cg.enabled()) {
            // Per CPLD read as counted in each dump: the phase may hold a
            // round more in one process than in another.
            const auto perRead = [](const Cost& c) {
                return c.reads == 0
                           ? 0.0
                           : static_cast<double>(c.instructions) / static_cast<double>(c.reads);
            };
            const double d = perRead(p.daemon);
            std::printf("  instructions per poll: %.0f (%llu polls); baseline by name %.0f, ratio "
                        "%.3f; bare read %.0f, ratio %.3f\n",
                        d, static_cast<unsigned long long>(p.daemon.reads), perRead(p.byName),
                        d / perRead(p.byName), perRead(p.bare), d / perRead(p.bare));
        }
    };
    std::printf("rails %d, %d s per phase%s\n", rails, seconds,
                cg.enabled() ? ", under callgrind" : "");
    report("nothing changes", steady);
    report("a rail changes every second", changing);
    std::printf("resident memory: %ld kB (peak %ld kB)\n", rss, hwm);
    return 0;
}
