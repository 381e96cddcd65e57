// The command line: the start-up line shows every argument as given, and
// only whole decimal numbers in int range are applied.

#include "arguments.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

using bmc::wattkeeper::parseArguments;

// The first argument after the program name is the severity and the rest are sources. An argument
// that is refused does not stop the ones after it: with "junk", "59x" and "66", source 66 is still
// applied.
TEST(Arguments, StartupLineAndWhatIsApplied)
{
    struct Case
    {
        std::vector<const char*> argv;
        const char* line;
        std::optional<int> severity;
        std::vector<int> sources;
        std::size_t problems;
    };
    // The last row sits on the limits of int: 2147483647 and -2147483648 are applied, 2147483648
    // is one too many. The lowest value is written as -2147483647 - 1 because 2147483648 is no int
    // literal.
    const Case cases[] = {
        {{"/usr/bin/wattkeeper"}, "Starting /usr/bin/wattkeeper args=1\n", std::nullopt, {}, 0},
        {{"/usr/bin/wattkeeper", "4", "59", "66"},
         "Starting /usr/bin/wattkeeper args=4, Level=4, Source1=59, Source2=66\n",
         4,
         {59, 66},
         0},
        {{"wattkeeper", "-3", "+7"},
         "Starting wattkeeper args=3, Level=-3, Source1=+7\n",
         -3,
         {7},
         0},
        // Not numbers, partly numbers, out of int range: shown, not applied.
        {{"wattkeeper", "junk", "59x", "66"},
         "Starting wattkeeper args=4, Level=junk, Source1=59x, Source2=66\n",
         std::nullopt,
         {66},
         2},
        {{"wattkeeper", "4294967300", "", " 5", "-"},
         "Starting wattkeeper args=5, Level=4294967300, Source1=, Source2= 5, Source3=-\n",
         std::nullopt,
         {},
         4},
        {{"wattkeeper", "2147483647", "-2147483648", "2147483648"},
         "Starting wattkeeper args=4, Level=2147483647, Source1=-2147483648, Source2=2147483648\n",
         2147483647,
         {-2147483647 - 1},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto args = parseArguments(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(args.startupLine, c.line);
        EXPECT_EQ(args.severity, c.severity);
        EXPECT_EQ(args.sources, c.sources);
        EXPECT_EQ(args.problems.size(), c.problems);
    }
}

// Sources are numbered from 1 after the level, so argv[2] is source 1. The valid level before it
// adds no problem of its own.
TEST(Arguments, AProblemNamesTheArgument)
{
    const char* argv[] = {"wattkeeper", "4", "x1"};
    const auto args = parseArguments(3, argv);
    ASSERT_EQ(args.problems.size(), 1u);
    EXPECT_EQ(args.problems[0], "source 1 'x1' is not a whole decimal number; not applied");
}

} // namespace
