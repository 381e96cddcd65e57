// Fuzz target: what procstateprobe reads of outside input: the pin
// interface of one CPU (each of its three keys missing, a name, or a value
// of another type, as the input picks) and the text of the throttle
// threshold override file (the rest of the input). A CPU whose keys are not
// all names has no pins and a reason; otherwise each pin is the name given.

#include "procstateprobe.hpp"
#include "reply_input.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

using bmc::fuzz::check;

namespace {

// A pin name of letters, digits and "_" made from the input.
std::string pinName(bmc::fuzz::Input& in)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    std::string name = in.text(24);
    for (char& c : name) {
        c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    }
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    bmc::discrete::PropertyMap reply;
    std::optional<std::string> given[3];
    bool wrongType = false;
    const char* const keys[] = {"CPUPresence", "CPUMismatch", "CPUThermalTrip"};
    for (int k = 0; k < 3; ++k) {
        const auto choice = bmc::fuzz::pickProperty(
            in, reply, keys[k], [&] { return *(given[k] = pinName(in)); },
            [&] { return in.value<uint64_t>(); }, [&] { return in.value<bool>(); });
        // Choices 2 and 3 are of another type.
        wrongType = wrongType || choice >= 2;
    }
    std::string error;
    const auto pins = bmc::procstateprobe::pinsOf(reply, error);
    check(pins.has_value() == !wrongType);
    if (pins) {
        check(pins->presence == given[0] && pins->mismatch == given[1] &&
              pins->thermalTrip == given[2]);
    } else {
        check(!error.empty());
    }

    const std::string text = in.rest();
    const auto threshold = bmc::procstateprobe::parseThreshold(text);
    if (threshold && std::isfinite(*threshold)) {
        // A finite number read back from its own text is the same number.
        char again[64];
        std::snprintf(again, sizeof again, "%.9g", static_cast<double>(*threshold));
        const auto back = bmc::procstateprobe::parseThreshold(again);
        check(back && *back == *threshold);
    }
    return 0;
}
