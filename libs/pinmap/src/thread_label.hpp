#pragma once

#include "pinmap/pinmap.hpp"

#include <array>

namespace bmc::pinmap {

// The label of every line request the library makes: the calling thread's
// name, or "unknown" when it cannot be read.
inline std::array<char, 32> threadLabel()
{
    std::array<char, 32> label{};
    gpio_get_thread_name(label.data(), label.size());
    return label;
}

} // namespace bmc::pinmap
