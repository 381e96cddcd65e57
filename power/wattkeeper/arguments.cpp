/*
 * Turns the command line into values and messages without applying them. parseArguments walks argv
 * once, hands each argument after the program name to decimalArgument, and files the outcome as
 * severity, source or problem; a refused argument does not stop the walk.
 */
#include "arguments.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace bmc::wattkeeper {

std::optional<int> decimalArgument(const std::string& text)
{
    // Index of the first digit. Empty text and a lone sign both leave it equal to the size, so
    // they are refused below.
    std::size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (digits == text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    // strtol reports overflow through errno but never clears it, so an older ERANGE would refuse a
    // good number. Where long is wider than int, 3000000000 sets no error and is refused by the
    // INT_MAX test.
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

Arguments parseArguments(int argc, const char* const argv[])
{
    Arguments out;
    out.startupLine = std::string("Starting ") + (argc > 0 && argv[0] ? argv[0] : "") +
                      " args=" + std::to_string(argc);
    for (int i = 1; i < argc; ++i) {
        const std::string text = argv[i] ? argv[i] : "";
        const auto value = decimalArgument(text);
        if (i == 1) {
            out.startupLine += ", Level=" + text;
            if (value) {
                out.severity = value;
            } else {
                out.problems.push_back("severity '" + text +
                                       "' is not a whole decimal number; not applied");
            }
        } else {
            const std::string position = std::to_string(i - 1);
            out.startupLine += ", Source" + position + "=" + text;
            if (value) {
                out.sources.push_back(*value);
            } else {
                out.problems.push_back("source " + position + " '" + text +
                                       "' is not a whole decimal number; not applied");
            }
        }
    }
    out.startupLine += "\n";
    return out;
}

} // namespace bmc::wattkeeper
