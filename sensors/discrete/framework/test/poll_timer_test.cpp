// PollTimer: the period runs from the end of one poll, the time scale
// applies, and a sensor that is gone or whose chain was cancelled is not
// polled again, also when its wait had already expired in the same round.

#include "discrete/poll_timer.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A polled sensor in miniature: each poll runs `onPoll`, then re-arms.
class Polled : public std::enable_shared_from_this<Polled>
{
public:
    Polled(boost::asio::io_context& io, std::chrono::nanoseconds period) : waitTimer(io, period) {}

    void pollSensor()
    {
        starts.push_back(Clock::now());
        if (onPoll) {
            onPoll(*this);
        }
        if (rearmAfterPoll) {
            ends.push_back(Clock::now());
            waitTimer.rearm(weak_from_this());
        }
    }

    std::function<void(Polled&)> onPoll;
    bool rearmAfterPoll = true;
    std::vector<Clock::time_point> starts;
    std::vector<Clock::time_point> ends;
    bmc::discrete::PollTimer waitTimer;
};

class PollTimerTest : public ::testing::Test
{
protected:
    // 1000 s scaled to 50 ms: an unscaled wait would outlast the test.
    PollTimerTest() { ::setenv("BMC_TIME_SCALE", "0.00005", 1); }
    ~PollTimerTest() override { ::unsetenv("BMC_TIME_SCALE"); }

    // Runs the loop until it is stopped or has nothing left to do.
    void run() { io.run_for(60s); }

    static constexpr std::chrono::seconds period{1000};
    static constexpr auto scaledPeriod = 50ms;
    boost::asio::io_context io;
};

TEST_F(PollTimerTest, EachPollIsOneScaledPeriodAfterTheEndOfTheLast)
{
    auto sensor = std::make_shared<Polled>(io, period);
    sensor->onPoll = [&](Polled& s) {
        if (s.starts.size() == 4) {
            s.rearmAfterPoll = false;
            io.stop();
        }
    };
    sensor->pollSensor();
    run();

    ASSERT_EQ(sensor->starts.size(), 4u);
    for (size_t i = 1; i < sensor->starts.size(); ++i) {
        EXPECT_GE(sensor->starts[i] - sensor->ends[i - 1], scaledPeriod) << "poll " << i;
    }
    EXPECT_EQ(sensor->waitTimer.period(), period);
}

TEST_F(PollTimerTest, ASensorThatIsGoneIsNotPolled)
{
    auto sensor = std::make_shared<Polled>(io, period);
    std::weak_ptr<Polled> watch = sensor;
    sensor->pollSensor();
    ASSERT_TRUE(sensor->waitTimer.pending());
    sensor.reset();
    run();
    EXPECT_TRUE(watch.expired());
}

// Two sensors whose waits expire in the same round of the loop: the first
// one's poll destroys or cancels the second, whose completion is then
// already on its way.
TEST_F(PollTimerTest, AWaitThatExpiredWithTheOtherOneEndsItsChainWhenCancelledOrDestroyed)
{
    struct Case
    {
        const char* name;
        bool destroy; // else cancel
    };
    for (const Case c : {Case{"destroyed", true}, Case{"cancelled", false}}) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context loop;
        auto first = std::make_shared<Polled>(loop, period);
        auto second = std::make_shared<Polled>(loop, period);
        std::weak_ptr<Polled> secondSeen = second;
        int secondPolls = 0;
        second->onPoll = [&](Polled&) { ++secondPolls; };
        first->onPoll = [&](Polled& s) {
            if (s.starts.size() == 2) {
                s.rearmAfterPoll = false;
                if (c.destroy) {
                    second.reset();
                } else {
                    second->waitTimer.cancel();
                    second->rearmAfterPoll = false;
                }
            }
        };
        first->pollSensor();
        second->pollSensor();
        // Both waits expire before the loop looks at them.
        std::this_thread::sleep_for(scaledPeriod * 2);
        loop.run_for(60s);

        EXPECT_EQ(first->starts.size(), 2u);
        EXPECT_EQ(secondPolls, 1) << "only the first poll, made directly";
        if (c.destroy) {
            EXPECT_TRUE(secondSeen.expired());
        } else {
            EXPECT_FALSE(second->waitTimer.pending());
        }
    }
}

// The sensors of one pass share their wake-ups, round after round, and a
// sensor that is cancelled among them leaves the others polling.
TEST_F(PollTimerTest, SensorsPolledTogetherKeepPollingAtOneWakeUp)
{
    // A longer period than the others' (2 s scaled): the first polls, made
    // one after the other outside the loop, join when they are within a
    // hundredth of it, which a slow or busy machine must not break.
    std::vector<std::shared_ptr<Polled>> sensors;
    for (int i = 0; i < 3; ++i) {
        sensors.push_back(std::make_shared<Polled>(io, period * 40));
    }
    for (auto& s : sensors) {
        s->pollSensor();
    }
    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        if (round == 3) {
            sensors[1]->waitTimer.cancel();
            sensors[1]->rearmAfterPoll = false;
        }
        // One handler at a time, until the first sensor has polled again:
        // the others polled in that same handler.
        while (sensors[0]->starts.size() < round + 1) {
            ASSERT_EQ(io.run_one_for(60s), 1u);
        }
        EXPECT_EQ(sensors[0]->starts.size(), round + 1);
        EXPECT_EQ(sensors[1]->starts.size(), round == 3 ? 3u : round + 1);
        EXPECT_EQ(sensors[2]->starts.size(), round + 1);
    }
}

