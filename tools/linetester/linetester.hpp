#pragma once

// linetester: the board's named signals from a shell. Reads and writes a
// pin (a GPIO line or a CPLD bit or byte) or a CPLD group through libpinmap,
// reads a pin's data byte, waits for a pin's interrupts and lists the pin
// map and the CPLD pin and group numbers. Everything goes to standard
// output.

#include <optional>
#include <string_view>

namespace bmc::linetester {

// The value of an option that takes a whole decimal number: an optional
// sign and digits only, within int; nothing otherwise.
std::optional<int> parseDecimal(std::string_view text);

// The whole program: its exit status.
int run(int argc, char** argv);

} // namespace bmc::linetester
