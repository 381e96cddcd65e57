// Fuzz target: the byte arguments of write mode (arguments separated by
// zero bytes). The bytes taken are exactly the arguments that are whole
// hexadecimal bytes, at most 128 of them; anything else sets the error.

#include "fuzz_input.hpp"
#include "railbus.hpp"

#include <cstdio>
#include <string>
#include <vector>

using bmc::fuzz::check;

namespace {

// A second statement of the byte rule, written apart from parseHex so that the two can be
// compared. "0xFE" and "000FF" are bytes; "", "0x" and "100" are not.
bool hexByte(const std::string& text, unsigned& value)
{
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    // Leading zeros do not count towards the two digits: "000FF" has its first other digit at 3,
    // and 5 - 3 = 2 passes. This also keeps stoul from overflowing.
    const std::size_t first = digits.find_first_not_of('0');
    if (first != std::string::npos && digits.size() - first > 2) {
        return false;
    }
    value = static_cast<unsigned>(std::stoul(digits, nullptr, 16));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Starts with one empty argument, so an empty input still tests one word, which must set the
    // error.
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.emplace_back();
        } else {
            arguments.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<char*> argv;
    for (auto& a : arguments) {
        argv.push_back(a.data());
    }
    // Opened once and kept for all inputs.
    static std::FILE* sink = std::fopen("/dev/null", "w");
    check(sink != nullptr);
    const auto result =
        bmc::railbus::convertByteArguments(sink, 0, static_cast<int>(argv.size()), argv.data());

    std::vector<uint8_t> expected;
    bool error = false;
    for (const auto& a : arguments) {
        unsigned value = 0;
        if (!hexByte(a, value)) {
            // A valid byte beyond the limit is dropped and sets the error, but the scan goes on.
            error = true;
        } else if (expected.size() == bmc::railbus::blockBytes) {
            error = true;
        } else {
            expected.push_back(static_cast<uint8_t>(value));
        }
    }
    check(result.bytes == expected);
    check(result.error == error);
    return 0;
}
