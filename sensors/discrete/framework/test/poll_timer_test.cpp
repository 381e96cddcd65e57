// PollTimer: the period runs from the end of one poll, the time scale
// applies, and a sensor that is gone or whose chain was cancelled is not
// polled again, also when its wait had already expired in the same round.

#include "discrete/poll_timer.hpp"

#include <boost/asio/io_context.hpp>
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
    discrete::PollTimer waitTimer;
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
