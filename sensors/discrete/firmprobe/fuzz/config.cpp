// Fuzz target: what firmprobe reads of outside input when it creates its
// sensors. The first byte picks what the configuration object's SensorList
// holds (nothing, the list of names below, or a value of another type); the
// rest is the text of firmprobes.json. A SensorList of another type gives
// no list; a table read gives only listed entries, in file order, an entry
// refused part-way comes with its reason among the problems, and a file
// that cannot be read as a whole gives no entry.

#include "firmprobe.hpp"
#include "reply_input.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    const std::vector<std::string> names{"A", "B", "CPU_Err", "BIOS_Evt", "bad name"};
    bmc::discrete::PropertyMap reply{{"Name", sdbus::Variant(std::string("FirmProbes"))}};
    const auto kind = bmc::fuzz::pickProperty(
        in, reply, "SensorList", [&] { return names; }, [] { return std::string("A"); },
        [] { return uint64_t{3}; },
        [] {
            return std::vector<uint64_t>{1, 2};
        });
    const auto list = bmc::firmprobe::sensorListOf(reply);
    check(list.has_value() == (kind <= 1));
    if (!list) {
        return 0;
    }
    check(list->empty() == (kind == 0));

    const auto table = bmc::firmprobe::readTable(in.rest(), *list);
    auto listed = [&](const std::string& name) {
        return std::find(list->begin(), list->end(), name) != list->end();
    };
    check(!table.error || (table.entries.empty() && table.problems.empty()));
    std::size_t refused = 0;
    for (const auto& entry : table.entries) {
        check(listed(entry.name));
        refused += entry.refused.empty() ? 0 : 1;
    }
    check(refused <= table.problems.size());
    return 0;
}
