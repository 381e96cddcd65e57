// The bare work of a polling sensor daemon, as the baseline its figures are
// measured against in the same run: one bus connection (left idle), and
// every period the same reads the daemon makes, all at one wake-up, with
// nothing published.
//
//     poll_baseline pin NAME COUNT PERIOD_MS
//         COUNT BMC_ReadPin(NAME) per period (railokprobe's poll)
//     poll_baseline cpld NAME COUNT PERIOD_MS
//         the bare read under it: COUNT cpld_read_byte of the CPLD byte
//         NAME names (looked up once, at start) per period
//     poll_baseline shm SEGMENT OFFSET LENGTH COUNT PERIOD_MS
//         COUNT Quor_shm_memread(SEGMENT, OFFSET + LENGTH * i, LENGTH)
//         per period (memheatprobe's poll, sensor i)
//
// Runs until it is signalled; prints nothing unless a read fails.

#include "gatectl.h"
#include "pinmap/pin_map.hpp"
#include "pinmap/pinmap.h"
#include "segmem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <systemd/sd-bus.h>
#include <vector>

namespace {

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: poll_baseline pin NAME COUNT PERIOD_MS\n"
                         "       poll_baseline cpld NAME COUNT PERIOD_MS\n"
                         "       poll_baseline shm SEGMENT OFFSET LENGTH COUNT PERIOD_MS\n");
    std::exit(2);
}

long number(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < 0) {
        usage();
    }
    return v;
}

void advance(timespec& t, long ns)
{
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        usage();
    }
    const std::string kind = argv[1];
    const bool bare = kind == "cpld";
    const bool pin = kind == "pin" || bare;
    if ((pin && argc != 5) || (!pin && (kind != "shm" || argc != 7))) {
        usage();
    }
    const long count = number(argv[argc - 2]);
    const long periodMs = number(argv[argc - 1]);
    if (count < 1 || periodMs < 1) {
        usage();
    }
    const long segment = pin ? 0 : number(argv[2]);
    const long offset = pin ? 0 : number(argv[3]);
    const long length = pin ? 0 : number(argv[4]);
    if (!pin && (length < 1 || length > 4096)) {
        usage();
    }

    // The daemons hold a bus connection; so does the baseline.
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) {
        std::fprintf(stderr, "sd_bus_open_system: %s\n", std::strerror(-r));
        return 1;
    }

    // The CPLD byte of the pin, from the pin map, which the first read loads.
    int byte = -1;
    if (bare) {
        BMC_ReadPin(argv[2]);
        for (const PinChannelMapping& entry : pin_channel_mapping) {
            if (entry.pin_name == argv[2] && entry.pin_control_type == "cpld" &&
                entry.access_type != 0 && entry.access_type != 2) {
                byte = entry.pin_num;
            }
        }
        if (byte < 0) {
            std::fprintf(stderr, "%s is not a CPLD byte of the pin map\n", argv[2]);
            return 1;
        }
    }

    std::vector<unsigned char> buffer(static_cast<size_t>(pin ? 1 : length));
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        advance(next, periodMs * 1000000L);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        for (long i = 0; i < count; ++i) {
            if (bare) {
                if (cpld_read_byte(byte, buffer.data()) != 0) {
                    std::fprintf(stderr, "cpld_read_byte(%d) failed\n", byte);
                }
            } else if (pin) {
                if (BMC_ReadPin(argv[2]) < 0) {
                    std::fprintf(stderr, "BMC_ReadPin(%s) failed\n", argv[2]);
                }
            } else if ((Quor_shm_memread(static_cast<int>(segment), buffer.data(),
                                         static_cast<int>(offset + length * i),
                                         static_cast<int>(length)) &
                        0xff) != 0) {
                std::fprintf(stderr, "Quor_shm_memread(%ld) failed\n", segment);
            }
        }
    }
}
