// The fan type rules: the windows, the majority rule with its ties, the
// multiplexer's select levels, a fan's configuration and the platform
// strings' slots.

#include "fan_type.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bmc::airmover::FanTypeLimits;

// STD 0..300, HPS 301..600, HPG 601..900, NO 1000..1023.
FanTypeLimits sampleLimits()
{
    // The bounds are inclusive and the three type windows adjoin, so 300 is Standard and 301 is
    // Silver. Between 900 and 1000 lies a gap that no window holds; the cases below use 960 from
    // it.
    FanTypeLimits l;
    l.standard = {0, 300};
    l.silver = {301, 600};
    l.gold = {601, 900};
    l.noFan = {1000, 1023};
    return l;
}

TEST(FanTypeWindows, FirstWindowThatHoldsTheReadingWins)
{
    struct Case
    {
        uint32_t reading;
        uint8_t type;
        // A std::string, because the suffix classify returns is a const char*: two such pointers
        // would be compared by address, not by text.
        std::string suffix;
        bool present;
    };
    // 960 lies in the gap and 1010 in the no-fan window, yet both give the same result, so a
    // caller cannot tell them apart. The -5 becomes 4294967291, above each maximum.
    const std::vector<Case> cases{
        {100, bmc::airmover::standard, "_Standard", true},
        {300, bmc::airmover::standard, "_Standard", true},
        {301, bmc::airmover::silver, "_Silver", true},
        {400, bmc::airmover::silver, "_Silver", true},
        {700, bmc::airmover::gold, "_Gold", true},
        {900, bmc::airmover::gold, "_Gold", true},
        {960, bmc::airmover::noType, "_NOFan", false},
        {1010, bmc::airmover::noType, "_NOFan", false},
        // A negative text read as unsigned falls in no window.
        {static_cast<uint32_t>(-5), bmc::airmover::noType, "_NOFan", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reading);
        const auto found = bmc::airmover::classify(sampleLimits(), c.reading);
        EXPECT_EQ(found.type, c.type);
        EXPECT_EQ(found.suffix, c.suffix);
        EXPECT_EQ(found.present, c.present);
        // The check's lookup must agree with classify on the type. For 1010 it does so without the
        // no-fan window: none of the three type windows holds the reading.
        EXPECT_EQ(bmc::airmover::typeWindow(sampleLimits(), c.reading), c.type);
    }

    // Overlapping windows: the table's order decides.
    auto overlapping = sampleLimits();
    // Silver now covers both readings tested. 100 is also in Standard, which is tried before
    // Silver; 700 is also in Gold, which is tried after it.
    overlapping.silver = {0, 1023};
    EXPECT_EQ(bmc::airmover::classify(overlapping, 100).type, bmc::airmover::standard);
    EXPECT_EQ(bmc::airmover::classify(overlapping, 700).type, bmc::airmover::silver);
}

// The range takes no limits: it is fixed at 922 to 1023, apart from the configured no-fan window.
// With the sample limits, 950 is in no window at all but still counts as no fan at a check.
TEST(FanTypeWindows, NoFanIsTheCheckRange)
{
    for (const auto& [reading, none] : std::vector<std::pair<uint32_t, bool>>{
             {921, false}, {922, true}, {1023, true}, {1024, false}, {0, false}}) {
        EXPECT_EQ(bmc::airmover::isNoFanReading(reading), none) << reading;
    }
}

