// Fuzz target: the pin-mapping file. Any text is read as a pin map; what is
// read is numbered from the CPLD name table and every entry is looked up
// again by its name and by its name with "MM_" and "_N" put back.

#include "fuzz_input.hpp"
#include "pin_map_internal.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<PinChannelMapping> map(1);
    std::string why;
    const auto result = bmc::pinmap::parsePinMapping(text, map, &why);
    if (result != bmc::pinmap::ReadResult::ok) {
        // A failed read adds nothing and says why.
        check(map.size() == 1 && !why.empty());
        return 0;
    }
    map.erase(map.begin());
    bmc::pinmap::numberPinRows(map);
    bmc::pinmap::numberGroupRows(map);

    bmc::pinmap::NameIndex index;
    index.build(map);
    for (std::size_t i = 0; i < map.size(); ++i) {
        const std::string& name = map[i].pin_name;
        check(!name.empty());
        const std::size_t first = index.find(map, name);
        // The first entry of the name, which can only be this one or an
        // earlier one.
        check(first <= i && map[first].pin_name == name);
        check(index.find(map, bmc::pinmap::normalise("MM_" + name + "_N")) == first);
    }
    check(index.find(map, "") == bmc::pinmap::NameIndex::npos);
    return 0;
}
