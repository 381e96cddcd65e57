// Fuzz target: what liftcardprobe reads of outside input: a riser
// interface of the configuration (cpldGroup missing, a text of any length,
// or a value of another type, as the input picks). A group is taken only as
// the text given, 1 to 64 characters long; everything else is refused with
// a reason.

#include "fuzz_input.hpp"
#include "liftcardprobe.hpp"

#include <cstddef>
#include <cstdint>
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
    discrete::PropertyMap riser;
    std::optional<std::string> given;
    switch (in.below(4)) {
        case 0:
            break;
        case 1:
        case 2:
            given = busText(in, 100);
            riser["cpldGroup"] = sdbus::Variant(*given);
            break;
        default:
            riser["cpldGroup"] = sdbus::Variant(in.value<uint64_t>());
            break;
    }
    if (in.value<bool>()) {
        riser["Name"] = sdbus::Variant(busText(in, 16));
    }
    const auto choice = liftcardprobe::groupOf(riser);
    const bool usable = given && !given->empty() && given->size() <= 64;
    check(choice.cpldGroup.has_value() == usable);
    check(choice.problem.empty() == usable);
    if (usable) {
        check(*choice.cpldGroup == *given);
    }

    const int value = in.value<int32_t>();
    const int state = liftcardprobe::stateOf(value);
    check(state == (value < 0 ? 0 : value == 0 ? 4 : 1));
    return 0;
}