// How the polls fall into wake-ups, whatever the machine's speed: the
// sensors made by one handler keep polling at one wake-up per period, also
// when their polls or the pass that made them take long; sensors of another
// period, or made by a later handler, keep their own period; none is polled
// before one period after the end of its last poll.
TEST_F(PollTimerTest, PollsArmedByOneHandlerStayOneGroup)
{
    struct Made
    {
        int period;                          // in periods of the fixture
        std::chrono::milliseconds pollCost;  // each poll takes that long
        int pass;                            // made by pass 0 or pass 1
        std::chrono::milliseconds madeAfter; // into its pass
    };
    struct Case
    {
        const char* name;
        std::vector<Made> sensors;
        std::vector<std::vector<int>> groups; // always polled at one wake-up
    };
    const auto none = 0ms;
    // A round of "slow rounds" lasts about half a period; the pass of "slow
    // pass" as long.
    const std::vector<Case> cases = {
        {"slow rounds",
         {{1, 6ms, 0, none}, {1, 6ms, 0, none}, {1, 6ms, 0, none}, {1, 6ms, 0, none}},
         {{0, 1, 2, 3}}},
        {"slow pass",
         {{1, none, 0, none}, {1, none, 0, 8ms}, {1, none, 0, 16ms}, {1, none, 0, 24ms}},
         {{0, 1, 2, 3}}},
        {"different periods",
         {{1, 2ms, 0, none}, {2, 2ms, 0, 4ms}, {1, 2ms, 0, 8ms}, {2, 2ms, 0, 12ms}},
         {{0, 2}, {1, 3}}},
        {"a sensor made late", {{1, 3ms, 0, none}, {1, 3ms, 0, 5ms}, {1, 3ms, 1, 5ms}}, {{0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context loop;
        std::vector<std::shared_ptr<Polled>> sensors;
        for (const Made& m : c.sensors) {
            sensors.push_back(std::make_shared<Polled>(loop, period * m.period));
            sensors.back()->onPoll = [cost = m.pollCost](Polled&) {
                std::this_thread::sleep_for(cost);
            };
        }
        // Each pass makes its sensors one after the other, each polled once
        // as a factory does; the second runs half a period after the first.
        auto pass = [&](int which) {
            const auto start = Clock::now();
            for (size_t i = 0; i < c.sensors.size(); ++i) {
                if (c.sensors[i].pass == which) {
                    std::this_thread::sleep_until(start + c.sensors[i].madeAfter);
                    sensors[i]->pollSensor();
                }
            }
        };
        boost::asio::post(loop, [&] { pass(0); });
        boost::asio::steady_timer later(loop, scaledPeriod / 2);
        later.async_wait([&](const boost::system::error_code&) { pass(1); });

        // One handler at a time, noting who polled in it, until every
        // sensor has polled three times after its first.
        std::vector<std::vector<int>> wakeUps;
        auto polls = [&](size_t i) { return sensors[i]->starts.size(); };
        auto done = [&] {
            for (size_t i = 0; i < sensors.size(); ++i) {
                if (polls(i) < 4) {
                    return false;
                }
            }
            return true;
        };
        while (!done()) {
            std::vector<size_t> before;
            for (size_t i = 0; i < sensors.size(); ++i) {
                before.push_back(polls(i));
            }
            ASSERT_EQ(loop.run_one_for(60s), 1u);
            std::vector<int> polled;
            for (size_t i = 0; i < sensors.size(); ++i) {
                if (polls(i) != before[i]) {
                    EXPECT_EQ(polls(i), before[i] + 1) << "sensor " << i << " polled twice";
                    polled.push_back(static_cast<int>(i));
                }
            }
            if (!polled.empty()) {
                wakeUps.push_back(polled);
            }
        }

        for (const auto& group : c.groups) {
            for (const auto& w : wakeUps) {
                const auto in = [&](int i) { return std::find(w.begin(), w.end(), i) != w.end(); };
                const bool any = std::any_of(group.begin(), group.end(), in);
                const bool all = std::all_of(group.begin(), group.end(), in);
                EXPECT_EQ(any, all) << "a group polled apart";
            }
        }
        for (size_t i = 0; i < sensors.size(); ++i) {
            const Polled& s = *sensors[i];
            for (size_t k = 1; k < s.starts.size(); ++k) {
                EXPECT_GE(s.starts[k] - s.ends[k - 1], scaledPeriod * c.sensors[i].period)
                    << "sensor " << i << ", poll " << k << " came early";
            }
        }
    }
}

TEST_F(PollTimerTest, RearmingReplacesAPendingWait)
{
    auto sensor = std::make_shared<Polled>(io, period);
    sensor->rearmAfterPoll = false;
    sensor->onPoll = [&](Polled&) { io.stop(); };
    sensor->waitTimer.rearm(std::weak_ptr<Polled>(sensor));
    sensor->waitTimer.rearm(std::weak_ptr<Polled>(sensor));
    run();
    io.restart();
    io.run_for(scaledPeriod * 4);
    EXPECT_EQ(sensor->starts.size(), 1u);
}

} // namespace
