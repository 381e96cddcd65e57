// do_Auth on the simulated primary CPLD, for a 2100-class and a 9400-class
// device: seconds per authentication and CPLD register accesses per byte
// read (the simulated CPLD counts every access of its two signature
// registers), with the bare stand-in access beside it for scale.
//
//   gatesign_bench [--rounds N] [--classes 2100,9400]
//
// Runs on a board root of its own (a temporary directory used as
// $BMC_SYSROOT) with the sample board's pin map; the images are made and
// signed by the simulator (`bmcsim cpld-image DIR primary make`), with the
// key of $BMCSIM_CPLD_KEY when set.

#include "gatectl.h"
#include "gatesign/gatesign.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct DeviceClass
{
    int number;
    const char* id;
    int pages;
};

constexpr DeviceClass classes[] = {{2100, "0x612BB043", 3198}, {9400, "0x612BE043", 12539}};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double cpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t accesses(const std::string& root)
{
    const std::string state = readFile(root + "/run/bmcsim/cpld/primary/state");
    uint64_t n = 0;
    if (state.size() >= 24) {
        std::memcpy(&n, state.data() + 16, sizeof(n));
    }
    return n;
}

void makeImage(const std::string& root, const char* id)
{
    const std::string command = std::string("/usr/bin/python3 ") + SIM_DIR + "/bmcsim cpld-image " +
                                root + " primary make --device " + id + " >/dev/null";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "gatesign_bench: %s failed\n", command.c_str());
        std::exit(1);
    }
}

std::string board()
{
    std::string dir = (std::filesystem::temp_directory_path() / "gatesign-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const auto maps = std::filesystem::path(dir) / "usr/share/libpinmap/configurations";
    std::filesystem::create_directories(maps);
    std::filesystem::copy_file(SAMPLE_PIN_MAP, maps / "pin-mapping.json");
    ::setenv("BMC_SYSROOT", dir.c_str(), 1);
    return dir;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 3;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--classes") == 0) {
            only = argv[i + 1];
        }
    }
    const std::string root = board();

    // The bare stand-in access the handshake is made of, for scale.
    uint8_t byte = 0;
    const int bare = 200000;
    const auto bareStart = Clock::now();
    for (int i = 0; i < bare; ++i) {
        cpld_read_byte(997, &byte);
    }
    const double bareUs =
        std::chrono::duration<double, std::micro>(Clock::now() - bareStart).count() / bare;
    std::printf("bare cpld_read_byte of a plain pin: %.2f us\n", bareUs);

    std::printf("| class | bytes read | do_Auth s (median of %d) | CPU s | accesses | accesses "
                "per byte | us per access |\n",
                rounds);
    for (const auto& c : classes) {
        if (!only.empty() && only.find(std::to_string(c.number)) == std::string::npos) {
            continue;
        }
        makeImage(root, c.id);
        // Device id, configuration, feature row, signature.
        const auto bytes = static_cast<uint64_t>(4 + c.pages * 16 + 10 + 512);
        std::vector<double> wall, cpu;
        uint64_t count = 0;
        for (int r = 0; r < rounds; ++r) {
            const uint64_t before = accesses(root);
            const double cpuBefore = cpuSeconds();
            const auto start = Clock::now();
            CpldDevice device{};
            const int rc = do_Auth(&device);
            wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            cpu.push_back(cpuSeconds() - cpuBefore);
            count = accesses(root) - before;
            if (rc != CPLDAUTH_SUCCESS) {
                std::fprintf(stderr, "gatesign_bench: do_Auth gave %d for class %d\n", rc,
                             c.number);
                return 1;
            }
        }
        const double seconds = median(wall);
        std::printf("| %d | %llu | %.2f | %.2f | %llu | %.3f | %.2f |\n", c.number,
                    static_cast<unsigned long long>(bytes), seconds, median(cpu),
                    static_cast<unsigned long long>(count),
                    static_cast<double>(count) / static_cast<double>(bytes),
                    seconds * 1e6 / static_cast<double>(count));
    }
    std::filesystem::remove_all(root);
    return 0;
}
