// PropertyReader: a key's value when its type is right; a missing key or
// another type noted as a problem, never thrown.

#include "dbus/property_reader.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using bmc::dbus::PropertyMap;
using bmc::dbus::PropertyReader;

TEST(PropertyReader, ReportsMissingAndWronglyTypedKeys)
{
    // Small is held as a uint32_t, so asking for it as uint64_t shows that a value that would fit
    // is still refused when its D-Bus type differs.
    const PropertyMap reply{
        {"Name", sdbus::Variant(std::string("OCP_Pres"))},
        {"Bus", sdbus::Variant(uint64_t{8})},
        {"Address", sdbus::Variant(std::string("0x50"))},
        {"Index", sdbus::Variant(std::vector<uint64_t>{1, 2})},
        {"Small", sdbus::Variant(uint32_t{3})},
    };
    // One reader serves the whole test and its problems add up, so the reads that succeed come
    // first, while ok() can still be true.
    PropertyReader config(reply);
    EXPECT_EQ(config.required<std::string>("Name"), "OCP_Pres");
    EXPECT_EQ(config.optional<uint64_t>("Bus"), 8u);
    EXPECT_EQ(config.optional<std::vector<uint64_t>>("Index"), (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(config.ok());

    EXPECT_EQ(config.optional<uint64_t>("gpioPin"), std::nullopt);
    EXPECT_TRUE(config.ok()) << "an optional key may be missing";

    // Being optional excuses only a missing key: Address is there as a string, so this read
    // returns nullopt like gpioPin did, but also notes a problem.
    EXPECT_EQ(config.optional<uint64_t>("Address"), std::nullopt);
    EXPECT_EQ(config.required<std::string>("cpldPin"), std::nullopt);
    EXPECT_EQ(config.required<uint64_t>("Small"), std::nullopt) << "no widening";
    EXPECT_EQ(config.required<uint64_t>("Name"), std::nullopt);
    // The caller's own text joins the list as given; it is not checked against the map, where Bus
    // is 8.
    config.problem("Bus 300 is above 255");

    EXPECT_FALSE(config.ok());
    // Problems stand in the order of the calls, and gpioPin leaves no entry. The letters are D-Bus
    // type codes: s for string, u for uint32, t for uint64, with the found type before the wanted
    // one.
    EXPECT_EQ(config.problems(), (std::vector<std::string>{
                                     "Address has the wrong type (s, not t)",
                                     "cpldPin is missing",
                                     "Small has the wrong type (u, not t)",
                                     "Name has the wrong type (s, not t)",
                                     "Bus 300 is above 255",
                                 }));
    EXPECT_EQ(config.summary(), "Address has the wrong type (s, not t); cpldPin is missing; "
                                "Small has the wrong type (u, not t); Name has the wrong type "
                                "(s, not t); Bus 300 is above 255");
    // Presence alone counts here, so Address is found although its read as a number failed.
    EXPECT_TRUE(config.has("Address"));
    EXPECT_FALSE(config.has("cpldPin"));
}

TEST(PropertyReader, NumbersOutsideTheirRangeAreRefusedNotCut)
{
    // Cutting to eight bits would turn 300 into 44 and 261 into 5, both inside 0..255, so the
    // check has to come before any narrowing. The -1 is an int64_t and fails on its type before
    // its range matters.
    const PropertyMap reply{
        {"Bus", sdbus::Variant(uint64_t{300})},   {"Address", sdbus::Variant(uint64_t{0x7F})},
        {"CPU", sdbus::Variant(uint64_t{0})},     {"Type", sdbus::Variant(uint64_t{261})},
        {"Channel", sdbus::Variant(int64_t{-1})},
    };
    struct Case
    {
        const char* key;
        uint64_t min;
        uint64_t max;
        std::optional<uint64_t> expected;
        const char* problem;
    };
    // Both bounds are inclusive: 0x7F passes as its own maximum, while 0 fails below a minimum of
    // 1. A null problem marks the case that must succeed.
    const Case cases[] = {
        {"Bus", 0, 255, std::nullopt, "Bus is 300, outside 0..255"},
        {"Address", 0, 0x7F, 0x7F, nullptr},
        {"CPU", 1, 4, std::nullopt, "CPU is 0, outside 1..4"},
        {"Type", 0, 255, std::nullopt, "Type is 261, outside 0..255"},
        {"Channel", 0, 3, std::nullopt, "Channel has the wrong type (x, not t)"},
        {"Missing", 0, 3, std::nullopt, "Missing is missing"},
    };
    for (const auto& c : cases) {
        // A fresh reader for each case keeps earlier problems out of the summary, which is
        // compared as a whole.
        PropertyReader config(reply);
        EXPECT_EQ(config.requiredInRange(c.key, c.min, c.max), c.expected) << c.key;
        if (c.problem == nullptr) {
            EXPECT_TRUE(config.ok()) << c.key;
        } else {
            EXPECT_EQ(config.summary(), c.problem);
        }
    }
}

} // namespace
