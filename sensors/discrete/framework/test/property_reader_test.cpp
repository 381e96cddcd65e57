// PropertyReader: a key's value when its type is right; a missing key or
// another type noted as a problem, never thrown.

#include "discrete/property_reader.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using discrete::PropertyMap;
using discrete::PropertyReader;

TEST(PropertyReader, ReportsMissingAndWronglyTypedKeys)
{
    const PropertyMap reply{
        {"Name", sdbus::Variant(std::string("OCP_Pres"))},
        {"Bus", sdbus::Variant(uint64_t{8})},
        {"Address", sdbus::Variant(std::string("0x50"))},
        {"Index", sdbus::Variant(std::vector<uint64_t>{1, 2})},
        {"Small", sdbus::Variant(uint32_t{3})},
    };
    // One reader serves the whole test, so problems pile up from call to call and ok() reflects
    // everything read before it, not just the last key.
    PropertyReader config(reply);
    EXPECT_EQ(config.required<std::string>("Name"), "OCP_Pres");
    EXPECT_EQ(config.optional<uint64_t>("Bus"), 8u);
    EXPECT_EQ(config.optional<std::vector<uint64_t>>("Index"), (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(config.ok());

    EXPECT_EQ(config.optional<uint64_t>("gpioPin"), std::nullopt);
    EXPECT_TRUE(config.ok()) << "an optional key may be missing";

    // Address is present but holds a string. Unlike the missing gpioPin above, a wrongly typed
    // optional key counts as a problem.
    EXPECT_EQ(config.optional<uint64_t>("Address"), std::nullopt);
    EXPECT_EQ(config.required<std::string>("cpldPin"), std::nullopt);
    // The value 3 would fit a uint64_t, but the stored D-Bus type is u and the requested one t, so
    // it is refused.
    EXPECT_EQ(config.required<uint64_t>("Small"), std::nullopt) << "no widening";
    EXPECT_EQ(config.required<uint64_t>("Name"), std::nullopt);
    config.problem("Bus 300 is above 255");

    EXPECT_FALSE(config.ok());
    // Problems stay in the order they were noted, with the caller's own text from problem() last.
    // The letters are D-Bus type codes: s string, t uint64_t, u uint32_t.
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
    // has() asks only whether the key is there: Address counts although its type was refused
    // above.
    EXPECT_TRUE(config.has("Address"));
    EXPECT_FALSE(config.has("cpldPin"));
}

} // namespace