TEST(MajorityType, SilverMustOutnumberTheLeaderAndGoldWinsTies)
{
    struct Case
    {
        unsigned standard, silver, gold;
        uint8_t expected;
    };
    // The leader of Standard and Gold is found first, then Silver is held against it. In 2/3/1
    // Standard leads with 2 and Silver's 3 beats it; in 1/2/2 Gold leads with 2 and Silver's 2
    // does not. With 0/0/0 the tie gives Gold, and Silver's 0 is not more than 0.
    const std::vector<Case> cases{
        {1, 1, 1, bmc::airmover::gold},     // all tied
        {2, 0, 1, bmc::airmover::standard}, // two Standard and one Gold
        {2, 2, 0, bmc::airmover::standard}, // Silver ties the leader: not enough
        {0, 2, 0, bmc::airmover::silver},   // only Silver
        {0, 0, 0, bmc::airmover::gold},     // no fan in a type window
        {1, 0, 1, bmc::airmover::gold},     // Standard ties Gold
        {2, 3, 1, bmc::airmover::silver},   {1, 1, 2, bmc::airmover::gold},
        {1, 2, 2, bmc::airmover::gold},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bmc::airmover::majorityType(c.standard, c.silver, c.gold), c.expected)
            << c.standard << "/" << c.silver << "/" << c.gold;
    }
}

TEST(FanMux, IndexBitsGoToTheThreeSelectPins)
{
    // The lowest bit of the index comes first: 5 is binary 101 and gives 1, 0, 1. Only index 1
    // would reveal a reversed order, since the levels of 0, 2, 5 and 7 read the same both ways.
    const std::vector<std::pair<unsigned, std::array<int, 3>>> cases{
        {0, {0, 0, 0}}, {1, {1, 0, 0}}, {2, {0, 1, 0}}, {5, {1, 0, 1}}, {7, {1, 1, 1}}};
    for (const auto& [index, levels] : cases) {
        EXPECT_EQ(bmc::airmover::muxLevels(index), levels) << index;
    }
}

TEST(FanConfig, IndexAndNameOfTheFanItselfOrNothing)
{
    using Props = bmc::discrete::PropertyMap;
    struct Case
    {
        const char* name;
        Props properties;
        bool taken;
        // Text that the first reported problem must contain; empty for a configuration that is
        // taken.
        std::string problem;
    };
    const std::vector<Case> cases{
        {"fan",
         {{"Index", sdbus::Variant(uint64_t{3})}, {"Name", sdbus::Variant(std::string("Fan 3"))}},
         true,
         ""},
        {"index_7",
         {{"Index", sdbus::Variant(uint64_t{7})}, {"Name", sdbus::Variant(std::string("F_7"))}},
         true,
         ""},
        {"no_index", {{"Name", sdbus::Variant(std::string("Fan 3"))}}, false, "Index is missing"},
        {"no_name", {{"Index", sdbus::Variant(uint64_t{3})}}, false, "Name is missing"},
        // Index 9 is refused, not masked to position 1.
        {"index_9",
         {{"Index", sdbus::Variant(uint64_t{9})}, {"Name", sdbus::Variant(std::string("Fan 9"))}},
         false,
         "Index"},
        {"index_as_text",
         {{"Index", sdbus::Variant(std::string("3"))},
          {"Name", sdbus::Variant(std::string("Fan 3"))}},
         false,
         "Index has the wrong type"},
        {"name_as_number",
         {{"Index", sdbus::Variant(uint64_t{3})}, {"Name", sdbus::Variant(uint64_t{3})}},
         false,
         "Name has the wrong type"},
        {"name_with_slash",
         {{"Index", sdbus::Variant(uint64_t{3})}, {"Name", sdbus::Variant(std::string("Fan/3"))}},
         false,
         "Name \"Fan/3\""},
        {"empty_name",
         {{"Index", sdbus::Variant(uint64_t{3})}, {"Name", sdbus::Variant(std::string(""))}},
         false,
         "Name \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> problems;
        const auto fan = bmc::airmover::parseFanConfig(c.properties, problems);
        // An ASSERT, because the branch below dereferences the result: a mismatch ends the test
        // here, and the remaining cases do not run.
        ASSERT_EQ(fan.has_value(), c.taken);
        if (c.taken) {
            EXPECT_TRUE(problems.empty());
            EXPECT_EQ(fan->index, c.properties.at("Index").get<uint64_t>());
            // The name comes back as configured: "Fan 3" keeps its space.
            EXPECT_EQ(fan->name, c.properties.at("Name").get<std::string>());
        } else {
            // front() on an empty vector is undefined, so the test must stop here when no problem
            // was given.
            ASSERT_FALSE(problems.empty());
            EXPECT_NE(problems.front().find(c.problem), std::string::npos) << problems.front();
        }
    }
}

TEST(FanTypeLimits, BoundsAreTakenWholeOrTheWindowsRefused)
{
    using Props = bmc::discrete::PropertyMap;
    std::vector<std::string> problems;
    const auto limits =
        bmc::airmover::parseFanTypeLimits(Props{{"STDFanMaxADC", sdbus::Variant(uint64_t{300})},
                                                {"HPGFanMinADC", sdbus::Variant(uint64_t{601})}},
                                          problems);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->standard.max, 300u);
    EXPECT_EQ(limits->gold.min, 601u);
    EXPECT_EQ(limits->silver.max, 0u) << "an absent bound is 0";

    // The first value is one more than 32 bits hold and would become 0 if it were narrowed. The
    // other two stand for 300, a valid bound, but have the wrong type.
    for (const auto& bad : {sdbus::Variant(uint64_t{1} << 32), sdbus::Variant(300.0),
                            sdbus::Variant(std::string("300"))}) {
        // Emptied on each pass, so that the count of one below belongs to this value alone.
        problems.clear();
        EXPECT_FALSE(bmc::airmover::parseFanTypeLimits(Props{{"STDFanMaxADC", bad}}, problems));
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find("STDFanMaxADC"), std::string::npos) << problems[0];
    }
}

