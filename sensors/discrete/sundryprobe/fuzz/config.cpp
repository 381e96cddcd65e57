// Fuzz target: one sensor index's configuration as sundryprobe reads it
// from its GetAll reply. For each key the input picks absent, the type the
// key has, or another type, and the value. A key of another type always
// refuses the index; an index that is not refused has every key its kind
// needs, a bus of at most 255 and an 8-bit address made from a 7-bit one.

#include "fuzz_input.hpp"
#include "sundryprobe.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

using fuzz::check;

namespace {

// A D-Bus string holds valid UTF-8 without NUL: the text as printable ASCII.
std::string busText(fuzz::Input& in, std::size_t maxLength)
{
    std::string text = in.text(maxLength);
    for (auto& ch : text) {
        ch = static_cast<char>(' ' + static_cast<unsigned char>(ch) % 95);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    static const char* const textKeys[] = {"Name",     "gpioPin",  "gpioPin1", "cpldPin",
                                           "cpldPin1", "cpldPin2", "cpldPin3"};
    static const char* const numberKeys[] = {"Bus", "Address", "gpioCtrlData0", "gpioCtrlData1"};
    const auto& kinds = sundryprobe::sensorKinds();

    discrete::PropertyMap reply;
    bool wrongType = false;
    for (const char* key : textKeys) {
        switch (in.below(4)) {
            case 0:
                break;
            case 1:
                if (std::string(key) == "Name" && in.byte() % 2 == 0) {
                    reply[key] = sdbus::Variant(std::string(kinds[in.below(kinds.size())].name));
                } else {
                    reply[key] = sdbus::Variant(busText(in, 16));
                }
                break;
            case 2:
                reply[key] = sdbus::Variant(in.value<uint64_t>());
                wrongType = true;
                break;
            default:
                reply[key] = sdbus::Variant(in.value<int32_t>());
                wrongType = true;
                break;
        }
    }
    for (const char* key : numberKeys) {
        switch (in.below(4)) {
            case 0:
                break;
            case 1:
                reply[key] = sdbus::Variant(in.value<uint64_t>());
                break;
            case 2:
                reply[key] = sdbus::Variant(static_cast<uint64_t>(in.byte()));
                break;
            default:
                reply[key] = sdbus::Variant(busText(in, 8));
                wrongType = true;
                break;
        }
    }

    std::ostringstream out;
    const auto parsed = sundryprobe::parseIndexConfig(reply, out);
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
