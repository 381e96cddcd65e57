// Fuzz target: what nicbayprobe reads of outside input: a slot interface of
// the configuration (SLNumber missing, a number, or a value of another
// type, as the input picks) and the changed properties of a BitMask signal
// (BitMask missing, a uint16 or another type). A slot gets a sensor only
// for SLNumber 1 to 12, as index SLNumber - 1; a mask is taken only when it
// is a uint16, and then as it is.

#include "fuzz_input.hpp"
#include "nicbayprobe.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

using fuzz::check;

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

    discrete::PropertyMap slot;
    std::optional<uint64_t> number;
    switch (in.below(4)) {
        case 0:
            break;
        case 1:
            number = in.value<uint64_t>();
            slot["SLNumber"] = sdbus::Variant(*number);
            break;
        case 2:
            number = in.below(16);
            slot["SLNumber"] = sdbus::Variant(*number);
            break;
        default:
            slot["SLNumber"] = sdbus::Variant(busText(in, 8));
            break;
    }
    std::ostringstream out;
    const auto choice = nicbayprobe::parseSlotNumber(slot, out);
    if (number && *number >= 1 && *number <= 12) {
        check(choice.slotIndex == *number - 1 && choice.problem.empty());
    } else {
        check(!choice.slotIndex);
        // Refused either for a reason or with the invalid-slot line.
        check(!choice.problem.empty() || out.str().find("Invalid Slimline") != std::string::npos);
    }

    discrete::PropertyMap changed;
    std::optional<uint16_t> mask;
    bool wrongType = false;
    switch (in.below(4)) {
        case 0:
            break;
        case 1:
            mask = in.value<uint16_t>();
            changed["BitMask"] = sdbus::Variant(*mask);
            break;
        case 2:
            changed["BitMask"] = sdbus::Variant(in.value<uint32_t>());
            wrongType = true;
            break;
        default:
            changed["BitMask"] = sdbus::Variant(busText(in, 8));
            wrongType = true;
            break;
    }
    if (in.value<bool>()) {
        changed["Other"] = sdbus::Variant(in.value<uint16_t>());
    }
    const auto update = nicbayprobe::bitMaskOf(changed);
    check(update.mask == mask);
    check(update.problem.empty() == !wrongType);
    return 0;
}
