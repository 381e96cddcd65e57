// The compiled-in CPLD name table: its shape, the rows other programs
// address by number, and its two forms (the library's packed one, the
// tools' rows of 64 bytes) alike row for row.

#include "cpld_name_table.hpp"
#include "pin_map_internal.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <string_view>

namespace {

using bmc::pinmap::cpldNameRows;
using bmc::pinmap::cpldNameWidth;

// Reads rows of the packed name table through one small accessor and checks them against the
// fixed-width copy, the section markers, a list of known row numbers and the normalised names. Row
// numbers are the contract here: inserting or removing a row shifts all later ones and breaks
// these expectations.
std::string_view row(int r)
{
    return bmc::pinmap::cpldName(static_cast<std::size_t>(r));
}

TEST(CpldNameTable, TheToolsCopyHoldsTheSameRows)
{
    static_assert(sizeof cpld_name_table == 1898 * 64);
    for (int r = 0; r < static_cast<int>(cpldNameRows); ++r) {
        // The length is bounded by the slot width, so a slot without a terminator is not read past
        // its end.
        const std::string_view slot{cpld_name_table[r],
                                    ::strnlen(cpld_name_table[r], cpldNameWidth)};
        ASSERT_EQ(slot, row(r)) << "row " << r;
        // The rest of the slot is zero, as the rows form promises.
        for (std::size_t i = slot.size(); i < cpldNameWidth; ++i) {
            ASSERT_EQ(cpld_name_table[r][i], '\0') << "row " << r;
        }
    }
}

TEST(CpldNameTable, MarkersDelimitPinsAndGroups)
{
    EXPECT_EQ(row(0), "start");
    EXPECT_EQ(row(1765), "end");
    EXPECT_EQ(row(1766), "start");
    EXPECT_EQ(row(1897), "end");

    int pins = 0;
    int groups = 0;
    std::size_t longest = 0;
    for (int r = 0; r < static_cast<int>(cpldNameRows); ++r) {
        // Strictly shorter than the width, so at least one zero byte always ends the name in its
        // slot.
        ASSERT_LT(row(r).size(), cpldNameWidth) << "row " << r;
        ASSERT_EQ(row(r).find('\0'), std::string_view::npos) << "row " << r;
        longest = std::max(longest, row(r).size());
        if (r == 0 || r == 1765 || r == 1766 || r == 1897) {
            continue;
        }
        // Rows 1 to 1764 count as pins and 1767 to 1896 as groups, which gives 1764 and 130.
        EXPECT_TRUE(row(r).starts_with("MM_")) << "row " << r << ": " << row(r);
        (r < 1765 ? pins : groups) += 1;
    }
    EXPECT_EQ(pins, 1764);
    EXPECT_EQ(groups, 130);
    EXPECT_EQ(longest, 44U);
}

TEST(CpldNameTable, RowsUsedByNumber)
{
    const std::map<int, std::string_view> used{
        {1, "MM_CPLD_MAJOR_REV_3"},      {17, "MM_PLANAR_TYPE"},
        {143, "MM_KAVO_PRES_N"},         {288, "MM_HOLDS5_OCP_INPROGRESS_N"},
        {340, "MM_SYSTEM_PWRGOOD"},      {797, "MM_LOM_PRES_N"},
        {1763, "MM_ZERO_BIT"},           {1764, "MM_ONE_BIT"},
        {1767, "MM_MAJOR_REV"},          {1802, "MM_KAVO_PRES"},
        {1896, "MM_MIN_PSU_BUDGET_CNT"},
    };
    for (const auto& [r, name] : used) {
        EXPECT_EQ(row(r), name) << "row " << r;
    }
    // Front OCP slot n's inventory bit is row 1683 + n.
    for (int n = 1; n <= 32; ++n) {
        // Slot 1 is row 1684 and slot 32 is row 1715.
        EXPECT_EQ(row(1683 + n), "MM_FOCP" + std::to_string(n) + "_INVENTORY");
    }
}

TEST(CpldNameTable, OnlyKavoPresenceNormalisesTwice)
{
    std::map<std::string_view, int> seen;
    std::vector<std::pair<int, int>> equal;
    for (int r = 1; r <= 1896; ++r) {
        if (r == 1765 || r == 1766) {
            continue;
        }
        // The first row with a name stays in the map, so a repeat is recorded as (first row, later
        // row). MM_KAVO_PRES_N in row 143 loses prefix and suffix, MM_KAVO_PRES in row 1802 only
        // the prefix, and both become KAVO_PRES.
        const auto [it, fresh] = seen.try_emplace(bmc::pinmap::normalise(row(r)), r);
        if (!fresh) {
            equal.emplace_back(it->second, r);
        }
    }
    EXPECT_EQ(equal, (std::vector<std::pair<int, int>>{{143, 1802}}));
}

} // namespace
