/*
 * Turns ADC readings into fan types and configuration properties into checked values, keeping no
 * state between calls. A reading goes through classify against the windows parseFanTypeLimits
 * filled, and majorityType picks one type from the counts per type. The parsers overwrite the
 * caller's problems list, and the two that return an optional give nothing when a property is bad.
 * writePlatformStrings copies parsed text into a buffer the caller owns.
 */
#include "fan_type.hpp"

#include "sensorutil/sensorutil.hpp"

#include <cstring>
#include <limits>

namespace bmc::airmover {

// The first window that holds the reading wins, so where windows overlap standard goes before
// silver and silver before gold. The noFan window is not consulted: a reading outside the three
// gets noType.
Classification classify(const FanTypeLimits& limits, uint32_t reading)
{
    if (limits.standard.holds(reading)) {
        return {standard, "_Standard", true};
    }
    if (limits.silver.holds(reading)) {
        return {silver, "_Silver", true};
    }
    if (limits.gold.holds(reading)) {
        return {gold, "_Gold", true};
    }
    return {noType, "_NOFan", false};
}

uint8_t typeWindow(const FanTypeLimits& limits, uint32_t reading)
{
    return classify(limits, reading).type;
}

// Ties are settled by the order of the comparisons: standard wins over silver, but gold wins over
// either. Counts 3, 3, 2 give standard, 2, 0, 2 give gold, and so do three zeros.
uint8_t majorityType(unsigned standardCount, unsigned silverCount, unsigned goldCount)
{
    if (standardCount > goldCount) {
        return silverCount > standardCount ? silver : standard;
    }
    return silverCount > goldCount ? silver : gold;
}

// Both ends belong to the range: 922 is no fan, 921 is not. The range is fixed and does not follow
// the configured limits, so a reading can be in it and in a type window as well.
bool isNoFanReading(uint32_t reading)
{
    return reading >= 922 && reading <= 1023;
}

// Lowest bit first, the order in which selectFanMux writes its pins: index 6 gives 0, 1, 1. Higher
// bits are dropped, so index 8 would select the same position as 0.
std::array<int, 3> muxLevels(unsigned index)
{
    return {static_cast<int>(index & 1U), static_cast<int>((index >> 1) & 1U),
            static_cast<int>((index >> 2) & 1U)};
}

namespace {

// A bound: absent is 0; not a uint64, or above 32 bits, is a problem.
std::optional<uint32_t> bound(discrete::PropertyReader& reader, const char* key)
{
    if (!reader.has(key)) {
        return 0;
    }
    const auto value = reader.optional<uint64_t>(key);
    if (!value) {
        return std::nullopt;
    }
    // Checked before the cast, which would wrap: 4294967296 would become 0.
    if (*value > std::numeric_limits<uint32_t>::max()) {
        reader.problem(std::string(key) + " is " + std::to_string(*value) +
                       ", outside 0..4294967295");
        return std::nullopt;
    }
    return static_cast<uint32_t>(*value);
}

} // namespace

std::optional<FanTypeLimits> parseFanTypeLimits(const discrete::PropertyMap& properties,
                                                std::vector<std::string>& problems)
{
    discrete::PropertyReader reader(properties);
    FanTypeLimits limits;
    struct Key
    {
        const char* name;
        uint32_t* into;
    };
    const Key keys[] = {
        {"HPGFanMaxADC", &limits.gold.max},     {"HPGFanMinADC", &limits.gold.min},
        {"HPSFanMaxADC", &limits.silver.max},   {"HPSFanMinADC", &limits.silver.min},
        {"STDFanMaxADC", &limits.standard.max}, {"STDFanMinADC", &limits.standard.min},
        {"NOFanMaxADC", &limits.noFan.max},     {"NOFanMinADC", &limits.noFan.min},
    };
    // The loop goes on after a bad bound so that the others are checked in the same pass; one bad
    // bound still discards the whole set below.
    for (const auto& key : keys) {
        if (auto v = bound(reader, key.name)) {
            *key.into = *v;
        }
    }
    problems = reader.problems();
    if (!reader.ok()) {
        return std::nullopt;
    }
    return limits;
}

// Accepts the characters D-Bus allows in one element of an object path, where an empty element is
// not valid either.
bool isPathElement(const std::string& element)
{
    if (element.empty()) {
        return false;
    }
    for (const char c : element) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::optional<FanConfig> parseFanConfig(const discrete::PropertyMap& properties,
                                        std::vector<std::string>& problems)
{
    discrete::PropertyReader reader(properties);
    FanConfig config;
    const auto index = reader.requiredInRange("Index", 0, maxFanIndex);
    const auto name = reader.required<std::string>("Name");
    // The test is on the name with its spaces replaced, so "Fan 1" passes and "Fan-1" does not.
    // The config keeps the name as configured, spaces included.
    if (name && !isPathElement(bmc::sensorutil::underscoreSpaces(*name))) {
        reader.problem("Name \"" + *name + "\" is not letters, digits, spaces and \"_\"");
    }
    problems = reader.problems();
    if (!reader.ok() || !index || !name) {
        return std::nullopt;
    }
    config.index = static_cast<uint8_t>(*index);
    config.name = *name;
    return config;
}

// The trailing slash stays: "/a/b/c" gives "/a/b/". A path without a slash gives an empty string.
std::string boardPath(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A bad property does not void the others here: the strings that could be read are returned,
// whatever problems lists.
PlatformStrings parsePlatformStrings(const discrete::PropertyMap& properties,
                                     std::vector<std::string>& problems)
{
    discrete::PropertyReader reader(properties);
    PlatformStrings strings;
    strings.name = reader.optional<std::string>("PlatformName");
    strings.tableVersion = reader.optional<std::string>("ThermalTableVersion");
    strings.owner = reader.optional<std::string>("PlatformOwner");
    strings.tableDate = reader.optional<std::string>("PlatformTableDate");
    problems = reader.problems();
    return strings;
}

int writePlatformStrings(void* base, std::size_t size, const PlatformStrings& strings)
{
    if (base == nullptr) {
        return 0;
    }
    struct Slot
    {
        const std::optional<std::string>& text;
        std::size_t offset;
    };
    const Slot slots[] = {
        {strings.name, platformNameOffset},
        {strings.tableVersion, tableVersionOffset},
        {strings.owner, ownerOffset},
        {strings.tableDate, tableDateOffset},
    };
    int written = 0;
    for (const auto& slot : slots) {
        // A slot has to fit in the buffer whole. One that does not is skipped and the later ones
        // are still tried, so the count returned can be lower than the number of strings present.
        if (!slot.text || slot.offset + platformSlotSize > size) {
            continue;
        }
        char* at = static_cast<char*>(base) + slot.offset;
        // One byte is kept for the terminator, so longer text is cut to fit. Bytes after the
        // terminator keep their old content, and an empty string still writes its terminator and
        // counts as written.
        const std::size_t n = std::min(slot.text->size(), platformSlotSize - 1);
        std::memcpy(at, slot.text->data(), n);
        at[n] = '\0';
        ++written;
    }
    return written;
}

} // namespace bmc::airmover
