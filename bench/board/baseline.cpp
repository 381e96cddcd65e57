// The resident-memory baseline of the board's daemons: a C++ program with
// one sd-bus connection to the system bus that only waits, i.e. the C and
// C++ libraries and a bus connection, nothing of a daemon's own.

#include <cstdio>
#include <cstring>
#include <systemd/sd-bus.h>

int main()
{
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        std::fprintf(stderr, "sd_bus_open_system: %s\n", std::strerror(-r));
        return 1;
    }
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r == 0) {
            r = sd_bus_wait(bus, UINT64_MAX);
        }
        if (r < 0) {
            std::fprintf(stderr, "bus: %s\n", std::strerror(-r));
            return 1;
        }
    }
}
