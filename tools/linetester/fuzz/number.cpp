// Fuzz target: the whole decimal numbers of -d and -t. A number is taken
// only from an optional sign and digits that fit an int, and then is their
// value.

#include "fuzz_input.hpp"
#include "linetester.hpp"

#include <algorithm>
#include <string>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto value = bmc::linetester::parseDecimal(text);
    const std::size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const bool shaped =
        text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
    if (value) {
        check(shaped);
        check(std::to_string(*value) == std::to_string(std::stoll(text)));
    } else if (shaped) {
        // Refused only when it does not fit an int.
        const std::string body = text.substr(digits);
        const std::size_t first = std::min(body.find_first_not_of('0'), body.size() - 1);
        check(body.size() - first >= 10);
    }
    return 0;
}
