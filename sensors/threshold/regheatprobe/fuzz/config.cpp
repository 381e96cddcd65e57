// Fuzz target: a regulator's configuration sub-interface as GetAll hands it
// to regheatprobe. For each of the six properties the input picks: missing,
// a value of the right type, or one of another type. A record is built only
// when every property is there with its type and within its range, and then
// holds exactly the values given.

#include "fuzz_input.hpp"
#include "regheatprobe.hpp"
#include "threshold/sensor_install.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using bmc::fuzz::busText;
using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    bmc::dbus::PropertyMap reply;
    bool complete = true;
    std::string texts[3];
    const char* const textKeys[] = {"Name", "Model", "VRType"};
    for (int k = 0; k < 3; ++k) {
        switch (in.below(3)) {
            case 0:
                complete = false;
                break;
            case 1:
                texts[k] = busText(in, 24);
                reply[textKeys[k]] = sdbus::Variant(texts[k]);
                break;
            default:
                reply[textKeys[k]] = sdbus::Variant(in.value<uint64_t>());
                complete = false;
                break;
        }
    }
    uint64_t numbers[3] = {};
    const char* const numberKeys[] = {"Bus", "CPU", "Address"};
    const uint64_t limits[][2] = {{0, 255}, {1, 4}, {0, 0x7F}};
    for (int k = 0; k < 3; ++k) {
        switch (in.below(4)) {
            case 0:
                complete = false;
                break;
            case 1:
                // Mostly small numbers, so that records are often whole.
                numbers[k] = in.byte();
                reply[numberKeys[k]] = sdbus::Variant(numbers[k]);
                break;
            case 2:
                numbers[k] = in.value<uint64_t>();
                reply[numberKeys[k]] = sdbus::Variant(numbers[k]);
                break;
            default:
                reply[numberKeys[k]] = sdbus::Variant(busText(in, 4));
                complete = false;
                break;
        }
        complete = complete && numbers[k] >= limits[k][0] && numbers[k] <= limits[k][1];
    }
    complete = complete && bmc::threshold::validPathElement(texts[0]);

    std::string why;
    const auto config = bmc::regheat::regHeatProbeConfigOf(reply, why);
    check(config.has_value() == complete);
    check(config.has_value() == why.empty());
    if (config) {
        check(config->name == texts[0] && config->model == texts[1] && config->vrType == texts[2]);
        check(config->bus == numbers[0] && config->cpu == numbers[1] &&
              config->address == numbers[2]);
    }
    return 0;
}
