#include "supply_flasher.hpp"

#include <climits>
#include <cstdint>
#include <gtest/gtest.h>

namespace {

using bmc::supplyflasher::exitStatusOf;

// The power daemon's result becomes the exit status only where the 8 bits
// that a process keeps hold it whole; anything else would read as another
// result (256 and -256 as success), so it is a failure.
TEST(ExitStatus, ResultsThatFitEightBitsOnly)
{
    const struct
    {
        int32_t result;
        int status;
    } cases[] = {
        {0, 0},    {3, 3},    {255, 255}, {256, 1},       {257, 1},       {-1, 1},
        {-255, 1}, {-256, 1}, {512, 1},   {INT32_MAX, 1}, {INT32_MIN, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exitStatusOf(c.result), c.status) << c.result;
    }
}

} // namespace
