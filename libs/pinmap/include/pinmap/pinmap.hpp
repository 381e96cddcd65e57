#pragma once

// libpinmap: board signals by name, for C++ programs. The C calls are
// declared in pinmap/pinmap.h (included here); this adds the C++ only ones.
//
// A name is resolved through the pin map (pinmap/pin_map.hpp) to a GPIO line
// or a CPLD register bit, byte or group, then read or written through the
// GPIO backend (libgpiod on a board, the simulated controller under the path
// root) or the CPLD register library. Results are plain integers; most
// failures also print a fixed message on standard output.
//
// Pin events: a callback registered for a pin runs on a thread of its own
// for every edge of the pin's GPIO line that its event type admits, or, for
// a CPLD pin, whenever the CPLD's interrupt status shows a power or button
// interrupt.

#include "pinmap/pin_map.hpp"
#include "pinmap/pinmap.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

namespace gpiod {
class line;
}

extern "C" {

// Fills `line` with the libgpiod line of a gpio pin: 1 when filled, 0 when
// the name is unknown, not a gpio pin, out of range or its chip cannot be
// opened (always 0 on the simulated board, which has no kernel chips).
PINMAP_EXPORT int getGPIOline(std::string& pinName, gpiod::line& line);

} // extern "C"

// Requests `line` with the calling thread's name as its label, trying three
// times 10 ms apart; libgpiod's result of the last attempt (0 success).
PINMAP_EXPORT int gpio_ctx_helper(gpio_ctx* line, int requestType, int flags, int defaultValue);

PINMAP_EXPORT int BMC_RegsiterGPIO_ISRCallback(unsigned int pin, uint8_t requestType,
                                               PinEventCallback callback, unsigned int edge,
                                               unsigned int spare);
PINMAP_EXPORT int BMC_RegsiterCPLD_ISRCallback(uint8_t requestType, PinEventCallback callback,
                                               unsigned int edge, unsigned int spare);

namespace bmc::pinmap {

// What an entry's control type and access type make it.
enum class PinKind : uint8_t
{
    gpio,
    cpldBit,
    cpldByte,
    cpldGroup,
    other, // stored, but not read or written by name
};

// A pin that is read again and again (a sensor's poll): each read() gives
// what BMC_ReadPin(name) gives, with the same messages, but the name is
// looked up only once the map has loaded, at the first read; until the map
// can be loaded, each read tries again, as BMC_ReadPin does. One object is
// for one thread at a time.
class PINMAP_EXPORT Pin
{
public:
    explicit Pin(std::string name) : name_(std::move(name)) {}

    int read();
    const std::string& name() const { return name_; }

private:
    std::string name_;
    // How the pin is read: its entry's kind and number, found once the map
    // has loaded (the entries do not change after that).
    PinKind kind_ = PinKind::other;
    int32_t number_ = 0;
    bool resolved_ = false;
};

} // namespace bmc::pinmap
