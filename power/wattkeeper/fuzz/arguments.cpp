// Fuzz target: the daemon's command line. Every argument is shown in the
// start-up line, and only whole decimal numbers in int range are applied.

#include "arguments.hpp"

#include "fuzz_input.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    std::vector<std::string> texts{"/usr/bin/wattkeeper"};
    while (!in.empty() && texts.size() < 8) {
        std::string t = in.text(24);
        texts.push_back(t.substr(0, t.find('\0'))); // as a C string arrives
    }
    std::vector<const char*> argv;
    for (const auto& t : texts) {
        argv.push_back(t.c_str());
    }
    const auto args = bmc::wattkeeper::parseArguments(static_cast<int>(argv.size()), argv.data());
    const std::size_t given = texts.size() - 1;
    const std::size_t applied = (args.severity ? 1 : 0) + args.sources.size();
    check(applied + args.problems.size() == given);
    check(args.startupLine.back() == '\n');
    for (std::size_t i = 1; i < texts.size(); ++i) {
        check(args.startupLine.find(texts[i]) != std::string::npos);
        if (bmc::wattkeeper::decimalArgument(texts[i])) {
            const std::size_t sign = (texts[i][0] == '+' || texts[i][0] == '-') ? 1 : 0;
            check(texts[i].size() > sign);
            check(texts[i].find_first_not_of("0123456789", sign) == std::string::npos);
        }
    }
    return 0;
}
