#pragma once

// A configuration value taken from a fuzz input: the first byte picks its
// D-Bus type, the next bytes give its content (every bit pattern of a
// number, NaN and the infinities included).

#include "fuzz_input.hpp"
#include "threshold/config_value.hpp"

#include <string>
#include <vector>

namespace bmc::fuzz {

inline bmc::threshold::ConfigValue configValue(fuzz::Input& in)
{
    using bmc::threshold::ConfigValue;

    switch (in.below(11)) {
        case 0: {
            std::vector<std::string> list(in.below(4));
            for (auto& s : list) {
                s = in.text(16);
            }
            return list;
        }
        case 1:
            return in.text();
        case 2:
            return in.value<int64_t>();
        case 3:
            return in.value<uint64_t>();
        case 4:
            return in.value<double>();
        case 5:
            return in.value<int32_t>();
        case 6:
            return in.value<uint32_t>();
        case 7:
            return in.value<int16_t>();
        case 8:
            return in.value<uint16_t>();
        case 9:
            return in.value<uint8_t>();
        default:
            return in.value<bool>();
    }
}

} // namespace bmc::fuzz
