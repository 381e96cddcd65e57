// Fuzz target: the register table as regheatprobe reads it, the file's text
// as it is. A text that is not JSON is refused as the pass refuses it; a
// lookup of any model finds the register of the first row that matches,
// and only a register that fits 8 bits.

#include "fuzz_input.hpp"
#include "regheatprobe.hpp"
#include "sensorutil/hex.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using bmc::fuzz::check;
using Result = bmc::regheat::RegisterLookup::Result;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    const std::string model = in.text(8);
    const std::string vrType = in.text(8);
    const auto table = nlohmann::json::parse(in.rest(), nullptr, false);
    if (table.is_discarded()) {
        return 0;
    }
    const auto lookup = bmc::regheat::lookupRegister(table, model, vrType);
    check((lookup.result == Result::found) == lookup.why.empty());
    if (lookup.result != Result::found) {
        check(lookup.tempRegister == 0);
        return 0;
    }
    // The register is the first matching row's, read as it stands.
    const auto& rows = table.at("regheatprobe");
    for (const auto& row : rows) {
        if (row.at("Model") == model && row.at("VRType") == vrType) {
            const auto number = bmc::sensorutil::parseHex(row.at("Register").get<std::string>(), 8);
            check(number && number.value == lookup.tempRegister);
            break;
        }
    }
    return 0;
}
