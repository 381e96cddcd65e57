// The power library's task table and its start in the daemon's order.

#include "platformtest/power.hpp"
#include "powerpelma.h"
#include "powerpelma_sim.h"
#include "segmem.h"
#include "startup.hpp"
#include "testing/capture.hpp"
#include "testing/wait.hpp"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using bmc::platformtest::PowerBoard;
using bmc::testing::CapturedOutput;

// The entries are compared in array order, so moving a task within the table fails here just as a
// missing one does. Each task is handed the same gPowerdInfo block.
TEST(TaskTable, HoldsTheFourTasksOfTheLibrary)
{
    PowerTaskTable table;
    // Filled with 0xAB so that a byte the builder leaves alone reads as non-zero; over memory that
    // happened to be zero, the padding and reserved checks below would pass without proving a
    // write.
    std::memset(&table, 0xAB, sizeof table);
    bmc::wattkeeper::buildPowerTaskTable(table);
    const std::pair<PowerTaskEntry, const char*> tasks[] = {
        {PowerEventThread, "PowerEventThread"},
        {ReadPsuData, "ReadPsuData"},
        {ReadPowerMonitorData, "ReadPowerMonitorData"},
        {PsuLogFaultsErrors, "PsuLogFaultsErrors"},
    };
    for (int i = 0; i < POWER_TASK_COUNT; ++i) {
        SCOPED_TRACE(tasks[i].second);
        const PowerTask& t = table.tasks[i];
        EXPECT_EQ(t.entry, tasks[i].first);
        EXPECT_EQ(t.argument, &gPowerdInfo);
        EXPECT_STREQ(t.name, tasks[i].second);
        // Starts at the terminator: "ReadPsuData" has 11 characters, so bytes 11 up to the end of
        // the field must all be zero.
        for (std::size_t b = std::strlen(tasks[i].second); b < sizeof t.name; ++b) {
            ASSERT_EQ(t.name[b], '\0') << "name byte " << b;
        }
        for (uint8_t b : t.reserved) {
            ASSERT_EQ(b, 0);
        }
    }
    EXPECT_EQ(table.taskThreadCount, 6);
    EXPECT_EQ(table.rbwTableStatus, 0);
}

// One row of the start-up test: `settings` steers the simulator, the other fields are what
// initialize must return, store in the table and log exactly once.
struct Case
{
    const char* what;
    nlohmann::json settings;
    int result;
    int rbwStatus;
    const char* message;
};

TEST(Initialize, StartsTheLibraryInOrder)
{
    // The two failures differ in weight. A failed rbw table still gives result 0 and only leaves
    // the status at 0, while failed immortal threads give result 4.
    const Case cases[] = {
        {"all well", nlohmann::json::object(), 0, 1, "[initialize]:SUCCESS"},
        {"rbw table fails",
         {{"results", {{"init_rbw_table", 0}}}},
         0,
         0,
         "[initialize]: Failed to init rbw table, exit"},
        {"no immortal threads",
         {{"results", {{"QuorCreateImmortalThreads", -1}}}},
         4,
         1,
         "initialize: QuorCreateImmortalThreads() failed!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PowerBoard board;
        board.settings(c.settings);
        PowerTaskTable table;
        bmc::wattkeeper::buildPowerTaskTable(table);
        updateSeverity(5);
        CapturedOutput err(2);
        EXPECT_EQ(bmc::wattkeeper::initialize(table), c.result);
        EXPECT_EQ(table.rbwTableStatus, c.rbwStatus);
        EXPECT_EQ(err.count(c.message), 1u) << err.text();
        updateSeverity(2);

        std::vector<std::string> order;
        for (const auto& call : board.calls()) {
            if (call["call"] != "updateSeverity") { // the test's own
                order.push_back(call["call"]);
            }
        }
        // The same six calls are expected in every row: a failing init_rbw_table does not cut the
        // sequence short, and the thread creation that can fail comes last.
        EXPECT_EQ(order, (std::vector<std::string>{"QuorCreateTaskThreads", "PowerManagerInit",
                                                   "init_rbw_table", "PowerPSUMgmtInit",
                                                   "PowerMonInit", "QuorCreateImmortalThreads"}));
        EXPECT_EQ(board.calls("QuorCreateTaskThreads")[0]["count"], 6);
        EXPECT_EQ(board.calls("PowerPSUMgmtInit")[0]["rbwTableStatus"], c.rbwStatus);
        EXPECT_EQ(board.calls("QuorCreateImmortalThreads")[0]["count"], 4);
        // Running, the library marks itself active.
        auto active = [] {
            uint8_t flag = 0;
            Quor_shm_memread(16, &flag, 656, 1);
            return flag;
        };
        // The flag may be raised a little after initialize returns, hence the wait on success;
        // after a failure it is read once.
        if (c.result == 0) {
            EXPECT_TRUE(bmc::testing::waitFor([&] { return active() == 1; }));
        } else {
            EXPECT_EQ(active(), 0);
        }
        // Stopped inside the loop, while this row's table and board still exist.
        powerpelma_sim_stop();
    }
}

} // namespace
