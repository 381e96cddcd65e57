#pragma once

// What airmoverprobe makes of its configuration and of the fan type ADC:
// the type windows, the majority rule, the multiplexer's select levels, a
// fan's Index and Name, the platform strings and their slots in the
// thermal segment. Pure functions: the daemon and the fuzz target share
// them.

#include "discrete/property_reader.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bmc::airmover {

inline constexpr const char* busName = "xyz.openbmc_project.AirMoverProbe";
inline constexpr const char* configInterface = "xyz.openbmc_project.Configuration.NuvotonFan";
inline constexpr const char* connectorInterface =
    "xyz.openbmc_project.Configuration.NuvotonFan.Connector";
inline constexpr const char* fanTypeInterface =
    "xyz.openbmc_project.Configuration.FanType.Properties0";
inline constexpr const char* platTypeInterface =
    "xyz.openbmc_project.Configuration.PlatType.Properties0";
inline constexpr const char* platTypePath =
    "/xyz/openbmc_project/inventory/system/board/Baseboard_Thermal/Plat_Type";
inline constexpr const char* sensorRoot = "/xyz/openbmc_project/sensors/fansensors/";

// The longest object path the daemon builds; a longer one is refused.
inline constexpr std::size_t maxPathLength = 255;
// Multiplexer positions: fan indexes 0 to 7.
inline constexpr unsigned maxFanIndex = 7;

// Fan type codes.
enum FanType : uint8_t
{
    noType = 0,
    standard = 1,
    silver = 2,
    gold = 3,
};

// An inclusive window of raw ADC values.
struct Window
{
    uint32_t min = 0;
    uint32_t max = 0;
    bool holds(uint32_t reading) const { return reading >= min && reading <= max; }
};

struct FanTypeLimits
{
    Window standard;
    Window silver;
    Window gold;
    Window noFan;
};

// A reading at creation: its type (noType outside the three type windows),
// the sensor name's suffix, and whether a fan is fitted.
struct Classification
{
    uint8_t type;
    const char* suffix;
    bool present;
};

// The windows in order Standard, Silver, Gold, no fan; the first that
// holds the reading wins; none gives "_NOFan".
Classification classify(const FanTypeLimits& limits, uint32_t reading);

// The type window of a check (the no-fan window is not used): noType when
// the reading is in none of the three.
uint8_t typeWindow(const FanTypeLimits& limits, uint32_t reading);

// The type most fans have: Silver must outnumber the leader of Standard
// and Gold; a tie of those two goes to Gold.
uint8_t majorityType(unsigned standardCount, unsigned silverCount, unsigned goldCount);

// A check's reading of 922 to 1023: no fan fitted.
bool isNoFanReading(uint32_t reading);

// The levels of FANTYPE_MUXSEL_0, _1 and _2 that select position `index`.
std::array<int, 3> muxLevels(unsigned index);

// The eight bounds of the window configuration. Nothing, with the
// problems, when a bound is not an unsigned number or does not fit in 32
// bits; an absent bound is 0.
std::optional<FanTypeLimits> parseFanTypeLimits(const discrete::PropertyMap& properties,
                                                std::vector<std::string>& problems);

// One fan's configuration.
struct FanConfig
{
    uint8_t index = 0;
    std::string name; // as configured, spaces included
};

// Index (0 to 7) and Name (spaces become "_" in the sensor name, which
// then must be letters, digits and "_" only). Nothing, with the problems,
// when either is missing, of the wrong type or out of range.
std::optional<FanConfig> parseFanConfig(const discrete::PropertyMap& properties,
                                        std::vector<std::string>& problems);

// True when `element` is a non-empty object path element of letters,
// digits and "_".
bool isPathElement(const std::string& element);

// The board path: `path` up to and including its last "/".
std::string boardPath(const std::string& path);

// The four platform strings, each if configured as a string.
struct PlatformStrings
{
    std::optional<std::string> name;
    std::optional<std::string> tableVersion;
    std::optional<std::string> owner;
    std::optional<std::string> tableDate;
};

PlatformStrings parsePlatformStrings(const discrete::PropertyMap& properties,
                                     std::vector<std::string>& problems);

// Slots of the platform strings in the thermal segment: 128 bytes each,
// a text of at most 127 characters and a NUL.
inline constexpr std::size_t platformNameOffset = 38928;
inline constexpr std::size_t tableVersionOffset = 39056;
inline constexpr std::size_t ownerOffset = 39184;
inline constexpr std::size_t tableDateOffset = 39312;
inline constexpr std::size_t platformSlotSize = 128;

// Writes each configured string into its slot of a mapping of `size`
// bytes at `base` (cut to 127 characters and ended by a NUL); a slot that
// does not fit in the mapping is not written. The number of slots written.
int writePlatformStrings(void* base, std::size_t size, const PlatformStrings& strings);

} // namespace bmc::airmover
