// Fuzz target: the configuration objects airmoverprobe reads: a fan's
// Index and Name, the eight window bounds and the platform strings, as
// their GetAll replies give them. Each key is absent, of its own type or of
// another type. A fan that is taken has an index of at most 7 and a name
// that makes a path element; window bounds that are taken are the values
// given; a platform string lands in its slot cut to 127 characters and
// never past the mapping.

#include "fan_type.hpp"
#include "reply_input.hpp"
#include "sensorutil/sensorutil.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using bmc::fuzz::check;

namespace {

// Absent, a uint64, or another type.
void number(bmc::fuzz::Input& in, bmc::discrete::PropertyMap& reply, const char* key)
{
    bmc::fuzz::pickProperty(
        in, reply, key, [&] { return static_cast<uint64_t>(in.byte()) << (in.byte() % 40); },
        [&] { return in.value<uint64_t>(); }, [&] { return in.value<double>(); });
}

// Absent, a string, or another type.
void text(bmc::fuzz::Input& in, bmc::discrete::PropertyMap& reply, const char* key,
          std::size_t maxLength)
{
    bmc::fuzz::pickProperty(
        in, reply, key, [&] { return bmc::fuzz::foldedBusText(in, maxLength); },
        [&] { return static_cast<uint64_t>(in.byte()); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);

    bmc::discrete::PropertyMap fan;
    number(in, fan, "Index");
    text(in, fan, "Name", 24);
    std::vector<std::string> problems;
    if (const auto config = bmc::airmover::parseFanConfig(fan, problems)) {
        // A fan taken with problems: never.
        check(problems.empty());
        // Fan index above 7 taken: never.
        check(config->index <= bmc::airmover::maxFanIndex);
        // Fan index changed: never.
        check(fan.at("Index").get<uint64_t>() == config->index);
        // A fan name that is no path element taken: never.
        check(bmc::airmover::isPathElement(bmc::sensorutil::underscoreSpaces(config->name)));
    } else {
        // A fan refused without a reason: never.
        check(!problems.empty());
    }

    static const char* const bounds[] = {"HPGFanMaxADC", "HPGFanMinADC", "HPSFanMaxADC",
                                         "HPSFanMinADC", "STDFanMaxADC", "STDFanMinADC",
                                         "NOFanMaxADC",  "NOFanMinADC"};
    bmc::discrete::PropertyMap windows;
    for (const char* key : bounds) {
        number(in, windows, key);
    }
    if (const auto limits = bmc::airmover::parseFanTypeLimits(windows, problems)) {
        // Windows taken with problems: never.
        check(problems.empty());
        const auto given = [&](const char* key) -> uint64_t {
            const auto it = windows.find(key);
            return it == windows.end() ? 0 : it->second.get<uint64_t>();
        };
        // A bound was changed: never.
        check(limits->gold.max == given("HPGFanMaxADC") &&
              limits->standard.min == given("STDFanMinADC") &&
              limits->noFan.max == given("NOFanMaxADC"));
        const uint32_t reading = in.value<uint32_t>();
        const auto found = bmc::airmover::classify(*limits, reading);
        // Presence without a type: never.
        check(found.present == (found.type != bmc::airmover::noType));
        // Two windows for one reading: never.
        check(bmc::airmover::typeWindow(*limits, reading) == found.type);
    } else {
        // Windows refused without a reason: never.
        check(!problems.empty());
    }

    bmc::discrete::PropertyMap platform;
    for (const char* key :
         {"PlatformName", "ThermalTableVersion", "PlatformOwner", "PlatformTableDate"}) {
        text(in, platform, key, 255);
    }
    const auto strings = bmc::airmover::parsePlatformStrings(platform, problems);
    // A mapping that may end anywhere in the slots.
    const std::size_t mapped = bmc::airmover::platformNameOffset + in.below(4 * 128 + 1);
    std::vector<char> segment(mapped + 1, '\x7f');
    bmc::airmover::writePlatformStrings(segment.data(), mapped, strings);
    // A platform string written past the mapping: never.
    check(segment[mapped] == '\x7f');
    if (strings.name && bmc::airmover::platformNameOffset + 128 <= mapped) {
        const char* slot = segment.data() + bmc::airmover::platformNameOffset;
        // The platform name was not cut to 127 characters: never.
        check(std::strlen(slot) == std::min<std::size_t>(strings.name->size(), 127));
    }
    return 0;
}
