// Fuzz target: what liftcardprobe reads of outside input: a riser
// interface of the configuration (cpldGroup missing, a text of any length,
// or a value of another type, as the input picks). A group is taken only as
// the text given, 1 to 64 characters long; everything else is refused with
// a reason.

#include "liftcardprobe.hpp"
#include "reply_input.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using bmc::fuzz::busText;
using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    bmc::discrete::PropertyMap riser;
    std::optional<std::string> given;
    const auto group = [&] { return *(given = busText(in, 100)); };
    bmc::fuzz::pickProperty(in, riser, "cpldGroup", group, group,
                            [&] { return in.value<uint64_t>(); });
    if (in.value<bool>()) {
        riser["Name"] = sdbus::Variant(busText(in, 16));
    }
    const auto choice = bmc::liftcardprobe::groupOf(riser);
    const bool usable = given && !given->empty() && given->size() <= 64;
    check(choice.cpldGroup.has_value() == usable);
    check(choice.problem.empty() == usable);
    if (usable) {
        check(*choice.cpldGroup == *given);
    }

    const int value = in.value<int32_t>();
    const int state = bmc::liftcardprobe::stateOf(value);
    check(state == (value < 0 ? 0 : value == 0 ? 4 : 1));
    return 0;
}
