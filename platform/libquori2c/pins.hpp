#pragma once

// Named pins, through the pin access library of the process (or loaded on
// first use when the program does not link it).

namespace bmc::quori2c {

// Drives the pin to the level; false when it cannot.
bool writePin(const char* name, int level);

// The pin's value (0 or 1, a byte for a byte pin), or -1 when it cannot be
// read.
int readPin(const char* name);

} // namespace bmc::quori2c
