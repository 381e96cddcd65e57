#pragma once

// Inside the pin map: reading the pin-mapping file, the numbering from the
// CPLD name table, and name lookup. Used by the pin operations and by the
// unit tests; not part of the library's exports.

#include "pinmap/pin_map.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bmc::pinmap {

inline constexpr const char* pinMappingFile =
    "/usr/share/libpinmap/configurations/pin-mapping.json";

// Drops one leading "MM_", then one trailing "_N" (both case-sensitive).
std::string_view normalise(std::string_view name);

enum class ReadResult
{
    ok,
    openFailed,  // the file cannot be opened, or is not a regular file
    parseFailed, // not JSON, a required key missing, a wrong type or range,
                 // a name that is empty once normalised
};

// Appends the entries of the pin-mapping document `text` to `entries`, not
// numbered. On failure `entries` is left as it was and `why`, when given,
// says what is wrong and in which entry.
ReadResult parsePinMapping(std::string_view text, std::vector<PinChannelMapping>& entries,
                           std::string* why = nullptr);

// parsePinMapping of the file at `path`. Anything but a regular file fails
// to open (without blocking on a FIFO).
ReadResult readPinMapping(const std::string& path, std::vector<PinChannelMapping>& entries,
                          std::string* why = nullptr);

// One numbering step over `map`, scanning from the first entry.
bool numberingStep(std::vector<PinChannelMapping>& map, std::string_view name, int number);

// The pin pass and the group pass. The result is the one of running
// numberingStep for every row in order; a name index makes each step a
// hash look-up instead of a scan.
void numberPinRows(std::vector<PinChannelMapping>& map);
void numberGroupRows(std::vector<PinChannelMapping>& map);

// First entry of each name: what a scan from the first entry would find.
// The map is exported and a program may still change it after loading, so
// the index holds only entry numbers: each hit is compared with the map's
// name, and a miss, or a map of another size, is left to a scan. An open
// hash table of 32-bit entry numbers, a few bytes per entry.
class NameIndex
{
public:
    // Indexes the entries that `keep` accepts (all of them when null).
    void build(const std::vector<PinChannelMapping>& map,
               bool (*keep)(const PinChannelMapping&) = nullptr);
    // The entry index, or npos.
    std::size_t find(const std::vector<PinChannelMapping>& map,
                     std::string_view normalisedName) const;
    // The indexed entry of the name, or npos, without the scan.
    std::size_t indexed(const std::vector<PinChannelMapping>& map,
                        std::string_view normalisedName) const;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    std::vector<uint32_t> slots_; // entry number + 1, 0 for a free slot
    std::size_t size_ = 0;
};

// 0 when the process-wide map is loaded (reading and numbering it on the
// first successful call), -1 when the file cannot be opened or read. Safe
// when several threads make their first call at the same time.
int loadPinMapping();

// The first entry of the process-wide map whose name equals the normalised
// `name`; null when there is none, `name` is null or the map cannot load.
const PinChannelMapping* findPinMapping(const char* name);

} // namespace bmc::pinmap
