/*
 * Turns a kernel chip number and line offset into a filled libgpiod line object, reporting
 * exceptions as 0.
 */
#include "gpiod_lookup.hpp"

#include <gpiod.hpp>
#include <string>

extern "C" int pinmap_gpiod_find_line(unsigned chip, unsigned offset, gpiod::line* line)
{
    try {
        // The chip number is passed as text, and OPEN_LOOKUP lets libgpiod work out what kind of
        // identifier it is.
        const gpiod::chip found(std::to_string(chip), gpiod::chip::OPEN_LOOKUP);
        *line = found.get_line(offset);
        return 1;
    } catch (const std::exception&) {
        return 0; // no such chip or line
    }
}