TEST(PlatformStrings, EachInItsSlotCutTo127Characters)
{
    const std::string longName(200, 'M');
    std::vector<std::string> problems;
    const auto strings = bmc::airmover::parsePlatformStrings(
        {{"PlatformName", sdbus::Variant(longName)},
         {"ThermalTableVersion", sdbus::Variant(std::string("1.2"))},
         {"PlatformOwner", sdbus::Variant(uint64_t{1})}},
        problems);
    // Only the wrongly typed owner is a problem; the table date is absent, which is not reported.
    ASSERT_EQ(problems.size(), 1u) << "the owner is no string";
    EXPECT_FALSE(strings.owner);
    EXPECT_FALSE(strings.tableDate);

    // 39440 is 39312 + 128, the end of the last slot, so all four slots just fit. The fill of 'x'
    // makes an untouched byte visible.
    std::vector<char> segment(39440, 'x');
    EXPECT_EQ(bmc::airmover::writePlatformStrings(segment.data(), segment.size(), strings), 2);
    // The string is read up to the first NUL, so its length of 127 also shows that the slot's last
    // byte was set to NUL and no longer holds the fill.
    EXPECT_EQ(std::string(segment.data() + 38928), std::string(127, 'M'));
    EXPECT_EQ(std::string(segment.data() + 39056), "1.2");
    EXPECT_EQ(segment[39184], 'x') << "an absent string leaves its slot";
    EXPECT_EQ(segment[39312], 'x');

    // A mapping that ends inside a slot: that slot and those after it are
    // not written.
    std::vector<char> small(39100, 'x');
    // The name's slot ends at 39056 and fits in 39100 bytes. The version's slot would end at
    // 39184, so it is left out whole, although "1.2" and its NUL would fit in the bytes that
    // remain.
    EXPECT_EQ(bmc::airmover::writePlatformStrings(small.data(), small.size(), strings), 1);
    EXPECT_EQ(small[39056], 'x');
    EXPECT_EQ(bmc::airmover::writePlatformStrings(nullptr, 39440, strings), 0);
}

TEST(BoardPath, UpToAndIncludingTheLastSlash)
{
    EXPECT_EQ(bmc::airmover::boardPath("/xyz/openbmc_project/inventory/system/board/Fan_1"),
              "/xyz/openbmc_project/inventory/system/board/");
    // Without a slash there is no board part, so the result is empty, not the name itself.
    EXPECT_EQ(bmc::airmover::boardPath("Fan_1"), "");
}

} // namespace
