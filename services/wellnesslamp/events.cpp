// The inotify events of the watched directory.

#include "lamp.hpp"

#include <cstring>

namespace bmc::wellnesslamp {

std::size_t scansRequested(std::span<const unsigned char> events)
{
    constexpr std::size_t header = sizeof(inotify_event);
    std::size_t scans = 0;
    std::size_t offset = 0;
    while (events.size() - offset >= header) {
        inotify_event event{};
        std::memcpy(&event, events.data() + offset, header);
        const std::size_t nameStart = offset + header;
        const std::size_t next = nameStart + event.len;
        if (next > events.size()) {
            break;
        }
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            // The kernel dropped changes: any of them may have been to the log.
            ++scans;
        } else if (event.len != 0) {
            const char* name = reinterpret_cast<const char*>(events.data() + nameStart);
            if (std::string_view(name, ::strnlen(name, event.len)) == triggerFile) {
                ++scans;
            }
        }
        offset = next;
    }
    return scans;
}

} // namespace bmc::wellnesslamp
