#pragma once

// libpinmap: board signals by name.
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

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace gpiod {
class line;
}
namespace bmc::gpio {
class Line;
}

extern "C" {

// Runs while a written GPIO line is held at its new level; the line is
// released when it returns. Called with a null pointer.
typedef void (*PinHoldCallback)(void*);

// Called for a pin event with the pin (the GPIO number, or 1 for a CPLD
// pin) and the edge: 0 rising, 1 falling.
typedef void (*PinEventCallback)(int pin, int edge);

// Values of pins and groups by name.
PINMAP_EXPORT int BMC_ReadPin(const char* pinName);
PINMAP_EXPORT int BMC_ReadPin_Data(const char* pinName, uint8_t* data);
PINMAP_EXPORT int BMC_ReadGroup(const char* groupName);
PINMAP_EXPORT int BMC_WriteToPin(const char* pinName, int value, PinHoldCallback hold);
PINMAP_EXPORT int BMC_WriteToGroup(const char* groupName, int value);

// GPIO lines by global number: line N % 32 of chip N / 32, N below 256.
PINMAP_EXPORT int BMC_ReadGPIO(unsigned int gpio);
PINMAP_EXPORT int BMC_WriteGPIO(unsigned int gpio, int value, PinHoldCallback hold);

// The CPLD numbering applied to a CPLD image in the caller's memory
// (CPLD_BUF_SIZE bytes, the layout of the CPLD register library).
PINMAP_EXPORT int BMC_ReadBitByteFromBuf(const char* pinName, const uint8_t* buffer,
                                         uint8_t* value);
PINMAP_EXPORT int BMC_WriteBitByteToBuf(const char* pinName, int value, uint8_t* buffer);
PINMAP_EXPORT int BMC_ReadGroupFromBuf(const char* groupName, const uint8_t* buffer,
                                       uint16_t* value);
PINMAP_EXPORT int BMC_WriteGroupToBuf(const char* groupName, int value, uint8_t* buffer);

// Straight to the CPLD register library.
PINMAP_EXPORT int BMC_ReadBuf(uint8_t* buffer, size_t size);
PINMAP_EXPORT int BMC_GetOneWirePayloads(int bus, uint8_t* payload, size_t size, size_t* length);

// Fills `line` with the libgpiod line of a gpio pin: 1 when filled, 0 when
// the name is unknown, not a gpio pin, out of range or its chip cannot be
// opened (always 0 on the simulated board, which has no kernel chips).
PINMAP_EXPORT int getGPIOline(std::string& pinName, gpiod::line& line);

// Line contexts: single GPIO lines opened by number or name. A context is
// not requested when it is returned and keeps its chip open until
// gpio_ctx_close. Request types and flags are libgpiod's (1 as-is, 2 input,
// 3 output, 4 falling, 5 rising, 6 both edges).
struct gpio_chip_map
{
    unsigned int first; // first GPIO number of the chip
    unsigned int last;  // last GPIO number of the chip
    const char* name;   // the chip as libgpiod names it: "0" to "7"
    unsigned int index;
};
extern PINMAP_EXPORT const gpio_chip_map chip_map[8];

PINMAP_EXPORT int gpio_get_thread_name(char* buffer, size_t size);
PINMAP_EXPORT int get_chip_ix_offset(unsigned int gpio, int* offset);
PINMAP_EXPORT int gpio_nano_sleep(time_t seconds, long nanoseconds);

PINMAP_EXPORT bmc::gpio::Line* gpio_ctx_init(unsigned int gpio, int requestType, int value);
PINMAP_EXPORT bmc::gpio::Line* gpio_ctx_init_by_name(const char* lineName, int requestType,
                                                     int value);
PINMAP_EXPORT void gpio_ctx_close(bmc::gpio::Line* line);
PINMAP_EXPORT int gpio_ctx_write(bmc::gpio::Line* line, int value);
PINMAP_EXPORT int gpio_ctx_read(bmc::gpio::Line* line);
PINMAP_EXPORT int gpio_ctx_read_asis(bmc::gpio::Line* line);
PINMAP_EXPORT int gpio_ctx_config_pin(bmc::gpio::Line* line, int requestType, int flags,
                                      int defaultValue);
PINMAP_EXPORT int gpio_ctx_get_pin_fd(bmc::gpio::Line* line);
PINMAP_EXPORT int gpio_ctx_read_event(bmc::gpio::Line* line, struct timespec* timestamp);
PINMAP_EXPORT int gpio_ctx_int_read(bmc::gpio::Line* line);
PINMAP_EXPORT int gpio_ctx_is_output(bmc::gpio::Line* line);
PINMAP_EXPORT int gpio_ctx_is_input(bmc::gpio::Line* line);
PINMAP_EXPORT int gpio_ctx_is_open_drian(bmc::gpio::Line* line);
PINMAP_EXPORT int gpio_ctx_is_open_source(bmc::gpio::Line* line);

// Pin events. Registration returns 0 once the watch is running; what goes
// wrong afterwards is printed by the watch, which then ends.
PINMAP_EXPORT int BMC_RegisterPinEvent(const char* pinName, PinEventCallback callback);
PINMAP_EXPORT int GPIO_ISR_registerCallback(uint16_t pin, uint8_t requestType,
                                            PinEventCallback callback, uint32_t edge,
                                            uint32_t spare);
PINMAP_EXPORT int CPLD_ISR_registerCallback(int selector, uint8_t requestType,
                                            PinEventCallback callback, uint32_t edge,
                                            uint32_t spare);

} // extern "C"

// Requests `line` with the calling thread's name as its label, trying three
// times 10 ms apart; libgpiod's result of the last attempt (0 success).
PINMAP_EXPORT int gpio_ctx_helper(bmc::gpio::Line* line, int requestType, int flags,
                                  int defaultValue);

PINMAP_EXPORT int BMC_RegsiterGPIO_ISRCallback(unsigned int pin, uint8_t requestType,
                                               PinEventCallback callback, unsigned int edge,
                                               unsigned int spare);
PINMAP_EXPORT int BMC_RegsiterCPLD_ISRCallback(uint8_t requestType, PinEventCallback callback,
                                               unsigned int edge, unsigned int spare);
