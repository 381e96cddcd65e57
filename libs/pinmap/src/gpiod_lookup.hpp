#pragma once

// The look-up of getGPIOline's libgpiod line, in a library of its own
// (libpinmapgpiod) that links libgpiod's C++ binding as any user of it does.
// The pin access library opens it by this call's name when getGPIOline first
// looks for a chip on a real board, so that the processes that never ask for
// a line object (every daemon) map neither it nor the binding.

namespace gpiod {
class line;
}

extern "C" {

// Fills `line` with line `offset` of the kernel's GPIO chip `chip`: 1 when
// filled, 0 when there is no such chip or line. Never throws.
__attribute__((visibility("default"))) int pinmap_gpiod_find_line(unsigned chip, unsigned offset,
                                                                  gpiod::line* line);

} // extern "C"
