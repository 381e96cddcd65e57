// Node-manager time synchronisation against the simulator's settings and
// time manager: when the controller clock is set, how the method is
// switched around it, and the retries while the time manager fails.

#include "dbus/connection.hpp"
#include "fakes.hpp"
#include "platformtest/power.hpp"
#include "powerpelma.h"
#include "testing/capture.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"
#include "timesync.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

using bmc::platformtest::PowerBoard;
using bmc::testing::CapturedOutput;
using bmc::testing::waitFor;
using bmc::wattkeeper::TimeSync;
using bmc::wattkeeper::test::Fake;
using bmc::wattkeeper::test::manual;
using bmc::wattkeeper::test::ntp;
using nlohmann::json;

constexpr int64_t day = 86400;
// Shrinks the waits of the code under test: the one-second retry becomes 50 ms and the two-second
// pause 100 ms.
constexpr double timeScale = 0.05;

// The daemon's side: its connection and the synchronisation on a loop.
struct Loop : bmc::testing::LoopThread
{
    // Connection and synchronisation are made before the loop thread starts; from then on the
    // tests reach `sync` through onLoop only.
    Loop()
    {
        conn = bmc::dbus::Connection::system(io);
        sync = TimeSync::create(conn);
        start();
    }
    // The synchronisation is released on the loop thread, where its timer handler runs, so the two
    // cannot overlap. That needs a running loop, so stop() comes second.
    ~Loop()
    {
        onLoop([this] {
            sync.reset();
            return 0;
        });
        stop();
    }
    // The counter is a plain unsigned that the loop thread increments, so it is read on that
    // thread too.
    unsigned retries()
    {
        return onLoop([this] { return sync->retries(); });
    }
    std::shared_ptr<bmc::dbus::Connection> conn;
    std::shared_ptr<TimeSync> sync;
};

// Member order matters: the bus and the board are built before the two fakes that use them, and
// are destroyed after them. The environment variable is set in the constructor body, before a test
// makes its Loop.
class TimeSyncTest : public ::testing::Test
{
protected:
    TimeSyncTest()
    {
        ::setenv("BMC_TIME_SCALE", std::to_string(timeScale).c_str(), 1);
        updateSeverity(5);
        // Made at boot on a board.
        std::filesystem::create_directories(board.at("/var/lib/wattkeeper"));
    }
    ~TimeSyncTest() override
    {
        updateSeverity(2);
        ::unsetenv("BMC_TIME_SCALE");
    }

    // The time manager's clock stands at `microseconds`.
    void standingClock(uint64_t microseconds) const
    {
        // With a fixed value, the time read by setBMCTime is known to the microsecond, which the
        // boundary rows of the first test need.
        board.write("/run/bmcsim/time/clock.json", json({{"fixed_us", microseconds}}).dump());
    }
    // Goes over the bus like a user's change, so the fake records it among its writes; tests that
    // count writes have to allow for it.
    void method(const char* value)
    {
        bmc::testing::BusClient c;
        c.set(settings.busName(), bmc::wattkeeper::syncMethodPath, bmc::wattkeeper::syncInterface,
              "TimeSyncMethod", std::string(value));
    }
    bool switched() const
    {
        return std::filesystem::exists(board.at(bmc::wattkeeper::switchedMarker));
    }
    // Skips the first `from` writes, which lets a test ignore those made before its step.
    // Properties.Set carries interface, name and value, so args[2] is the value.
    std::vector<std::string> methodWrites(std::size_t from) const
    {
        std::vector<std::string> out;
        const auto all = settings.writes("TimeSyncMethod");
        for (std::size_t i = from; i < all.size(); ++i) {
            out.push_back(all[i]["args"][2]);
        }
        return out;
    }

    bmc::testing::PrivateBus bus;
    PowerBoard board;
    Fake settings{board, "settings", bmc::wattkeeper::settingsService};
    Fake timeManager{board, "timemanager", bmc::wattkeeper::timeManagerService};
};

