// Fuzz target: one sensor index's configuration as sundryprobe reads it
// from its GetAll reply. For each key the input picks absent, the type the
// key has, or another type, and the value. A key of another type always
// refuses the index; an index that is not refused has every key its kind
// needs, a bus of at most 255 and an 8-bit address made from a 7-bit one.

#include "reply_input.hpp"
#include "sundryprobe.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

using bmc::fuzz::check;
using bmc::fuzz::foldedBusText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    static const char* const textKeys[] = {"Name",     "gpioPin",  "gpioPin1", "cpldPin",
                                           "cpldPin1", "cpldPin2", "cpldPin3"};
    static const char* const numberKeys[] = {"Bus", "Address", "gpioCtrlData0", "gpioCtrlData1"};
    const auto& kinds = bmc::sundryprobe::sensorKinds();

    bmc::discrete::PropertyMap reply;
    bool wrongType = false;
    for (const char* key : textKeys) {
        // A Name is half the time one of the kinds' names.
        const auto text = [&] {
            if (std::string(key) == "Name" && in.byte() % 2 == 0) {
                return std::string(kinds[in.below(kinds.size())].name);
            }
            return foldedBusText(in, 16);
        };
        const auto choice = bmc::fuzz::pickProperty(
            in, reply, key, text, [&] { return in.value<uint64_t>(); },
            [&] { return in.value<int32_t>(); });
        // Choices 2 and 3 are of another type.
        wrongType = wrongType || choice >= 2;
    }
    for (const char* key : numberKeys) {
        const auto choice = bmc::fuzz::pickProperty(
            in, reply, key, [&] { return in.value<uint64_t>(); },
            [&] { return static_cast<uint64_t>(in.byte()); }, [&] { return foldedBusText(in, 8); });
        // Choice 3 is of another type.
        wrongType = wrongType || choice == 3;
    }

    std::string out;
    const auto parsed = bmc::sundryprobe::parseIndexConfig(reply, out);
    if (wrongType) {
        check(!parsed.problems.empty());
    }
    if (parsed.kind != nullptr) {
        check(parsed.config.name == parsed.kind->name);
    }
    if (parsed.problems.empty()) {
        check(reply.count("Name") == 1);
        check(parsed.config.bus <= 255);
        check(parsed.config.address <= 0xFE && parsed.config.address % 2 == 0);
        if (parsed.kind != nullptr) {
            for (const char* key : parsed.kind->keys) {
                check(reply.count(key) == 1);
            }
        }
    }
    return 0;
}
