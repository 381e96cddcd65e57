// Programming the simulated secondary CPLD from a CPLD update payload,
// 2100 class: the parse of its JED (3198 configuration and 32 user flash
// lines), and one whole programming with its verification on the simulated
// bridge, in seconds and in bridge transactions per page. The parse's
// baseline, timed in the same rounds (alternating which goes first), is a
// plain parse of the same file: read whole, each line looked at once, the
// fuse lines packed into the same image, with none of the bridge's checks
// (line lengths, where each line may go, the fit to the device); its image
// must come out equal.
//
//   gateflash_program_bench [--rounds N] [--parses N]
//
// Runs on a board root of its own (a temporary directory as $BMC_SYSROOT)
// with the sample board's pin map; the secondary CPLD, its JED and the
// signed payload file are made by the simulator (`bmcsim cpld-image DIR
// secondary make`, `sim/boardsim/jed.py`, `bmcsim cpld-payload`), with the
// key of $BMCSIM_CPLD_KEY when set.

#include "gatesign/gatesign.h"
#include "jed_parser.hpp"
#include "pem_program.hpp"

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
constexpr int ufmPages = 639;
constexpr int ufmLines = 32;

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

uint64_t transactions(const std::string& root)
{
    std::ifstream in(root + "/run/bmcsim/cpld/pem/state", std::ios::binary);
    const std::string state{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    uint64_t n = 0;
    if (state.size() >= 72) {
        std::memcpy(&n, state.data() + 64, 8);
    }
    return n;
}

void quietly(std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "gateflash_program_bench: %s %s failed\n", argv[1].c_str(),
                     argv.size() > 2 ? argv[2].c_str() : "");
        std::exit(1);
    }
}

std::string bmcsim()
{
    return std::string(SIM_DIR) + "/bmcsim";
}

