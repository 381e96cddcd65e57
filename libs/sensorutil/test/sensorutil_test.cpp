#include "sensorutil/sensorutil.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using bmc::sensorutil::escapeName;
using bmc::sensorutil::FlagScope;
using bmc::sensorutil::parentPath;

TEST(SensorName, RunsOfOtherCharactersBecomeOneUnderscore)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"VR Temp #1", "VR_Temp_1"},
        {"PSU1 Status", "PSU1_Status"},
        {"Rail Fail!", "Rail_Fail_"},
        {"two  spaces", "two_spaces"},
        {"x--y..z", "x_y_z"},
        {"cpu-1.vr", "cpu_1_vr"},
        {"a/b c", "a/b_c"},
        {"keep_under_scores", "keep_under_scores"},
        {"DIMM_Max_CPU1", "DIMM_Max_CPU1"},
        {"\xc3\xa9t\xc3\xa9", "_t_"},
        {"", ""},
    };
    for (const auto& [raw, escaped] : cases) {
        EXPECT_EQ(escapeName(raw), escaped) << raw;
    }
}

TEST(SensorName, EverySpaceBecomesOneUnderscore)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"CPU1 VCCIN", "CPU1_VCCIN"},
        {"two  spaces", "two__spaces"},
        {" edge ", "_edge_"},
        {"tab\there", "tab\there"},
        {"", ""},
    };
    for (const auto& [raw, underscored] : cases) {
        EXPECT_EQ(bmc::sensorutil::underscoreSpaces(raw), underscored) << raw;
    }
}

TEST(SensorPath, ParentIsEverythingBeforeTheLastElement)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/xyz/openbmc_project/sensors/misc/Intrusion", "/xyz/openbmc_project/sensors/misc"},
        {"/xyz/openbmc_project/inventory/system/board/Dimm",
         "/xyz/openbmc_project/inventory/system/board"},
        {"/top", "/"},
        {"noslash", ""},
        {"", ""},
    };
    for (const auto& [path, parent] : cases) {
        EXPECT_EQ(parentPath(path), parent) << path;
    }
}

TEST(FlagScope, ClearsTheFlagAlsoWhenLeftByAnException)
{
    bool flag = false;
    try {
        FlagScope scope(flag);
        EXPECT_TRUE(flag);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(flag);
}

} // namespace
