// The backplane service's replies as coolplanload reads them: the three
// properties used must be unsigned 16-bit values. The daemon itself runs
// against the backplane fake in tests/integration/test_coolplanload.py.

#include "coolplanload.hpp"

#include <gtest/gtest.h>

namespace {

using namespace bmc::coolplanload;

// Runs readRecord over a table of replies and compares all four fields each time, so a value
// landing in the wrong field shows up as well. The uint32 case expects slotSize 20 next to
// wrongType "location": one bad property does not discard the others. The int16 case shows that
// equal width is not enough, and the string "other" that unused names are never reported.
TEST(ReadRecord, UnsignedSixteenBitValuesOnly)
{
    struct Case
    {
        const char* what;
        Properties reply;
        // Cases are initialized by position, and this order differs from that of Record: location,
        // slotSize, then bayCnt.
        std::optional<uint16_t> location, slotSize, bayCnt;
        std::optional<std::string> wrongType;
    } cases[] = {
        {"a bay",
         {{"location", sdbus::Variant(uint16_t{16})}, {"slotSize", sdbus::Variant(uint16_t{20})}},
         16,
         20,
         std::nullopt,
         std::nullopt},
        {"no location",
         {{"slotSize", sdbus::Variant(uint16_t{30})}},
         std::nullopt,
         30,
         std::nullopt,
         std::nullopt},
        {"the backplane",
         {{"bayCnt", sdbus::Variant(uint16_t{8})}, {"other", sdbus::Variant(std::string("x"))}},
         std::nullopt,
         std::nullopt,
         8,
         std::nullopt},
        {"location as uint32",
         {{"location", sdbus::Variant(uint32_t{16})}, {"slotSize", sdbus::Variant(uint16_t{20})}},
         std::nullopt,
         20,
         std::nullopt,
         "location"},
        {"slot size as a string",
         {{"slotSize", sdbus::Variant(std::string("20"))}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "slotSize"},
        {"bay count as int16",
         {{"bayCnt", sdbus::Variant(int16_t{4})}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "bayCnt"},
        {"nothing", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // The case's text is added to each expectation, as the loop would otherwise hide which reply
    // failed.
    for (const auto& c : cases) {
        const Record r = readRecord(c.reply);
        EXPECT_EQ(r.location, c.location) << c.what;
        EXPECT_EQ(r.slotSize, c.slotSize) << c.what;
        EXPECT_EQ(r.bayCnt, c.bayCnt) << c.what;
        EXPECT_EQ(r.wrongType, c.wrongType) << c.what;
    }
}

} // namespace
