// A line as the user types it: the words, the command word and what the
// shell does for it.

#include "fuzz_input.hpp"
#include "gatedshell.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace gs = bmc::gatedshell;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto words = gs::splitLine(line);
    if (!words) {
        return 0;
    }
    bmc::fuzz::check(words->size() <= gs::maxWords);
    // What a program started with the words sees: each as a C string, cut
    // at its first NUL.
    std::vector<std::string> seen;
    for (const auto& w : *words) {
        bmc::fuzz::check(!w.empty() && w.find_first_of(" \t\n") == std::string::npos);
        seen.emplace_back(w.c_str());
    }
    bmc::fuzz::check(seen == *words);
    const auto at = gs::commandWord(*words);
    const auto action = gs::decide(*words);
    // The IPMI tool, reading its arguments as it sees them, is never asked
    // for its own shell.
    if (action == gs::Action::ipmitool) {
        const auto its = gs::commandWord(seen);
        bmc::fuzz::check(!its || seen[*its] != "shell");
    }
    if (!at) {
        // Only options: nothing the shell knows, the tool shows its usage.
        bmc::fuzz::check(action == gs::Action::ipmitool);
        return 0;
    }
    bmc::fuzz::check(*at < words->size());
    // Every word before it is an option, an option's argument or "--".
    for (std::size_t i = 0; i < *at; ++i) {
        const auto& w = (*words)[i];
        const bool option = w.size() >= 2 && w[0] == '-';
        const bool argument = i > 0 && (*words)[i - 1].size() >= 2 && (*words)[i - 1][0] == '-' &&
                              gs::optionTakesArgument((*words)[i - 1].back());
        bmc::fuzz::check(option || argument);
    }
    // Nor is "shell" as the shell reads it.
    if ((*words)[*at] == "shell") {
        bmc::fuzz::check(action == gs::Action::nothing);
    }
    return 0;
}
