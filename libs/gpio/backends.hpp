#pragma once

// The real board's side of bmcgpio (libgpiod); gpio.cpp picks a side per call.

#include "bmcgpio/gpio.hpp"

namespace bmc::gpio::detail {

std::unique_ptr<Line> gpiodOpenLine(unsigned chip, unsigned offset);
std::unique_ptr<Line> gpiodFindLine(std::string_view name);
int gpiodGetValue(unsigned chip, unsigned offset, bool activeLow, const std::string& consumer);
int gpiodSetValue(unsigned chip, unsigned offset, int value, bool activeLow,
                  const std::string& consumer, HoldCallback hold, void* data);

} // namespace bmc::gpio::detail
