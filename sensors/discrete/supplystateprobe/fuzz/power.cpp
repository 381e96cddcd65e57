// Fuzz target: what supplystateprobe reads of outside input: the power
// daemon's GetAll reply (PSUCount missing, any uint64, or another type, as
// the input picks) and a status word. A count is 0 to 2 and never more
// than the count given; a refused type throws; each kind's reading follows
// the word's bits.

#include "reply_input.hpp"
#include "supplystateprobe.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

using bmc::fuzz::busText;
using bmc::fuzz::check;
using bmc::supplystateprobe::Kind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    bmc::discrete::PropertyMap reply;
    std::optional<uint64_t> count;
    // Choice 3 is of another type.
    const bool wrongType =
        bmc::fuzz::pickProperty(
            in, reply, "PSUCount", [&] { return *(count = in.value<uint64_t>()); },
            [&] { return *(count = in.below(5)); }, [&] { return in.value<int32_t>(); }) == 3;
    if (in.value<bool>()) {
        reply["Owner"] = sdbus::Variant(busText(in, 16));
    }
    try {
        const auto got = bmc::supplystateprobe::supplyCount(reply);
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
    const auto status = bmc::supplystateprobe::readingOf(Kind::status, word);
    check(status.value == word && status.enabled == (present ? 1 : 0));
    const auto presence = bmc::supplystateprobe::readingOf(Kind::presence, word);
    check(presence.enabled == 1 && presence.value == (present ? 1.0 : 2.0));
    const auto pg = bmc::supplystateprobe::readingOf(Kind::pgFail, word);
    check(pg.enabled == status.enabled && pg.value == ((word & 8) != 0 ? 2.0 : 1.0));
    return 0;
}
