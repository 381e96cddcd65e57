#pragma once

// libbmcgpiosim: the simulated board's GPIO controller, chips 0 to 7 of 32
// lines each, kept under $BMC_SYSROOT/run/bmcsim/gpio (layout in
// platform/README.md) and shared with `bmcsim gpio` and every process that
// uses it. These calls work on the simulated controller whatever the path
// root says.
//
// The controller's side is what the GPIO access library (bmcgpio/gpio.hpp)
// opens by name on the simulated board; its lines are bmcgpio/line.hpp's.
// The board's side is what the rest of the board does to the lines, for
// tests and the tools standing in for the hardware.
//
// Errors: -1 (or null) with errno set (ENODEV no such chip, EINVAL no such
// line).

#include "bmcgpio/line.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#define BMCGPIOSIM_API __attribute__((visibility("default")))

// The controller's side, with C names so that it can be opened by name.
extern "C" {

// Line `offset` of chip `chip`, not requested, owned by the caller.
BMCGPIOSIM_API bmc::gpio::Line* bmcgpio_sim_open_line(unsigned chip, unsigned offset);

// The first line (in chip and offset order) named `name` (`length` bytes);
// ENOENT when there is none.
BMCGPIOSIM_API bmc::gpio::Line* bmcgpio_sim_find_line(const char* name, std::size_t length);

// libgpiod's context-less read and write (bmc::gpio::getValue, setValue).
BMCGPIOSIM_API int bmcgpio_sim_get_value(unsigned chip, unsigned offset, bool activeLow,
                                         const char* consumer);
BMCGPIOSIM_API int bmcgpio_sim_set_value(unsigned chip, unsigned offset, int value, bool activeLow,
                                         const char* consumer, bmc::gpio::HoldCallback hold,
                                         void* data);

} // extern "C"

namespace bmc::gpio::sim {

inline constexpr unsigned chipCount = 8;

// The controller's side for C++ callers.
inline std::unique_ptr<Line> openLine(unsigned chip, unsigned offset)
{
    return std::unique_ptr<Line>(bmcgpio_sim_open_line(chip, offset));
}
inline std::unique_ptr<Line> findLine(std::string_view name)
{
    return std::unique_ptr<Line>(bmcgpio_sim_find_line(name.data(), name.size()));
}

// The board's side.

// Sets the level on the line, as a signal from the board would (0 or 1;
// non-zero counts as 1). When the level changes and the line is requested
// for that edge, its holder gets the edge event.
BMCGPIOSIM_API int drive(unsigned chip, unsigned offset, int level);

// The level on the line (0 or 1), whoever drives it.
BMCGPIOSIM_API int level(unsigned chip, unsigned offset);

// Names the line (at most 63 characters), as the board's line names do.
BMCGPIOSIM_API int setName(unsigned chip, unsigned offset, std::string_view name);

} // namespace bmc::gpio::sim
