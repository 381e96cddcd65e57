// Fuzz target: hexadecimal numbers of the configuration tables. The first
// byte picks the field's width (0 to 33 bits), the rest is the text. A
// number that is taken fits its field and reads the same when written back.

#include "sensorutil/hex.hpp"

#include "fuzz_input.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    const auto bits = static_cast<unsigned>(in.below(34));
    const std::string text = in.rest();
    const auto number = bmc::sensorutil::parseHex(text, bits);
    if (!number) {
        check(number.error != nullptr && number.value == 0);
        return 0;
    }
    check(bits >= 1);
    check(number.value <= 0x7FFFFFFFu);
    check(bits >= 32 || number.value < (uint64_t{1} << bits));
    char again[16];
    std::snprintf(again, sizeof again, "0x%X", static_cast<unsigned>(number.value));
    const auto back = bmc::sensorutil::parseHex(again, bits);
    check(back && back.value == number.value);
    return 0;
}
