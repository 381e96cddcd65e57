#pragma once

// The two sides of bmcgpio; gpio.cpp picks one per call.

#include "bmcgpio/gpio.hpp"

namespace bmc::gpio::detail {

std::unique_ptr<Line> gpiodOpenLine(unsigned chip, unsigned offset);
std::unique_ptr<Line> gpiodFindLine(std::string_view name);
int gpiodGetValue(unsigned chip, unsigned offset, bool activeLow, const std::string& consumer);
int gpiodSetValue(unsigned chip, unsigned offset, int value, bool activeLow,
                  const std::string& consumer, HoldCallback hold, void* data);

std::unique_ptr<Line> simOpenLine(unsigned chip, unsigned offset);
std::unique_ptr<Line> simFindLine(std::string_view name);

// The context-less calls on top of Line, as libgpiod does them.
int lineGetValue(std::unique_ptr<Line> line, bool activeLow, const std::string& consumer);
int lineSetValue(std::unique_ptr<Line> line, int value, bool activeLow, const std::string& consumer,
                 HoldCallback hold, void* data);

} // namespace bmc::gpio::detail
