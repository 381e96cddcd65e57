// Fuzz target: the body of a SignalSELEvent as the SEL listener takes it.
// The first byte picks the body's signature, the rest is its byte array.
// Only one array of exactly 16 bytes passes, unchanged; anything else is
// refused with a reason.

#include "discrete/sel_listener.hpp"
#include "fuzz_input.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    static const char* const signatures[] = {"ay", "ay", "ay", "", "s", "ayy", "aq", "y", "ai"};
    const std::string signature = in.pick(signatures);
    const auto bytes = in.bytes(in.left());
    std::string why;
    const auto record = bmc::discrete::selRecordFromBody(signature, bytes, why);
    const bool passes = signature == "ay" && bytes.size() == 16;
    check(record.has_value() == passes);
    if (record) {
        check(std::equal(record->begin(), record->end(), bytes.begin(), bytes.end()));
    } else {
        check(!why.empty());
    }
    return 0;
}