// Walks setBMCTime through both sides of its threshold, both methods and clock values beyond
// 32-bit signed range. The rows share one Loop and the same fakes, so each compares against counts
// taken just before its own call.
TEST_F(TimeSyncTest, TheClockFollowsANodeManagerMoreThan100DaysAhead)
{
    constexpr uint32_t now = 1780000000;   // 2026
    constexpr uint32_t late = 2240000000u; // 2040, past INT32_MAX
    struct Case
    {
        const char* what;
        const char* method;
        uint32_t t2;
        uint32_t t1;
        bool set;
        std::vector<std::string> methodWrites;
    };
    // The limit is 100 * 86400 = 8640000 s and must be exceeded: a lead of 8640001 sets the clock,
    // 8640000 does not. A t1 of 0 gives a negative lead and is left alone like any clock that is
    // behind. The manual rows expect a clock write but no method writes.
    const Case cases[] = {
        {"100 days and 1 s ahead, NTP", ntp, now, now + 100 * day + 1, true, {manual, ntp}},
        {"exactly 100 days ahead", ntp, now, now + 100 * day, false, {}},
        {"200 days behind", ntp, now, now - 200 * day, false, {}},
        {"manual method in force", manual, now, now + 100 * day + 1, true, {}},
        {"no node manager", ntp, now, 0, false, {}},
        {"controller after 2038, node manager level", ntp, late, late, false, {}},
        {"controller after 2038, node manager 101 days ahead",
         manual,
         late,
         late + 101 * day,
         true,
         {}},
        {"node manager past INT32_MAX, controller in 2026", manual, now, 3000000000u, true, {}},
    };
    Loop loop;
    for (const auto& c : cases) {
        // For 2026 the clock reads 1780000000654321 us, which divides down to 1780000000 s, so the
        // leads in the table stay whole numbers.
        SCOPED_TRACE(c.what);
        // A fraction of a second that the controller clock drops.
        const uint64_t before = uint64_t{c.t2} * 1000000 + 654321;
        standingClock(before);
        method(c.method);
        // Counted after method(), whose own write would otherwise look like one made by
        // setBMCTime.
        const std::size_t methods = settings.writes("TimeSyncMethod").size();
        const std::size_t sets = timeManager.writes("Elapsed").size();

        CapturedOutput err(2);
        // True in every row, also where the clock is left alone: nothing to do counts as success
        // and must not cause a retry.
        EXPECT_TRUE(loop.onLoop([&] { return loop.sync->setBMCTime(c.t1); }));

        EXPECT_EQ(methodWrites(methods), c.methodWrites);
        EXPECT_FALSE(switched()) << "the method is back: nothing to mend at the next start";
        const auto elapsed = timeManager.writes("Elapsed");
        ASSERT_EQ(elapsed.size(), sets + (c.set ? 1 : 0));
        EXPECT_EQ(err.count("NTP time is not in sync NM time"), c.set ? 1u : 0u) << err.text();
        if (!c.set) {
            continue;
        }
        // Widened before multiplying: 3000000000 s is 3000000000000000 us, far beyond 32 bits.
        const uint64_t written = uint64_t{c.t1} * 1000000;
        EXPECT_EQ(elapsed.back()["args"][2].get<uint64_t>(), written);
        EXPECT_EQ(err.count("Setting BMC local time t = " + std::to_string(written)), 1u);
        if (!c.methodWrites.empty()) {
            // Manual first, the pause, the clock, NTP again.
            const auto writes = settings.writes("TimeSyncMethod");
            const double manualAt = writes[methods]["time"];
            const double ntpAt = writes[methods + 1]["time"];
            const double setAt = elapsed.back()["time"];
            // Two scaled seconds are 0.1 s; the factor 0.9 accepts 0.09 s, to allow for timing
            // tolerance between the two recorded stamps.
            EXPECT_GE(setAt - manualAt, 2 * timeScale * 0.9);
            EXPECT_LT(setAt, ntpAt);
        }
    }
}

// Without a node manager getNMEpochTime returns 0 before it logs an epochTime, the lead comes out
// negative, and the step ends as done with no retry.
TEST_F(TimeSyncTest, NoNodeManagerChangesNothing)
{
    Loop loop;
    CapturedOutput err(2);
    loop.onLoop([&] {
        loop.sync->onBmcTimeTimer();
        return 0;
    });
    EXPECT_EQ(err.count("[getNMEpochTime]: called"), 1u) << err.text();
    EXPECT_EQ(err.count("QuorNodeMgrGetTime epochTime"), 0u);
    EXPECT_EQ(err.count("setting BMC time done"), 1u);
    EXPECT_TRUE(timeManager.writes("Elapsed").empty());
    EXPECT_TRUE(settings.writes("TimeSyncMethod").empty());
    EXPECT_EQ(loop.retries(), 0u);
}

TEST_F(TimeSyncTest, ANodeManager200DaysAheadMovesTheRunningClockOnce)
{
    board.nodeManager(true, 200 * day);
    Loop loop;
    CapturedOutput err(2);
    loop.onLoop([&] {
        loop.sync->onBmcTimeTimer();
        return 0;
    });
    EXPECT_EQ(err.count("setting BMC time done"), 1u) << err.text();
    const auto elapsed = timeManager.writes("Elapsed");
    ASSERT_EQ(elapsed.size(), 1u);
    const auto ahead = static_cast<int64_t>(std::time(nullptr)) + 200 * day;
    const auto written = static_cast<int64_t>(elapsed[0]["args"][2].get<uint64_t>() / 1000000);
    // Both sides come from running clocks read at different moments, hence a tolerance of a minute
    // against a move of 200 days.
    EXPECT_NEAR(written, ahead, 60);
    EXPECT_EQ(methodWrites(0), (std::vector<std::string>{manual, ntp}));
    // The time manager's clock now runs 200 days ahead of this machine's.
    bmc::testing::BusClient c;
    const auto now = c.get<uint64_t>(timeManager.busName(), bmc::wattkeeper::bmcTimePath,
                                     bmc::wattkeeper::epochTimeInterface, "Elapsed");
    EXPECT_NEAR(static_cast<int64_t>(now / 1000000), ahead, 60);
}

