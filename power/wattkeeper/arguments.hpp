#pragma once

// The command line: `wattkeeper [SEVERITY [SOURCE...]]`, all decimal.

#include <optional>
#include <string>
#include <vector>

namespace bmc::wattkeeper {

struct Arguments
{
    // The line written to standard output at start: "Starting PROGRAM
    // args=N", ", Level=TEXT" and ", SourceK=TEXT" for the arguments given.
    std::string startupLine;
    // The severity for the logger, when one was given and is a number.
    std::optional<int> severity;
    // The log sources that are numbers, in order.
    std::vector<int> sources;
    // One line per argument that is not a whole decimal number in int
    // range: it is not applied.
    std::vector<std::string> problems;
};

// A whole decimal number in int range (an optional sign, digits only).
std::optional<int> decimalArgument(const std::string& text);

Arguments parseArguments(int argc, const char* const argv[]);

} // namespace bmc::wattkeeper
