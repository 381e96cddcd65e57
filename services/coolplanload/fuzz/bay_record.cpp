// A GetAll reply of the backplane service, as readRecord takes it: entries
// named like the properties used (or not), holding values of several types.

#include "coolplanload.hpp"
#include "fuzz_input.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// Builds a property map from the fuzz input, passes it to readRecord and checks the result against
// the map itself. A field must be filled exactly when its entry exists and holds a uint16_t, so
// both a lost value and an accepted wrong type fail.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace bmc::coolplanload;
    static const char* const names[] = {"bayCnt", "location", "slotSize", "other"};
    bmc::fuzz::Input in(data, size);
    Properties reply;
    while (!in.empty() && reply.size() < 8) {
        // One byte picks the name and the next the type. A repeated name overwrites the earlier
        // entry, so the last value drawn is the one checked.
        const std::string name = names[in.byte() % 4];
        switch (in.byte() % 5) {
            case 0:
                reply[name] = sdbus::Variant(in.value<uint16_t>());
                break;
            case 1:
                reply[name] = sdbus::Variant(in.value<uint32_t>());
                break;
            case 2:
                reply[name] = sdbus::Variant(in.value<int16_t>());
                break;
            case 3:
                reply[name] = sdbus::Variant(in.value<double>());
                break;
            default:
                // The mask keeps the character in ASCII: 0xE9 becomes 0x69, the letter i.
                reply[name] = sdbus::Variant(std::string(1, static_cast<char>(in.byte() & 0x7F)));
                break;
        }
    }
    const Record r = readRecord(reply);
    for (const auto& [name, field] :
         {std::pair{"bayCnt", &r.bayCnt}, std::pair{"location", &r.location},
          std::pair{"slotSize", &r.slotSize}}) {
        const auto it = reply.find(name);
        const bool good = it != reply.end() && it->second.containsValueOfType<uint16_t>();
        bmc::fuzz::check(field->has_value() == good);
        if (good) {
            bmc::fuzz::check(**field == it->second.get<uint16_t>());
        } else if (it != reply.end()) {
            // Only the presence of wrongType is checked, because it may name another mismatched
            // property that readRecord met earlier.
            bmc::fuzz::check(r.wrongType.has_value());
        }
    }
    return 0;
}
