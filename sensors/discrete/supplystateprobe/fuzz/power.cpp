// Fuzz target: what supplystateprobe reads of outside input: the power
// daemon's GetAll reply (PSUCount missing, any uint64, or another type, as
// the input picks) and a status word. A count is 0 to 2 and never more
// than the count given; a refused type throws; each kind's reading follows
// the word's bits.

#include "fuzz_input.hpp"
#include "supplystateprobe.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

using fuzz::check;
using supplystateprobe::Kind;

namespace {

// A text the bus can carry (D-Bus strings are UTF-8): printable ASCII bytes
// of the input as they are, the others made printable.
std::string busText(fuzz::Input& in, std::size_t maxLength)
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    discrete::PropertyMap reply;
    std::optional<uint64_t> count;
    bool wrongType = false;
    switch (in.below(4)) {
        case 0:
            break;
        case 1:
            count = in.value<uint64_t>();
            reply["PSUCount"] = sdbus::Variant(*count);
            break;
        case 2:
            count = in.below(5);
            reply["PSUCount"] = sdbus::Variant(*count);
            break;
        default:
            reply["PSUCount"] = sdbus::Variant(in.value<int32_t>());
            wrongType = true;
            break;
    }
    if (in.value<bool>()) {
        reply["Owner"] = sdbus::Variant(busText(in, 16));
    }
    try {
        const auto got = supplystateprobe::supplyCount(reply);
        check(!wrongType);
        check(got.count >= 0 && got.count <= 2);
        if (count) {
            check(static_cast<uint64_t>(got.count) == std::min<uint64_t>(*count, 2));
            check(got.note.empty() == (*count <= 2));
        } else {
            check(got.count == 2 && got.note.empty());
        }
    } catch (const std::runtime_error&) {
        check(wrongType);
    }

    const auto word = in.value<uint16_t>();
    const bool present = (word & 1) != 0;
    const auto status = supplystateprobe::readingOf(Kind::status, word);
    check(status.value == word && status.enabled == (present ? 1 : 0));
    const auto presence = supplystateprobe::readingOf(Kind::presence, word);
    check(presence.enabled == 1 && presence.value == (present ? 1.0 : 2.0));
    const auto pg = supplystateprobe::readingOf(Kind::pgFail, word);
    check(pg.enabled == status.enabled && pg.value == ((word & 8) != 0 ? 2.0 : 1.0));
    return 0;
}
