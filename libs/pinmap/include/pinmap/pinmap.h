#ifndef PINMAP_PINMAP_H
#define PINMAP_PINMAP_H

/* libpinmap for C and C++ programs: board signals by name.
 *
 * A name is resolved through the pin map (read from
 * /usr/share/libpinmap/configurations/pin-mapping.json under the path root by
 * the first pin operation) to a GPIO line or a CPLD register bit, byte or
 * group, then read or written through the GPIO backend or the CPLD register
 * library. Results are plain integers; most failures also print a fixed
 * message on standard output.
 *
 * Link with `pkg-config --cflags --libs libpinmap`. C++ programs may include
 * <pinmap/pinmap.hpp> instead, which adds the pin map's table and the C++
 * only calls. */

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifndef PINMAP_EXPORT
#define PINMAP_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Runs while a written GPIO line is held at its new level; the line is
 * released when it returns. Called with a null pointer. */
typedef void (*PinHoldCallback)(void*);

/* Called for a pin event with the pin (the GPIO number, or 1 for a CPLD
 * pin) and the edge: 0 rising, 1 falling. */
typedef void (*PinEventCallback)(int pin, int edge);

/* Values of pins and groups by name. */
PINMAP_EXPORT int BMC_ReadPin(const char* pinName);
PINMAP_EXPORT int BMC_ReadPin_Data(const char* pinName, uint8_t* data);
PINMAP_EXPORT int BMC_ReadGroup(const char* groupName);
PINMAP_EXPORT int BMC_WriteToPin(const char* pinName, int value, PinHoldCallback hold);
PINMAP_EXPORT int BMC_WriteToGroup(const char* groupName, int value);

/* GPIO lines by global number: line N % 32 of chip N / 32, N below 256. */
PINMAP_EXPORT int BMC_ReadGPIO(unsigned int gpio);
PINMAP_EXPORT int BMC_WriteGPIO(unsigned int gpio, int value, PinHoldCallback hold);

/* The CPLD numbering applied to a CPLD image in the caller's memory
 * (CPLD_BUF_SIZE bytes, the layout of the CPLD register library). */
PINMAP_EXPORT int BMC_ReadBitByteFromBuf(const char* pinName, const uint8_t* buffer,
                                         uint8_t* value);
PINMAP_EXPORT int BMC_WriteBitByteToBuf(const char* pinName, int value, uint8_t* buffer);
PINMAP_EXPORT int BMC_ReadGroupFromBuf(const char* groupName, const uint8_t* buffer,
                                       uint16_t* value);
PINMAP_EXPORT int BMC_WriteGroupToBuf(const char* groupName, int value, uint8_t* buffer);

/* Straight to the CPLD register library. */
PINMAP_EXPORT int BMC_ReadBuf(uint8_t* buffer, size_t size);
PINMAP_EXPORT int BMC_GetOneWirePayloads(int bus, uint8_t* payload, size_t size, size_t* length);

/* Prints the pin map on standard output, one line per entry; "parsing
 * failed" when it cannot be loaded. */
PINMAP_EXPORT void displayGPIOChannelFile(void);

/* Line contexts: single GPIO lines opened by number or name, behind an
 * opaque handle. A context is not requested when it is returned and keeps
 * its chip open until gpio_ctx_close. Request types and flags are
 * libgpiod's (1 as-is, 2 input, 3 output, 4 falling, 5 rising, 6 both
 * edges). */
typedef struct gpio_ctx gpio_ctx;

struct gpio_chip_map
{
    unsigned int first; /* first GPIO number of the chip */
    unsigned int last;  /* last GPIO number of the chip */
    const char* name;   /* the chip as libgpiod names it: "0" to "7" */
    unsigned int index;
};
extern PINMAP_EXPORT const struct gpio_chip_map chip_map[8];

PINMAP_EXPORT int gpio_get_thread_name(char* buffer, size_t size);
PINMAP_EXPORT int get_chip_ix_offset(unsigned int gpio, int* offset);
PINMAP_EXPORT int gpio_nano_sleep(time_t seconds, long nanoseconds);

PINMAP_EXPORT gpio_ctx* gpio_ctx_init(unsigned int gpio, int requestType, int value);
PINMAP_EXPORT gpio_ctx* gpio_ctx_init_by_name(const char* lineName, int requestType, int value);
PINMAP_EXPORT void gpio_ctx_close(gpio_ctx* line);
PINMAP_EXPORT int gpio_ctx_write(gpio_ctx* line, int value);
PINMAP_EXPORT int gpio_ctx_read(gpio_ctx* line);
PINMAP_EXPORT int gpio_ctx_read_asis(gpio_ctx* line);
PINMAP_EXPORT int gpio_ctx_config_pin(gpio_ctx* line, int requestType, int flags, int defaultValue);
PINMAP_EXPORT int gpio_ctx_get_pin_fd(gpio_ctx* line);
PINMAP_EXPORT int gpio_ctx_read_event(gpio_ctx* line, struct timespec* timestamp);
PINMAP_EXPORT int gpio_ctx_int_read(gpio_ctx* line);
PINMAP_EXPORT int gpio_ctx_is_output(gpio_ctx* line);
PINMAP_EXPORT int gpio_ctx_is_input(gpio_ctx* line);
PINMAP_EXPORT int gpio_ctx_is_open_drian(gpio_ctx* line);
PINMAP_EXPORT int gpio_ctx_is_open_source(gpio_ctx* line);

/* Pin events. Registration returns 0 once the watch is running; what goes
 * wrong afterwards is printed by the watch, which then ends. */
PINMAP_EXPORT int BMC_RegisterPinEvent(const char* pinName, PinEventCallback callback);
PINMAP_EXPORT int GPIO_ISR_registerCallback(uint16_t pin, uint8_t requestType,
                                            PinEventCallback callback, uint32_t edge,
                                            uint32_t spare);
PINMAP_EXPORT int CPLD_ISR_registerCallback(int selector, uint8_t requestType,
                                            PinEventCallback callback, uint32_t edge,
                                            uint32_t spare);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINMAP_PINMAP_H */
