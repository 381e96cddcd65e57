// One scan of the event log files: 1000 lines over redfish, redfish.1 and
// redfish.2, none of them critical, so that every line is examined and
// looked up. Prints the median, lowest and highest time of a scan over the
// rounds, and its ratio to a plain pass over the same files measured in the
// same rounds: the last 64 KiB of each read and split into lines, and each
// line's MessageId looked up the plain way (split with memchr, its registry
// by name, its key found by the registry's own look-up, the row's severity
// tested); with
// --scans N it only runs N scans and N plain passes (for an instruction
// count under callgrind).

#include "lamp.hpp"
#include "registry/message_registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Entries as the platform's services write them: every registry, keys from
// the start and the end of their tables, arguments of usual lengths.
const char* const messages[] = {
    "OpenBMC.0.1.SensorThresholdWarningHighGoingHigh,CPU1 Temp,86.5,85.0",
    "OpenBMC.0.1.SystemInterfaceWhitelistProvisioned",
    "OpenBMC.0.1.DCPowerOn",
    "OpenBMC.0.1.ServiceFailure,xyz.openbmc_project.sensors.service",
    "Quor.1.0.RED069,CPLD",
    "Quor.1.0.RED025,CPLD,2.11.0",
    "Quor.1.0.SWC9017",
    "Base.1.11.PropertyValueNotInList,Foo,Bar",
    "Base.1.11.Success",
};

void writeLog(const fs::path& path, std::size_t lines, std::size_t first)
{
    std::ofstream out(path, std::ios::trunc);
    for (std::size_t i = 0; i < lines; ++i) {
        out << "2024-05-01T12:34:56.123456+00:00 " << messages[(first + i) % std::size(messages)]
            << '\n';
    }
}

// The plain look-up of one line: the MessageId after the timestamp, up to
// the first comma, split at its dots; the registry named by its first part;
// the row whose key is its last part (the same look-up as the scan's);
// whether that row is critical.
bool plainCritical(const char* line, std::size_t length)
{
    const char* id = static_cast<const char*>(std::memchr(line, ' ', length));
    if (id == nullptr) {
        return false;
    }
    ++id;
    const char* end = static_cast<const char*>(std::memchr(id, ',', line + length - id));
    if (end == nullptr) {
        end = line + length;
    }
    const char* dot = static_cast<const char*>(std::memchr(id, '.', end - id));
    if (dot == nullptr) {
        return false;
    }
    const std::string_view name(id, dot - id);
    const bmc::registry::RegistryTable* table = name == "Base" ? &bmc::registry::baseRegistry
                                                : name == "OpenBMC"
                                                    ? &bmc::registry::openbmcRegistry
                                                : name == "Quor" ? &bmc::registry::vendorRegistry
                                                                 : nullptr;
    const char* key = end;
    while (key > dot && key[-1] != '.') {
        --key;
    }
    if (table == nullptr) {
        return false;
    }
    // The rows searched as the scan searches them, by the registry's own
    // look-up.
    const auto* last = table->data() + table->size();
    const auto* row =
        bmc::registry::findRegistryMessage(table->data(), last, std::string_view(key, end - key));
    return row != last && std::strcmp(row->severity, "Critical") == 0;
}

// The plain work of a scan: each file's last 64 KiB read, its lines found
// and each looked up; returns the lines seen, so that nothing is optimised
// away.
[[gnu::noinline]] std::size_t bareScan(const fs::path& dir)
{
    static char window[64 * 1024];
    std::size_t lines = 0;
    for (const char* name : {"redfish", "redfish.1", "redfish.2"}) {
        const int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const off_t size = ::lseek(fd, 0, SEEK_END);
        const off_t from =
            size > static_cast<off_t>(sizeof window) ? size - static_cast<off_t>(sizeof window) : 0;
        const ssize_t got = ::pread(fd, window, sizeof window, from);
        ::close(fd);
        for (const char* p = window; got > 0 && p < window + got;) {
            const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(window + got - p));
            if (nl == nullptr) {
                break;
            }
            ++lines;
            if (plainCritical(p, static_cast<const char*>(nl) - p)) {
                ++lines; // none is critical: the count then shows it
            }
            p = static_cast<const char*>(nl) + 1;
        }
    }
    return lines;
}

double microseconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t onlyScans = 0;
    std::size_t rounds = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        if (arg == "--scans") {
            onlyScans = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (arg == "--rounds") {
            rounds = std::strtoul(argv[i + 1], nullptr, 10);
        }
    }
    char tmpl[] = "/tmp/wellnesslamp-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    writeLog(dir / "redfish", 334, 0);
    writeLog(dir / "redfish.1", 333, 334);
    writeLog(dir / "redfish.2", 333, 667);

    int status = 0;
    std::size_t seen = 0;
    if (onlyScans > 0) {
        for (std::size_t i = 0; i < onlyScans; ++i) {
            status |= bmc::wellnesslamp::scanLogsForCritical(dir) ? 1 : 0;
            seen += bareScan(dir);
        }
    } else {
        std::vector<double> times, bare, ratios;
        times.reserve(rounds);
        bare.reserve(rounds);
        ratios.reserve(rounds);
        bmc::wellnesslamp::scanLogsForCritical(dir); // the files in the page cache
        for (std::size_t i = 0; i < rounds; ++i) {
            // Alternate which goes first, so that drift hits both.
            double scanUs = 0;
            double bareUs = 0;
            for (int k = 0; k < 2; ++k) {
                const auto start = std::chrono::steady_clock::now();
                if ((k == 0) == (i % 2 == 0)) {
                    status |= bmc::wellnesslamp::scanLogsForCritical(dir) ? 1 : 0;
                    scanUs = microseconds(start);
                } else {
                    seen += bareScan(dir);
                    bareUs = microseconds(start);
                }
            }
            times.push_back(scanUs);
            bare.push_back(bareUs);
            ratios.push_back(scanUs / bareUs);
        }
        std::sort(times.begin(), times.end());
        std::sort(bare.begin(), bare.end());
        std::sort(ratios.begin(), ratios.end());
        std::printf("scan of 1000 lines over 3 files, %zu rounds: median %.1f us, lowest %.1f us, "
                    "highest %.1f us (target: under 10000 us); plain pass median %.1f us, ratio "
                    "(median of rounds) %.1f\n",
                    rounds, times[times.size() / 2], times.front(), times.back(),
                    bare[bare.size() / 2], ratios[ratios.size() / 2]);
    }
    if (seen == 0) {
        std::fprintf(stderr, "the plain pass found no lines\n");
        status = 1;
    }
    fs::remove_all(dir);
    if (status != 0) {
        std::fprintf(stderr, "a scan found a critical entry: the bench's log is wrong\n");
    }
    return status;
}
