// A small program on libpinmap for the tests that drive the simulated board
// from outside: "pin_probe --show" prints the loaded pin map; "pin_probe
// NAME..." registers a pin event for each name, prints "registered NAME RC"
// for each, then "event PIN EDGE" for every callback until it is stopped.

#include "pinmap/pinmap.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void printEvent(int pin, int edge)
{
    char line[64];
    const int n = std::snprintf(line, sizeof line, "event %d %d\n", pin, edge);
    if (n > 0) {
        // One write per line: callbacks run on threads of their own.
        [[maybe_unused]] const ssize_t w = ::write(STDOUT_FILENO, line, static_cast<size_t>(n));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--show") == 0) {
        displayGPIOChannelFile();
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: pin_probe --show | pin_probe NAME...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const int rc = BMC_RegisterPinEvent(argv[i], printEvent);
        std::printf("registered %s %d\n", argv[i], rc);
        std::fflush(stdout);
    }
    for (;;) {
        ::pause();
    }
}
