// Fuzz target: the slot table as the daemon reads slconfig.json. Whatever
// the bytes, the read fills records only from the start of the table and
// in a row, every value it stores is a byte, and the same text read again
// into a fresh table gives the same table.

#include "fuzz_input.hpp"
#include "slots.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

using bmc::fuzz::check;
using namespace bmc::nicbayd;

namespace {

bool sameTable(const SlotTable& a, const SlotTable& b)
{
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].slIndex != b[i].slIndex || a[i].i2cBus != b[i].i2cBus ||
            a[i].slotNo != b[i].slotNo ||
            a[i].lastInventoryPresence != b[i].lastInventoryPresence) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static std::FILE* sink = std::fopen("/dev/null", "w");
    const Printer print{sink, sink, true};
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    SlotTable table{};
    check(parseSlotConfig(table, text, platformId, print) == 0);
    bool filling = true;
    for (const SlotRecord& record : table) {
        const bool filled = record.lastInventoryPresence == -1;
        check(filling || !filled); // no gap before a filled record
        filling = filled;
        if (filled) {
            for (const int v : {record.slIndex, record.i2cBus, record.slotNo}) {
                check(v >= 0 && v <= 255);
            }
        } else {
            check(record.slIndex == 0 && record.i2cBus == 0 && record.slotNo == 0);
        }
        check(record.presence == 0 && record.powerPolicy == 0 && record.links == 0);
    }

    SlotTable again{};
    parseSlotConfig(again, text, platformId, print);
    check(sameTable(table, again));
    return 0;
}
