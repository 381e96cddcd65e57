// railokprobe on the simulated board with a number of rails polled every
// second: CPU time of the daemon per poll and sensor, while nothing changes
// and while one rail fails and recovers every second, and its resident
// memory.
//
//     railokprobe_bench [seconds-per-phase] [rails]
//
// $RAILOKPROBE names the daemon to run instead of the one of this build.

#include "harness.hpp"
#include "rail_board.hpp"
#include "testing/bus_client.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <string>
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

struct Phase
{
    double seconds;
    uint64_t cpu;
};

// Measures the daemon's CPU time over `seconds`; `each` runs once a second.
Phase measure(pid_t pid, int seconds, const std::function<void(int)>& each)
{
    const auto start = std::chrono::steady_clock::now();
    const uint64_t before = cpuNanoseconds(pid);
    for (int s = 0; s < seconds; ++s) {
        each(s);
        std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
    }
    const uint64_t after = cpuNanoseconds(pid);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {took.count(), after - before};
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
    discrete::testing::DaemonProcess daemon(exe, {{"BMC_SYSROOT", hw.path()}});
    bmc::testing::BusClient client;
    const std::string last =
        "/xyz/openbmc_project/sensors/railokprobes/Rail_" + std::to_string(rails);
    const bool up = bmc::testing::waitFor([&] {
        try {
            client.get<double>("xyz.openbmc_project.RailOkProbe", last,
                               "xyz.openbmc_project.Sensor.Value", "Value");
            return true;
        } catch (const sdbus::Error&) {
            return false;
        }
    });
    if (!up) {
        std::cerr << "railokprobe did not publish its sensors:\n" << daemon.output();
        return 1;
    }
    std::this_thread::sleep_for(2s);

    const Phase steady = measure(daemon.pid(), seconds, [](int) {});
    const Phase changing = measure(daemon.pid(), seconds, [&](int s) {
        hw.setPin("VRX_PG_FAIL_FLAG", s % 2 == 0 ? 1 + (s / 2) % rails : 0);
    });
    const long rss = statusKb(daemon.pid(), "VmRSS");
    const long hwm = statusKb(daemon.pid(), "VmHWM");

    auto perSensorPoll = [&](const Phase& p) {
        return static_cast<double>(p.cpu) / 1000.0 / (p.seconds * rails);
    };
    std::printf("rails %d, %d s per phase\n", rails, seconds);
    std::printf("nothing changes: %.1f us CPU per sensor per poll (%.2f ms CPU in %.1f s)\n",
                perSensorPoll(steady), steady.cpu / 1e6, steady.seconds);
    std::printf("a rail changes every second: %.1f us CPU per sensor per poll (%.2f ms CPU in "
                "%.1f s)\n",
                perSensorPoll(changing), changing.cpu / 1e6, changing.seconds);
    std::printf("resident memory: %ld kB (peak %ld kB)\n", rss, hwm);
    return 0;
}
