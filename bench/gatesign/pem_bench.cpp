// pem_auth on the simulated secondary CPLD behind the SPI bridge, 2100
// class: seconds per authentication, bridge transactions per page read and
// register accesses per transaction (the simulated bridge counts both).
//
//   gatesign_pem_bench [--rounds N]
//
// Runs on a board root of its own (a temporary directory as $BMC_SYSROOT)
// with the sample board's pin map; the contents are made and signed by the
// simulator (`bmcsim cpld-image DIR secondary make`), with the key of
// $BMCSIM_CPLD_KEY when set.

#include "gatesign/gatesign.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int cfgPages = 3198;
constexpr int signaturePages = 32;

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

// Transactions and register accesses counted by the simulated bridge.
struct Counts
{
    uint64_t transactions = 0;
    uint64_t accesses = 0;
};

Counts counts(const std::string& root)
{
    std::ifstream in(root + "/run/bmcsim/cpld/pem/state", std::ios::binary);
    const std::string state{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Counts c;
    if (state.size() >= 80) {
        std::memcpy(&c.transactions, state.data() + 64, 8);
        std::memcpy(&c.accesses, state.data() + 72, 8);
    }
    return c;
}

void makeContents(const std::string& root)
{
    const std::string bmcsim = std::string(SIM_DIR) + "/bmcsim";
    std::vector<std::string> argv = {"/usr/bin/python3", bmcsim, "cpld-image", root,
                                     "secondary",        "make"};
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    // What it shows of the device is not part of the figures.
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "gatesign_pem_bench: bmcsim cpld-image secondary make failed\n");
        std::exit(1);
    }
}

std::string board()
{
    std::string dir =
        (std::filesystem::temp_directory_path() / "gatesign-pem-bench-XXXXXX").string();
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
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    const std::string root = board();
    makeContents(root);

    std::vector<double> wall, cpu;
    Counts used;
    for (int r = 0; r < rounds; ++r) {
        const Counts before = counts(root);
        const double cpuBefore = cpuSeconds();
        const auto start = Clock::now();
        const int rc = pem_auth(0);
        wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        cpu.push_back(cpuSeconds() - cpuBefore);
        const Counts after = counts(root);
        used = {after.transactions - before.transactions, after.accesses - before.accesses};
        if (rc != CPLDAUTH_SUCCESS) {
            std::fprintf(stderr, "gatesign_pem_bench: pem_auth gave %d\n", rc);
            return 1;
        }
    }
    const int pages = cfgPages + signaturePages;
    std::printf("| class | pages read | pem_auth s (median of %d) | CPU s | transactions | "
                "transactions per page | accesses per transaction | us per access |\n",
                rounds);
    std::printf("| 2100 | %d | %.2f | %.2f | %llu | %.3f | %.2f | %.2f |\n", pages, median(wall),
                median(cpu), static_cast<unsigned long long>(used.transactions),
                static_cast<double>(used.transactions) / pages,
                static_cast<double>(used.accesses) / static_cast<double>(used.transactions),
                median(wall) * 1e6 / static_cast<double>(used.accesses));
    std::filesystem::remove_all(root);
    return 0;
}
