// Fuzz target: the bytes of one read of the inotify descriptor. The walk
// stays inside them and asks for at most one scan per whole event; the
// events before a torn one are read as they would be alone.

#include "fuzz_input.hpp"
#include "lamp.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

using bmc::fuzz::check;
using bmc::wellnesslamp::scansRequested;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const unsigned char> events(data, size);
    const std::size_t scans = scansRequested(events);
    check(scans <= size / sizeof(inotify_event));

    // Cut at the end of the first event: the scans split between the parts.
    if (size >= sizeof(inotify_event)) {
        inotify_event first{};
        std::memcpy(&first, data, sizeof first);
        const std::size_t cut = sizeof first + first.len;
        if (cut <= size) {
            check(scansRequested(events.first(cut)) + scansRequested(events.subspan(cut)) == scans);
        }
    }
    return 0;
}
