#pragma once

// The board's ADC: one text file per channel, holding the raw reading as a
// decimal number, as the kernel's IIO driver publishes it.

#include <cstdint>
#include <optional>
#include <string>

namespace bmc::discrete {

// "/sys/bus/iio/devices/iio:device0/in_voltage<channel>_raw" (a path on
// the controller; readAdcRaw applies the path root).
std::string adcPath(unsigned channel);

// The raw reading of `channel`. A file that is missing, cannot be read or
// does not start with a number (after blanks and a sign) is a failed read:
// "error reading sysFSEntry" on standard output, and nothing. The range of
// a valid reading is the caller's to check.
std::optional<int32_t> readAdcRaw(unsigned channel);

} // namespace bmc::discrete
