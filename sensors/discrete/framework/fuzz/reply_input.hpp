#pragma once

// A GetAll reply or signal body taken from a fuzz input: each key left out
// or given one of the values the target offers for it, as the input picks.

#include "discrete/property_reader.hpp"
#include "fuzz_input.hpp"

#include <cstddef>
#include <string>

namespace bmc::fuzz {

// Sets `key` of `reply` as the next byte of the input picks among the
// choices 0 to N: 0 leaves the key out, choice i gives it the value that
// the i-th of the N `makers` returns. Only the chosen maker runs (and reads
// the input). Returns the choice.
template <typename... Makers>
std::size_t pickProperty(Input& in, discrete::PropertyMap& reply, const std::string& key,
                         Makers&&... makers)
{
    const std::size_t choice = in.below(sizeof...(Makers) + 1);
    const auto put = [&](auto& make) {
        reply[key] = sdbus::Variant(make());
        return true;
    };
    std::size_t at = 0;
    (void)((++at == choice && put(makers)) || ...);
    return choice;
}

} // namespace bmc::fuzz
