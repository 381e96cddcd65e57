// Fuzz target: the request argument. A request is taken only from decimal
// digits, and then is their value.

#include "fuzz_input.hpp"
#include "gatesig.hpp"

#include <algorithm>
#include <string>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto request = bmc::gatesig::parseRequest(text.c_str());
    const std::string argument = text.substr(0, text.find('\0'));
    if (request) {
        check(!argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos);
        check(*request >= 0 &&
              std::to_string(*request) ==
                  argument.substr(std::min(argument.find_first_not_of('0'), argument.size() - 1)));
    } else {
        check(argument.empty() || argument.size() > 9 ||
              argument.find_first_not_of("0123456789") != std::string::npos);
    }
    return 0;
}
