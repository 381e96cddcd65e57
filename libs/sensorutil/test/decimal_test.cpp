#include "sensorutil/decimal.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using bmc::sensorutil::parseDecimal;

TEST(Decimal, ReadsTheLeadingNumberLikeTheStandardConversion)
{
    struct Case
    {
        std::string text;
        std::optional<int32_t> value;
    };
    const std::vector<Case> cases{
        {"700\n", 700},
        {"  \t1023", 1023},
        {"42abc", 42},
        {"+7", 7},
        {"-5", -5},
        {"0", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {std::string("12\0 34", 6), 12},
        // No digit at all.
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"\n", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"- 5", std::nullopt},
        {"0x1F", 0},
        // Beyond the 32-bit range: refused, not wrapped.
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDecimal(c.text), c.value) << '"' << c.text << '"';
    }
}

} // namespace
