#include "sensorutil/hex.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using bmc::sensorutil::parseHex;

TEST(HexText, ConvertedWhenItFitsItsField)
{
    struct Case
    {
        std::string text;
        unsigned bits;
        std::optional<uint32_t> value; // none: refused
        const char* error;
    };
    const char* noDigits = "holds no hexadecimal number";
    const char* range = "is outside the 32-bit signed range";
    const char* wide = "does not fit its field";
    const std::vector<Case> cases{
        {"0x5A", 8, 0x5A, nullptr},
        {"5A", 8, 0x5A, nullptr},
        {"5a", 8, 0x5A, nullptr},
        {"0X5a", 8, 0x5A, nullptr},
        {" \t\n5A", 8, 0x5A, nullptr},
        {"+5A", 8, 0x5A, nullptr},
        {"5Azz", 8, 0x5A, nullptr},
        {"0xg", 8, 0, nullptr}, // the "0" is the number, "xg" is left
        {"0x", 8, 0, nullptr},
        {"-0", 8, 0, nullptr},
        {"FF", 8, 0xFF, nullptr},
        {"FFFF", 16, 0xFFFF, nullptr},
        {"0x04A2", 16, 0x04A2, nullptr},
        {"7FFFFFFF", 32, 0x7FFFFFFF, nullptr},
        {"000000000000005A", 8, 0x5A, nullptr},
        {"15A", 8, std::nullopt, wide},
        {"100", 8, std::nullopt, wide},
        {"10000", 16, std::nullopt, wide},
        {"-1", 8, std::nullopt, wide},
        {"-0x80000000", 32, std::nullopt, wide},
        {"80000000", 32, std::nullopt, range},
        {"-80000001", 32, std::nullopt, range},
        {"FFFFFFFFFFFFFFFFFFFF", 8, std::nullopt, range},
        {"", 8, std::nullopt, noDigits},
        {"   ", 8, std::nullopt, noDigits},
        {"zz", 8, std::nullopt, noDigits},
        {"-", 8, std::nullopt, noDigits},
        {"+-5", 8, std::nullopt, noDigits},
        {" x5", 8, std::nullopt, noDigits},
        {"1", 0, std::nullopt, wide},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" in " + std::to_string(c.bits) + " bits");
        const auto got = parseHex(c.text, c.bits);
        EXPECT_EQ(static_cast<bool>(got), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(got.value, *c.value);
        } else {
            ASSERT_NE(got.error, nullptr);
            EXPECT_STREQ(got.error, c.error);
        }
    }
}

} // namespace
