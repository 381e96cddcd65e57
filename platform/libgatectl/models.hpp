#pragma once

// Devices behind some of the CPLD's pins: reads and writes of those pins go
// to the device's model instead of the pin store. Internal to the stand-in.

#include <cstdint>

namespace gatectl {

struct Model
{
    int first; // the pins it serves, first to last
    int last;
    // 0 or a negative CPLD result.
    int (*read)(int pin, uint8_t& value);
    int (*write)(int pin, uint8_t value);
};

// The model serving `pin`, or null.
const Model* modelFor(int pin);

// The primary CPLD's signature registers (primary.cpp).
extern const Model primaryModel;

// The SPI bridge to the secondary CPLD and that CPLD (pem.cpp).
extern const Model pemModel;

} // namespace gatectl
