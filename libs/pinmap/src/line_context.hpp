#pragma once

// The opaque handle of the line contexts, for the library and its tests.

#include "bmcgpio/gpio.hpp"

#include <memory>

// One line with its chip, open until gpio_ctx_close.
struct gpio_ctx
{
    std::unique_ptr<bmc::gpio::Line> line;
};
