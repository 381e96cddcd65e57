// BMC_ReadPin by name against the bare stand-in call it ends in, on a pin
// map of 2000 entries: a CPLD bit (cpld_read_bit) and a GPIO line
// (bmcgpio's context-less read). Both pins sit at the end of the map, where
// a scan of the map would cost the most.
//
//   pinmap_bench [--seconds S] [--rounds N]
//
// Runs on a board root of its own (a temporary directory used as
// $BMC_SYSROOT), with the simulated CPLD and GPIO controller.

#include "bmcgpio/gpio.hpp"
#include "gatectl.h"
#include "pinmap/pinmap.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int mapSize = 2000;
constexpr int cpldPin = 1764; // MM_ONE_BIT, numbered from the name table
constexpr unsigned gpioLine = 200;

// Calls `body` for `seconds`; the mean time of one call in nanoseconds.
template <class Body>
double nsPerCall(double seconds, Body body)
{
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    long calls = 0;
    const auto start = Clock::now();
    auto now = start;
    while (now < end) {
        for (int i = 0; i < 64; ++i) {
            body();
        }
        calls += 64;
        now = Clock::now();
    }
    return std::chrono::duration<double, std::nano>(now - start).count() /
           static_cast<double>(calls);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string boardWithLargeMap()
{
    std::string dir = (std::filesystem::temp_directory_path() / "pinmap-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const auto file = std::filesystem::path(dir) / "usr/share/libpinmap/configurations";
    std::filesystem::create_directories(file);
    std::ofstream out{file / "pin-mapping.json"};
    out << "[\n";
    // gpio entries first, then cpld entries named like table rows, the
    // two measured pins last.
    for (int i = 0; i < mapSize - 3; ++i) {
        if (i < 1000) {
            out << R"({"pin-name": "FM_SIGNAL_)" << i << R"(", "pin-control-type": "gpio", )"
                << R"("pin-num": )" << i % 200 << "},\n";
        } else {
            out << R"({"pin-name": "MM_BENCH_CPLD_)" << i << R"(_N", "pin-control-type": "cpld", )"
                << R"("pin-num": )" << 1 + i % 1700 << R"(, "byteAccess": 0},)"
                << "\n";
        }
    }
    // A control type no operation serves: BMC_ReadPin only resolves it.
    out << R"({"pin-name": "MM_UNSERVED_N", "pin-control-type": "spi", "pin-num": 1},)"
        << "\n";
    out << R"({"pin-name": "MM_ONE_BIT", "pin-control-type": "cpld", "pin-num": 0, "byteAccess": 0},)"
        << "\n";
    out << R"({"pin-name": "FM_MEASURED_GPIO_N", "pin-control-type": "gpio", "pin-num": )"
        << gpioLine << "}\n]\n";
    return dir;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 1.0;
    long rounds = 5;
    bool usable = true;
    for (int i = 1; i < argc && usable; i += 2) {
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        char* end = nullptr;
        if (value != nullptr && std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::strtod(value, &end);
        } else if (value != nullptr && std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::strtol(value, &end, 10);
        }
        // An unknown option, a missing value or one that is not a number
        // whole is refused.
        usable = end != nullptr && end != value && *end == '\0';
    }
    if (!usable || !(seconds > 0 && seconds < 3600) || rounds <= 0 || rounds > 1000) {
        std::fprintf(stderr, "usage: pinmap_bench [--seconds S (0-3600)] [--rounds N (1-1000)]\n");
        return 2;
    }

    const std::string root = boardWithLargeMap();
    ::setenv("BMC_SYSROOT", root.c_str(), 1);

    const auto loadStart = Clock::now();
    if (BMC_ReadPin("ONE_BIT") < 0 || BMC_ReadPin("FM_MEASURED_GPIO") < 0) {
        std::fprintf(stderr, "the measured pins cannot be read\n");
        return 1;
    }
    const double loadMs =
        std::chrono::duration<double, std::milli>(Clock::now() - loadStart).count();
    std::printf("pin map of %zu entries loaded and numbered, first two reads: %.2f ms\n",
                pin_channel_mapping.size(), loadMs);

    const std::string label = "pinmap_bench";
    std::vector<double> cpldRatio, gpioRatio, resolution;
    std::printf("%-6s %14s %14s %7s %14s %14s %7s %14s\n", "round", "cpld_read_bit", "BMC_ReadPin",
                "ratio", "gpio getValue", "BMC_ReadPin", "ratio", "name only");
    for (int r = 0; r < rounds; ++r) {
        uint8_t bit = 0;
        // Alternate which goes first, so that drift hits both.
        double bareCpld = 0;
        double namedCpld = 0;
        double bareGpio = 0;
        double namedGpio = 0;
        auto bareC = [&] { bareCpld = nsPerCall(seconds, [&] { cpld_read_bit(cpldPin, &bit); }); };
        auto namedC = [&] { namedCpld = nsPerCall(seconds, [] { BMC_ReadPin("MM_ONE_BIT"); }); };
        auto bareG = [&] {
            bareGpio = nsPerCall(
                seconds, [&] { bmc::gpio::getValue(gpioLine / 32, gpioLine % 32, false, label); });
        };
        auto namedG = [&] {
            namedGpio = nsPerCall(seconds, [] { BMC_ReadPin("FM_MEASURED_GPIO_N"); });
        };
        if (r % 2 == 0) {
            bareC(), namedC(), bareG(), namedG();
        } else {
            namedC(), bareC(), namedG(), bareG();
        }
        resolution.push_back(nsPerCall(seconds / 4, [] { BMC_ReadPin("UNSERVED"); }));
        cpldRatio.push_back(namedCpld / bareCpld);
        gpioRatio.push_back(namedGpio / bareGpio);
        std::printf("%-6d %11.0f ns %11.0f ns %7.3f %11.0f ns %11.0f ns %7.3f %11.0f ns\n", r + 1,
                    bareCpld, namedCpld, cpldRatio.back(), bareGpio, namedGpio, gpioRatio.back(),
                    resolution.back());
    }
    const double cpld = median(cpldRatio);
    const double gpio = median(gpioRatio);
    std::printf("median ratio: cpld %.3f, gpio %.3f (target: under 2); name resolution %.0f ns\n",
                cpld, gpio, median(resolution));

    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return cpld < 2.0 && gpio < 2.0 ? 0 : 1;
}