std::string board()
{
    std::string dir =
        (std::filesystem::temp_directory_path() / "gateflash-program-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const auto maps = std::filesystem::path(dir) / "usr/share/libpinmap/configurations";
    std::filesystem::create_directories(maps);
    std::filesystem::copy_file(SAMPLE_PIN_MAP, maps / "pin-mapping.json");
    std::filesystem::create_directories(std::filesystem::path(dir) / "usr/bin");
    std::filesystem::create_symlink("/usr/bin/unzip", std::filesystem::path(dir) / "usr/bin/unzip");
    std::filesystem::create_directories(std::filesystem::path(dir) / "var/lib/cpld-update");
    // A pending update job: its payload is looked for under the update's
    // payload root.
    std::ofstream(std::filesystem::path(dir) / "var/lib/cpld-update/JobID", std::ios::binary)
        << "bench" << '\0';
    ::setenv("BMC_SYSROOT", dir.c_str(), 1);
    return dir;
}

// The plain parse: the file read whole, the data lines after each "L" line
// ('0' and '1', eight to a byte) stored one after the other, the user
// flash's after the configuration's as the bridge programs them, the
// usercode after "UH". Nothing is checked beyond staying inside `image`.
bool plainParse(const std::string& path, std::vector<uint8_t>& image, uint32_t& usercode)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    std::string text;
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        text.append(chunk, n);
    }
    std::fclose(f);
    size_t byte = 0;
    bool data = false;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const char* line = text.data() + pos;
        const size_t length = end - pos;
        pos = end + 1;
        if (length == 0) {
            continue;
        }
        if (line[0] == 'L') {
            data = true;
        } else if (data && (line[0] == '0' || line[0] == '1')) {
            if (byte + (length + 7) / 8 > image.size()) {
                return false;
            }
            for (size_t i = 0; i < length && (line[i] == '0' || line[i] == '1'); ++i) {
                if (line[i] == '1') {
                    image[byte + i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
                }
            }
            byte += length / 8;
        } else if (line[0] == 'U' && length > 2 && line[1] == 'H') {
            usercode = static_cast<uint32_t>(std::strtoul(line + 2, nullptr, 16));
        } else {
            data = false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 1;
    int parses = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--parses") == 0) {
            parses = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    const std::string root = board();
    quietly({"/usr/bin/python3", bmcsim(), "cpld-image", root, "secondary", "make"});
    const std::string jed = root + "/bench.jed";
    quietly({"/usr/bin/python3", std::string(SIM_DIR) + "/boardsim/jed.py", jed, "--board", root});
    quietly({"/usr/bin/python3", bmcsim(), "cpld-payload", root, "sec",
             "/media/hostfw/cpldupdate/bench/payload/sec_x7r.jedplus", "--jed", jed});

    // The parse alone, and the plain parse of the same file.
    const CpldDevice device{0xE12BB043, 2100, cfgPages, ufmPages};
    const std::size_t imageBytes = static_cast<std::size_t>(cfgPages + ufmPages) * PEM_PAGE_SIZE;
    std::vector<double> parseMs, plainMs, ratios;
    for (int r = 0; r < parses; ++r) {
        double took[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const bool plain = (k + r) % 2 == 1;
            bmc::gateflash_bridge::jed_data data;
            data.path = jed;
            data.image.assign(imageBytes, 0);
            std::vector<uint8_t> image(imageBytes, 0);
            uint32_t usercode = 0;
            const auto start = Clock::now();
            if (plain) {
                if (!plainParse(jed, image, usercode)) {
                    std::fprintf(stderr, "gateflash_program_bench: the plain parse failed\n");
                    return 1;
                }
            } else if (bmc::gateflash_bridge::parse_jed(data, device) != 0 ||
                       bmc::gateflash_bridge::check_jed_fit(data, device) != 0) {
                std::fprintf(stderr, "gateflash_program_bench: the JED does not parse\n");
                return 1;
            }
            took[plain ? 1 : 0] =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (plain && r == 0) {
                bmc::gateflash_bridge::jed_data check;
                check.path = jed;
                check.image.assign(imageBytes, 0);
                bmc::gateflash_bridge::parse_jed(check, device);
                const uint32_t code = (uint32_t{check.usercode[0]} << 24) |
                                      (uint32_t{check.usercode[1]} << 16) |
                                      (uint32_t{check.usercode[2]} << 8) | check.usercode[3];
                if (check.image != image || code != usercode) {
                    std::fprintf(stderr, "gateflash_program_bench: the plain parse read "
                                         "another image\n");
                    return 1;
                }
            }
        }
        parseMs.push_back(took[0]);
        plainMs.push_back(took[1]);
        ratios.push_back(took[0] / took[1]);
    }
    std::printf("JED parse (median of %d): %.3f ms; plain parse %.3f ms; ratio %.2f\n", parses,
                median(parseMs), median(plainMs), median(ratios));

    // Whole programmings.
    std::vector<double> wall, cpu;
    uint64_t used = 0;
    for (int r = 0; r < rounds; ++r) {
        const uint64_t before = transactions(root);
        const double cpuBefore = cpuSeconds();
        const auto start = Clock::now();
        const int rc = bmc::gateflash_bridge::pem_cpld_jed_file_prep(1);
        wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        cpu.push_back(cpuSeconds() - cpuBefore);
        used = transactions(root) - before;
        if (rc != 0) {
            std::fprintf(stderr, "gateflash_program_bench: the programming gave %d\n", rc);
            return 1;
        }
    }
    const int pages = cfgPages + ufmLines;
    std::printf("| class | JED parse ms (median of %d) | pages programmed | programming s (median "
                "of %d) | CPU s | transactions | transactions per page |\n",
                parses, rounds);
    std::printf("| 2100 | %.2f | %d | %.2f | %.2f | %llu | %.3f |\n", median(parseMs), pages,
                median(wall), median(cpu), static_cast<unsigned long long>(used),
                static_cast<double>(used) / pages);
    std::filesystem::remove_all(root);
    return 0;
}
