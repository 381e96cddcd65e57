#pragma once

// The board's side of the simulated GPIO controller: what the rest of the
// board does to the lines. Used by tests and by tools standing in for the
// hardware; the programs of the controller use bmcgpio/gpio.hpp only. These
// calls work on the simulated controller whatever simulated() says.
//
// State lives under $BMC_SYSROOT/run/bmcsim/gpio (layout in platform/README.md),
// shared with `bmcsim gpio` and every process using the simulated side.
// Errors: -1 with errno set (ENODEV no such chip, EINVAL no such line).

#include <string>
#include <string_view>

#define BMCGPIO_API __attribute__((visibility("default")))

namespace bmc::gpio::sim {

inline constexpr unsigned chipCount = 8;

// Sets the level on the line, as a signal from the board would (0 or 1;
// non-zero counts as 1). When the level changes and the line is requested
// for that edge, its holder gets the edge event.
BMCGPIO_API int drive(unsigned chip, unsigned offset, int level);

// The level on the line (0 or 1), whoever drives it.
BMCGPIO_API int level(unsigned chip, unsigned offset);

// Names the line (at most 63 characters), as the board's line names do.
BMCGPIO_API int setName(unsigned chip, unsigned offset, std::string_view name);

} // namespace bmc::gpio::sim
