// The power monitor's cost on its caller's event loop, on the stand-ins of
// the simulated board (twelve regulators over the simulated I2C, the PECI
// counters, the pin map, shared memory):
//  - CPU per tick: one sample (both energy counters and the twelve
//    regulators), in thread CPU time;
//  - the bare stand-in calls the tick is made of (2 peci_RdPkgConfig, 12
//    BMC_I2C_ReadWrite_RS), so that the library's own share shows;
//  - the delay a handler posted to the loop from another thread (as a
//    D-Bus call arrives) meets, with the monitor sampling every 100 ms on
//    that loop and without it.
//
//   wattgauge_bench [--ticks N] [--seconds S]
//
// Runs on a board root of its own (a temporary directory as $BMC_SYSROOT).

#include "monitor.hpp"
#include "peci.h"
#include "peci_sim.h"
#include "powerpelma.h"
#include "quori2c.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double threadCpuUs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void write(const fs::path& root, const std::string& path, const std::string& content)
{
    const fs::path p = root / path.substr(1);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// The sample board's monitor hardware on `root`.
void layOut(const fs::path& root)
{
    write(root, "/usr/share/libpinmap/configurations/pin-mapping.json",
          R"([{"pin-name": "MM_PLANAR_TYPE", "pin-control-type": "cpld", "pin-num": 17,)"
          R"( "byteAccess": 1}])");
    std::string values(4096, '\0');
    values[34] = 5;
    write(root, "/run/bmcsim/cpld/values", values);
    std::string table = R"([{"planarId": 5, "vri2cCfg": [)";
    for (int i = 0; i < WATTGAUGE_VR_COUNT; ++i) {
        char entry[96];
        std::snprintf(entry, sizeof entry, R"(%s{"bus": %d, "address": "0x%02x", "cmd": "0x8b"})",
                      i ? ", " : "", 4 + i / 6, 0xc0 + 2 * (i % 6));
        table += entry;
        char device[64];
        std::snprintf(device, sizeof device, "/run/bmcsim/i2c/%d/0x%02x.json", 4 + i / 6,
                      0xc0 + 2 * (i % 6));
        write(root, device, R"({"type": "registers", "registers": {"0x8b": "8001"}})");
    }
    write(root, bmc::wattgauge::vrConfigFile, table + "]}]");
    std::string seg16(4096, '\0');
    seg16[656] = 1;
    write(root, "/run/bmcsim/shm/seg16", seg16);
    peci_sim_set_counter(0x30, 3, 0, 85.0);
    peci_sim_set_counter(0x30, 4, 0, 12.0);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Delays (µs) of handlers posted from another thread at random moments
// over `seconds`, while `io` runs on this thread.
std::vector<double> postDelays(boost::asio::io_context& io, double seconds)
{
    std::vector<double> delays;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        std::mt19937 random(1);
        std::uniform_int_distribution<int> pause(1000, 20000);
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
            const auto sent = Clock::now();
            boost::asio::post(io, [&delays, sent] {
                delays.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            });
        }
        done = true;
    });
    while (!done) {
        io.run_for(std::chrono::milliseconds(50));
        io.restart();
    }
    caller.join();
    io.poll();
    io.restart();
    return delays;
}

void printDelays(const char* what, std::vector<double> d)
{
    std::sort(d.begin(), d.end());
    if (d.empty()) {
        return;
    }
    std::printf("%-28s %6zu calls: median %8.1f µs, 99th %8.1f µs, max %8.1f µs\n", what, d.size(),
                d[d.size() / 2], d[d.size() * 99 / 100], d.back());
}

} // namespace

int main(int argc, char** argv)
{
    int ticks = 2000;
    double seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--ticks") == 0) {
            ticks = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::max(0.1, std::atof(argv[i + 1]));
        }
    }
    char pattern[] = "/tmp/wattgauge-bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    ::setenv("BMC_SYSROOT", pattern, 1);
    ::unsetenv("BMC_TIME_SCALE");
    layOut(root);

    std::array<VrI2cInfo, WATTGAUGE_VR_COUNT> table{};
    std::array<uint16_t, WATTGAUGE_VOUT_WORDS> vout{};
    auto monitor = std::make_shared<bmc::wattgauge::PowerMonitor>(
        bmc::wattgauge::VrTable(table), bmc::wattgauge::PowerMonitor::Vout(vout));
    if (bmc::wattgauge::ParseVrCfgData(5, table) != 0) {
        std::fprintf(stderr, "the regulator table was not taken\n");
        return 1;
    }
    boost::asio::io_context io;
    monitor->armPowerMonitorTimer(io); // the arm time the samples measure from

    // Rounds alternate the tick and the bare calls, so that drift on a
    // shared machine hits both.
    std::vector<double> tickUs;
    std::vector<double> bareUs;
    constexpr int rounds = 9;
    std::vector<double> shares;
    for (int r = 0; r < rounds; ++r) {
        double start = threadCpuUs();
        for (int i = 0; i < ticks; ++i) {
            monitor->monCpuMemPwr();
            monitor->monCpuVR();
        }
        tickUs.push_back((threadCpuUs() - start) / ticks);

        start = threadCpuUs();
        for (int i = 0; i < ticks; ++i) {
            uint8_t raw[4];
            uint8_t cc;
            peci_RdPkgConfig(0x30, 3, 0xFF, 4, raw, &cc);
            peci_RdPkgConfig(0x30, 4, 0xFF, 4, raw, &cc);
            for (const VrI2cInfo& vr : table) {
                uint8_t reply[2];
                BMC_I2C_ReadWrite_RS(vr.bus, vr.address, 1, &vr.cmd, 2, reply);
            }
        }
        bareUs.push_back((threadCpuUs() - start) / ticks);
        shares.push_back(100.0 * (tickUs.back() - bareUs.back()) / tickUs.back());
        std::printf("round %d: tick %.1f µs CPU, bare calls %.1f µs CPU\n", r + 1, tickUs.back(),
                    bareUs.back());
    }
    const double tick = median(tickUs);
    const double bare = median(bareUs);
    std::printf("CPU per tick %.1f µs (%.2f %% of a core at one tick per 100 ms), bare "
                "stand-in calls %.1f µs, the library's own share %.1f %% (median of the "
                "rounds' shares)\n",
                tick, tick / 1000.0, bare, median(shares));

    // The loop's delay for other work: without the monitor, then with it.
    boost::asio::io_context idle;
    printDelays("loop without the monitor", postDelays(idle, seconds));
    boost::asio::io_context loop;
    monitor->armPowerMonitorTimer(loop);
    printDelays("loop with the monitor", postDelays(loop, seconds));

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