// The settings service still answers, so the method is read as NTP, but reading Elapsed fails.
// setBMCTime returns at that point, ahead of the marker and the switch to manual, which is why no
// method write may appear.
TEST_F(TimeSyncTest, ALateTimeManagerIsAskedAgainEverySecond)
{
    board.nodeManager(true, 200 * day);
    timeManager.stop();
    Loop loop;
    CapturedOutput err(2);
    loop.onLoop([&] {
        loop.sync->onBmcTimeTimer();
        return 0;
    });
    ASSERT_TRUE(waitFor([&] { return loop.retries() >= 3; }));
    EXPECT_GE(err.count("setBMCTime :Error making DBus call: "), 3u) << err.text();
    EXPECT_TRUE(settings.writes("TimeSyncMethod").empty()) << "nothing changed while it failed";

    timeManager.start();
    ASSERT_TRUE(waitFor([&] { return err.count("setting BMC time done") == 1; })) << err.text();
    const unsigned retries = loop.retries();
    // Each failed step adds one to the counter and logs one "triggered" line, so the two must
    // agree once the last step has succeeded.
    EXPECT_EQ(err.count("setting BMC time triggered"), retries);
    EXPECT_EQ(timeManager.writes("Elapsed").size(), 1u);
    // Done: nothing is scheduled any more.
    std::this_thread::sleep_for(std::chrono::duration<double>(5 * timeScale));
    EXPECT_EQ(loop.retries(), retries);
}

// The first clock write is refused. NTP must still come back before the retry, and the retry must
// do the whole switch again, giving manual, NTP, manual, NTP. The refused write is recorded too,
// so Elapsed shows two.
TEST_F(TimeSyncTest, AFailedSetRestoresNtpAndTriesAgain)
{
    board.nodeManager(true, 200 * day);
    standingClock(uint64_t{1780000000} * 1000000);
    timeManager.fail("org.freedesktop.DBus.Properties", "Set", 1);
    Loop loop;
    CapturedOutput err(2);
    loop.onLoop([&] {
        loop.sync->onBmcTimeTimer();
        return 0;
    });
    ASSERT_TRUE(waitFor([&] { return err.count("setting BMC time done") == 1; })) << err.text();
    EXPECT_EQ(loop.retries(), 1u);
    EXPECT_EQ(methodWrites(0), (std::vector<std::string>{manual, ntp, manual, ntp}));
    EXPECT_EQ(timeManager.writes("Elapsed").size(), 2u);
}

// Stages the state a killed run leaves behind: the marker on disk and the method at manual. No
// node manager is set up, so every write to NTP comes from the restoring and none from a clock
// change.
TEST_F(TimeSyncTest, AMethodAnEarlierRunLeftAtManualIsSetBackFirst)
{
    board.write(bmc::wattkeeper::switchedMarker, std::string(ntp) + "\n");
    method(manual);
    // Armed after the test's own write, which would otherwise use up one of the two failures.
    // Tries one and two fail and the third succeeds, hence two retries.
    settings.fail("org.freedesktop.DBus.Properties", "Set", 2);
    Loop loop;
    CapturedOutput err(2);
    loop.onLoop([&] {
        loop.sync->onBmcTimeTimer();
        return 0;
    });
    // Tried again every second, like any step that fails, until written;
    // only then is the mark gone and the step goes on.
    ASSERT_TRUE(waitFor([&] { return err.count("setting BMC time done") == 1; })) << err.text();
    EXPECT_EQ(loop.retries(), 2u);
    EXPECT_EQ(err.count("restoreSwitchedMethod, an earlier run left TimeSyncMethod switched to "
                        "Manual: setting NTP"),
              3u);
    EXPECT_EQ(err.count("setTimeSyncMethod :Error making DBus call: "), 2u);
    EXPECT_EQ(methodWrites(0), (std::vector<std::string>{manual, ntp, ntp, ntp}))
        << "the test's own write, then the three tries";
    EXPECT_FALSE(switched());
    // A failed restore ends the step before the node manager is asked, so three steps make one
    // call.
    EXPECT_EQ(err.count("[getNMEpochTime]: called"), 1u) << "the step proper once restored";

    // Without the mark a manual method is the user's and stays.
    method(manual);
    const std::size_t writes = settings.writes("TimeSyncMethod").size();
    loop.onLoop([&] {
        loop.sync->onBmcTimeTimer();
        return 0;
    });
    EXPECT_EQ(settings.writes("TimeSyncMethod").size(), writes);
}

} // namespace
