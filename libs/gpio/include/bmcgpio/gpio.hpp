#pragma once

// bmcgpio: the board's GPIO lines behind one narrow interface (the line
// itself: bmcgpio/line.hpp).
//
// Two sides serve it. On a real board it is libgpiod 1.6 on the kernel's
// GPIO character devices, opened by name when a line is first needed. On
// the simulated board (bmc::simulated(): $BMC_SYSROOT set) it is the
// simulated GPIO controller under the path root, the stand-in library
// libbmcgpiosim, opened by name the same way: chips 0 to 7 of 32 lines
// each, with their levels, directions, requests and edge events shared by
// every process (see bmcgpio/sim.hpp for the board's side of it). A
// controller's image carries libbmcgpio alone. simulated() tells which side
// is in use; it follows $BMC_SYSROOT at each call.
//
// Errors: calls returning int give -1 with errno set (ENOSYS when the
// side's library cannot be opened, the reason on standard error once);
// calls returning a pointer give null with errno set. Nothing here throws.

#include "bmcgpio/line.hpp"

namespace bmc::gpio {

// True when the simulated board's GPIO controller is in use.
BMCGPIO_API bool simulated();

// Line `offset` of chip `chip`, not requested. ENODEV when there is no such
// chip, EINVAL when the chip has no such line.
BMCGPIO_API std::unique_ptr<Line> openLine(unsigned chip, unsigned offset);

// The first line (in chip and offset order) whose name is `name`; ENOENT
// when there is none.
BMCGPIO_API std::unique_ptr<Line> findLine(std::string_view name);

// libgpiod's context-less reads and writes: request, access and release in
// one call. getValue requests the line as input and gives 0 or 1.
// setValue requests it as output at `value` (non-zero counts as 1), calls
// `hold(data)` while the line is held (when `hold` is not null), then
// releases it; the line keeps its level. Both fail with EBUSY while the line
// is held by someone else.
BMCGPIO_API int getValue(unsigned chip, unsigned offset, bool activeLow,
                         const std::string& consumer);
BMCGPIO_API int setValue(unsigned chip, unsigned offset, int value, bool activeLow,
                         const std::string& consumer, HoldCallback hold, void* data);

} // namespace bmc::gpio
