// Fuzz target: a regulator's configuration sub-interface as GetAll hands it
// to regvoltprobe. For each of the four properties the input picks: missing,
// a value of the right type, or one of another type. A record is built only
// for a whole reply whose Type is 3 or 5 with a record of that type, and
// then it reads inside segment 2's regulator records.

#include "fuzz_input.hpp"
#include "regvoltprobe.hpp"
#include "threshold/sensor_install.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using bmc::fuzz::busText;
using bmc::fuzz::check;
namespace rv = bmc::regvolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    bmc::dbus::PropertyMap reply;
    bool complete = true;
    std::string name;
    switch (in.below(3)) {
        case 0:
            complete = false;
            break;
        case 1:
            name = busText(in, 24);
            reply["Name"] = sdbus::Variant(name);
            break;
        default:
            reply["Name"] = sdbus::Variant(in.value<bool>());
            complete = false;
            break;
    }
    uint64_t numbers[3] = {};
    const char* const keys[] = {"Type", "shmIndex", "CPU"};
    for (int k = 0; k < 3; ++k) {
        switch (in.below(4)) {
            case 0:
                complete = false;
                break;
            case 1:
                numbers[k] = in.byte() % 16; // mostly near the valid values
                reply[keys[k]] = sdbus::Variant(numbers[k]);
                break;
            case 2:
                numbers[k] = in.value<uint64_t>();
                reply[keys[k]] = sdbus::Variant(numbers[k]);
                break;
            default:
                reply[keys[k]] = sdbus::Variant(static_cast<int64_t>(in.value<int32_t>()));
                complete = false;
                break;
        }
    }
    const uint64_t type = numbers[0];
    const uint64_t index = numbers[1];
    const uint64_t cpu = numbers[2];
    complete = complete && bmc::threshold::validPathElement(name) && cpu >= 1 && cpu <= 4 &&
               ((type == 5 && index < 12) || (type == 3 && index < 8));

    std::string why;
    const auto config = rv::regVoltProbeConfigOf(reply, why);
    check(config.has_value() == complete);
    check(config.has_value() == why.empty());
    if (config) {
        check(config->name == name && config->vrType == type && config->shmIndex == index &&
              config->cpu == cpu);
        const int offset = rv::recordOffset(config->vrType, config->shmIndex);
        check(offset >= 1517 && offset + 4 <= 2077);
    }
    // The printed lines never mention a property that is not there.
    const std::string lines = rv::describeRegVoltProbe(reply);
    check(lines.find("sensorName:") == std::string::npos || reply.count("Name") != 0);
    return 0;
}
