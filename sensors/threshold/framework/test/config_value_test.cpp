// The configuration value conversions, as a table per conversion.

#include "threshold/config_value.hpp"

#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace {

using bmc::threshold::ConfigValue;
using bmc::threshold::ConfigValueToDouble;
using bmc::threshold::ConfigValueToString;
using bmc::threshold::ConfigValueToUnsigned;
using bmc::threshold::ConfigValueToUnsignedAtMost;
using bmc::threshold::ConfigValueToUnsignedOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

const std::vector<std::string> oneName{"one"};

TEST(ConfigValueTest, ToStringOfEveryAlternative)
{
    const std::vector<std::pair<ConfigValue, std::string>> cases{
        {std::string("text"), "text"},
        {int64_t{-12}, "-12"},
        {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
        {0.5, "0.500000"},
        {3.0, "3.000000"},
        {int32_t{-2147483647 - 1}, "-2147483648"},
        {uint32_t{4000000000U}, "4000000000"},
        {int16_t{-7}, "-7"},
        {uint16_t{65535}, "65535"},
        {uint8_t{7}, "7"},
        {uint8_t{0}, "0"},
        {true, "1"},
        {false, "0"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(ConfigValueToString(value), expected) << "index " << value.index();
    }
}

TEST(ConfigValueTest, ToUnsignedWrapsAndTruncates)
{
    const std::vector<std::pair<ConfigValue, uint32_t>> cases{
        {int64_t{-1}, 4294967295U},
        {uint64_t{(1ULL << 32) + 1}, 1U},
        {2.9, 2U},
        {-0.5, 0U},
        {4294967295.0, 4294967295U},
        {int32_t{-1}, 4294967295U},
        {uint32_t{17}, 17U},
        {int16_t{-1}, 4294967295U},
        {uint16_t{65535}, 65535U},
        {uint8_t{255}, 255U},
        {true, 1U},
        {false, 0U},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(ConfigValueToUnsigned(value), expected) << "index " << value.index();
    }
}

TEST(ConfigValueTest, ToDoubleOfNumbers)
{
    const std::vector<std::pair<ConfigValue, double>> cases{
        {int64_t{-12}, -12.0}, {uint64_t{1} << 53, 9007199254740992.0},
        {80.5, 80.5},          {int32_t{-3}, -3.0},
        {uint32_t{3}, 3.0},    {int16_t{-4}, -4.0},
        {uint16_t{4}, 4.0},    {uint8_t{200}, 200.0},
        {true, 1.0},           {false, 0.0},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(ConfigValueToDouble(value), expected) << "index " << value.index();
    }
}

TEST(ConfigValueTest, RefusedAlternativesNameTheirTypes)
{
    struct Case
    {
        std::function<void()> convert;
        std::string target;
    };
    const std::vector<Case> cases{
        {[] { ConfigValueToString(ConfigValue{oneName}); }, " to string"},
        {[] { ConfigValueToUnsigned(ConfigValue{oneName}); }, " to unsigned int"},
        {[] { ConfigValueToUnsigned(ConfigValue{std::string("1")}); }, " to unsigned int"},
        {[] { ConfigValueToDouble(ConfigValue{oneName}); }, " to double"},
        // A number written as a string is never taken as a number.
        {[] { ConfigValueToDouble(ConfigValue{std::string("80")}); }, " to double"},
    };
    for (const auto& c : cases) {
        try {
            c.convert();
            ADD_FAILURE() << "not refused:" << c.target;
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), StartsWith("Cannot translate type "));
            EXPECT_THAT(e.what(), EndsWith(c.target));
        }
    }
    try {
        ConfigValueToDouble(ConfigValue{std::string("80")});
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("string"));
    }
}

TEST(ConfigValueTest, DoublesOutsideTheUnsignedRangeAreRefused)
{
    for (double v : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), -1.0, 4294967296.0, 1e300}) {
        EXPECT_THROW(ConfigValueToUnsigned(ConfigValue{v}), std::invalid_argument) << v;
    }
}

TEST(ConfigValueTest, TypeNameDropsTheClosingBracketAndBlanks)
{
    EXPECT_EQ(bmc::threshold::configTypeName("double]"), "double");
    EXPECT_EQ(bmc::threshold::configTypeName("std::vector<int> ]"), "std::vector<int>");
    EXPECT_EQ(bmc::threshold::configTypeName(""), "");
}

TEST(ConfigValueTest, ToUnsignedAtMostRefusesWhatDoesNotFit)
{
    // max, value, result (nothing: refused with the value and the range).
    const std::vector<std::tuple<uint64_t, ConfigValue, std::optional<uint64_t>, std::string>>
        cases{
            {255, uint64_t{255}, 255, ""},
            {255, uint64_t{256}, std::nullopt, "Value 256 is outside 0..255"},
            {255, uint64_t{300}, std::nullopt, "Value 300 is outside 0..255"},
            {0x7F, uint8_t{0x80}, std::nullopt, "Value 128 is outside 0..127"},
            {0x7F, uint8_t{0x48}, 0x48, ""},
            {3, int32_t{-1}, std::nullopt, "Value -1 is outside 0..3"},
            {3, int16_t{3}, 3, ""},
            {255, int64_t{-1}, std::nullopt, "Value -1 is outside 0..255"},
            {255, uint64_t{(1ULL << 32) + 1}, std::nullopt, "Value 4294967297 is outside 0..255"},
            {3, 2.9, 2, ""},
            {3, 4.0, std::nullopt, "Value 4 is outside 0..3"},
            {3, -1.5, std::nullopt, "Value -1.5 is outside 0..3"},
            {3, std::numeric_limits<double>::quiet_NaN(), std::nullopt, "is outside 0..3"},
            {3, 1e300, std::nullopt, "is outside 0..3"},
            {0, true, std::nullopt, "Value 1 is outside 0..0"},
            {1, true, 1, ""},
            {UINT64_MAX, uint64_t{UINT64_MAX}, UINT64_MAX, ""},
        };
    for (const auto& [max, value, expected, error] : cases) {
        if (expected) {
            EXPECT_EQ(ConfigValueToUnsignedAtMost(value, max), *expected)
                << "index " << value.index();
        } else {
            try {
                ConfigValueToUnsignedAtMost(value, max);
                ADD_FAILURE() << "accepted index " << value.index() << " under " << max;
            } catch (const std::invalid_argument& e) {
                EXPECT_THAT(e.what(), ::testing::HasSubstr(error));
            }
        }
    }
    EXPECT_THROW(ConfigValueToUnsignedAtMost(std::string("3"), 255), std::invalid_argument);
    EXPECT_THROW(ConfigValueToUnsignedAtMost(oneName, 255), std::invalid_argument);

    // The width of the result is the default bound.
    EXPECT_EQ(ConfigValueToUnsignedOf<uint8_t>(uint64_t{255}), 255);
    EXPECT_THROW(ConfigValueToUnsignedOf<uint8_t>(uint64_t{256}), std::invalid_argument);
    EXPECT_EQ(ConfigValueToUnsignedOf<uint8_t>(uint64_t{3}, uint8_t{3}), 3);
    EXPECT_THROW(ConfigValueToUnsignedOf<uint8_t>(uint64_t{5}, uint8_t{3}), std::invalid_argument);
}

} // namespace
