#pragma once

// A GetAll reply or signal body taken from a fuzz input: each key left out
// or given one of the values the target offers for it, as the input picks,
// and texts the bus can carry.

#include "discrete/property_reader.hpp"
#include "fuzz_input.hpp"

#include <cstddef>
#include <string>

namespace fuzz {

// A text the bus can carry (D-Bus strings are UTF-8): printable ASCII bytes
// of the input as they are, the others made printable.
inline std::string busText(Input& in, std::size_t maxLength)
{
    std::string text = in.text(maxLength);
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            c = static_cast<char>(0x20 + byte % 95);
        }
    }
    return text;
}

// A text the bus can carry: every byte of the input folded onto printable
// ASCII.
inline std::string foldedBusText(Input& in, std::size_t maxLength)
{
    std::string text = in.text(maxLength);
    for (auto& ch : text) {
        ch = static_cast<char>(' ' + static_cast<unsigned char>(ch) % 95);
    }
    return text;
}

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

} // namespace fuzz
