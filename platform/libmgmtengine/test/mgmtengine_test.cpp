// The node-manager stand-in: presence and clock from the board's state.

#include "mgmtengine.h"
#include "platformtest/board.hpp"

#include <ctime>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace {

using bmc::platformtest::TempBoard;

struct Case
{
    const char* what;
    const char* state; // nullptr: no state file
    int available;
    int64_t offset; // expected clock - now, when available
};

const Case cases[] = {
    {"no state file", nullptr, 0, 0},
    {"absent", R"({"present": false, "offset": 50})", 0, 0},
    {"present, no offset", R"({"present": true})", 1, 0},
    {"200 days ahead", R"({"present": true, "offset": 17280000})", 1, 17280000},
    {"a day behind", R"({"present": true, "offset": -86400})", 1, -86400},
    {"present as a number is refused", R"({"present": 1})", 0, 0},
    {"offset as text is refused", R"({"present": true, "offset": "5"})", 0, 0},
    {"not JSON", "{", 0, 0},
};

TEST(NodeManager, AnswersAsTheBoardDescribesIt)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempBoard board;
        if (c.state != nullptr) {
            board.write("/run/bmcsim/nodemgr/state.json", c.state);
        }
        EXPECT_EQ(isNMavailable(), c.available);
        const int64_t before = std::time(nullptr);
        const int64_t clock = QuorNodeMgrGetTimeObmc();
        const int64_t after = std::time(nullptr);
        if (c.available) {
            EXPECT_GE(clock, before + c.offset);
            EXPECT_LE(clock, after + c.offset);
        } else {
            EXPECT_EQ(clock, 0);
        }
        std::istringstream calls(board.read("/run/bmcsim/nodemgr/calls.jsonl"));
        std::string first, second;
        std::getline(calls, first);
        std::getline(calls, second);
        EXPECT_NE(first.find("\"isNMavailable\""), std::string::npos);
        EXPECT_NE(second.find("\"QuorNodeMgrGetTimeObmc\""), std::string::npos);
    }
}

TEST(NodeManager, AClockOutsideThirtyTwoBitsReadsAsTheNearestEnd)
{
    TempBoard board;
    board.write("/run/bmcsim/nodemgr/state.json", R"({"present": true, "offset": -9999999999})");
    EXPECT_EQ(QuorNodeMgrGetTimeObmc(), 0u);
    board.write("/run/bmcsim/nodemgr/state.json", R"({"present": true, "offset": 9999999999})");
    EXPECT_EQ(QuorNodeMgrGetTimeObmc(), UINT32_MAX);
}

// Chassis control without a host state service to ask: what is recorded and
// returned. The power-off through the host state service is shown on the
// board (tests/integration/test_gatesig.py).
TEST(ChassisControl, RecordsEachRequest)
{
    TempBoard board;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + board.at("/no-bus")).c_str(), 1);
    EXPECT_EQ(ChassisControl_IPCClient(2), 0);  // not a power request: recorded only
    EXPECT_EQ(ChassisControl_IPCClient(0), -1); // no bus: not handed on
    EXPECT_EQ(ChassisControl_IPCClient(1), -1);
    board.write("/run/bmcsim/mgmtengine/stuck", "");
    EXPECT_EQ(ChassisControl_IPCClient(0), 0); // a stuck host takes it and stays as it is
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

    std::istringstream calls(board.read("/run/bmcsim/mgmtengine/calls.jsonl"));
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(calls, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["control"], 2);
    EXPECT_EQ(lines[0]["host"], "not a power request");
    EXPECT_EQ(lines[1]["control"], 0);
    EXPECT_EQ(lines[1]["result"], -1);
    EXPECT_EQ(lines[2]["control"], 1);
    EXPECT_EQ(lines[2]["result"], -1);
    EXPECT_EQ(lines[3]["host"], "stuck");
    EXPECT_EQ(lines[3]["result"], 0);
    for (const auto& l : lines) {
        EXPECT_EQ(l["call"], "ChassisControl_IPCClient");
    }
}

} // namespace
