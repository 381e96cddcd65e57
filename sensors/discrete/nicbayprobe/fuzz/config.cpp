// Fuzz target: what nicbayprobe reads of outside input: a slot interface of
// the configuration (SLNumber missing, a number, or a value of another
// type, as the input picks) and the changed properties of a BitMask signal
// (BitMask missing, a uint16 or another type). A slot gets a sensor only
// for SLNumber 1 to 12, as index SLNumber - 1; a mask is taken only when it
// is a uint16, and then as it is.

#include "nicbayprobe.hpp"
#include "reply_input.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

using bmc::fuzz::busText;
using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);

    bmc::discrete::PropertyMap slot;
    std::optional<uint64_t> number;
    bmc::fuzz::pickProperty(
        in, slot, "SLNumber", [&] { return *(number = in.value<uint64_t>()); },
        [&] { return *(number = in.below(16)); }, [&] { return busText(in, 8); });
    std::string out;
    const auto choice = bmc::nicbayprobe::parseSlotNumber(slot, out);
    if (number && *number >= 1 && *number <= 12) {
        check(choice.slotIndex == *number - 1 && choice.problem.empty());
    } else {
        check(!choice.slotIndex);
        // Refused either for a reason or with the invalid-slot line.
        check(!choice.problem.empty() || out.find("Invalid Slimline") != std::string::npos);
    }

    bmc::discrete::PropertyMap changed;
    std::optional<uint16_t> mask;
    // Choices 2 and 3 are of another type.
    const bool wrongType =
        bmc::fuzz::pickProperty(
            in, changed, "BitMask", [&] { return *(mask = in.value<uint16_t>()); },
            [&] { return in.value<uint32_t>(); }, [&] { return busText(in, 8); }) >= 2;
    if (in.value<bool>()) {
        changed["Other"] = sdbus::Variant(in.value<uint16_t>());
    }
    const auto update = bmc::nicbayprobe::bitMaskOf(changed);
    check(update.mask == mask);
    check(update.problem.empty() == !wrongType);
    return 0;
}
