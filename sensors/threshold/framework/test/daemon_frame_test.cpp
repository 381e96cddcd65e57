// The daemon frame: which configuration signals start a creation pass, the
// settle timer that turns a burst into one pass, and how runDaemon ends.

#include "threshold/daemon_frame.hpp"
#include "threshold_test_support.hpp"

#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace bmc::threshold;
using namespace bmc::threshold::testing;

const std::string dimm = "xyz.openbmc_project.Configuration.DIMMSensors";
const std::string configPath = "/xyz/openbmc_project/inventory/system/board/Board/DIMM";

class FrameTest : public ::testing::Test
{
protected:
    void start()
    {
        daemon.loop.onLoop([&] {
            frame = std::make_unique<DaemonFrame>(daemon.loop.io, daemon.conn);
            frame->watchConfiguration({dimm}, [this] { ++passes; });
            return 0;
        });
        daemon.loop.start();
    }
    void TearDown() override
    {
        daemon.loop.stop();
        frame.reset();
    }

    bmc::testing::PrivateBus bus;
    FakeEntityManager em;
    SensorDaemon daemon;
    std::unique_ptr<DaemonFrame> frame;
    std::atomic<int> passes{0};
};

TEST_F(FrameTest, ABurstOfSignalsGivesOnePassAfterItsLastSignal)
{
    start();
    using Clock = std::chrono::steady_clock;
    Clock::time_point last;
    for (int i = 0; i < 5; ++i) {
        // Before the signal leaves: the daemon's settle timer cannot start
        // earlier.
        last = Clock::now();
        em.emitChanged(configPath, i % 2 == 0 ? dimm : dimm + ".Thresholds0");
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(waitFor([&] { return passes == 1; }));
    EXPECT_GE(Clock::now() - last, 1s);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(passes, 1);
}

TEST_F(FrameTest, SignalsOutsideTheConfigurationDoNotReachTheDaemon)
{
    ScopedEnv scale("BMC_TIME_SCALE", "0.1");
    start();
    FakeBus impostor({"bmc.test.Impostor"});
    impostor.start();
    em.emitChanged("/xyz/openbmc_project/sensors/DIMM", dimm);
    em.emitChanged(configPath, "xyz.openbmc_project.Configuration.DIMMSensorsExtra");
    em.emitChanged(configPath, "xyz.openbmc_project.Configuration.Other");
    impostor.loop.onLoop([&] {
        impostor.conn->emitSignal(
            configPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", dimm,
            std::map<std::string, sdbus::Variant>{}, std::vector<std::string>{});
        return 0;
    });
    std::this_thread::sleep_for(bmc::scaled(3s));
    EXPECT_EQ(passes, 0);
    em.emitChanged(configPath, dimm);
    EXPECT_TRUE(waitFor([&] { return passes == 1; }));
}

// runDaemon in a child process of its own: its exit status.
int runInChild(const DaemonFactory& make)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(runDaemon("frame-test", make));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RunDaemon, EndsWithZeroOnTerminationAndNonZeroOnAFatalError)
{
    bmc::testing::PrivateBus bus;
    EXPECT_EQ(runInChild([](boost::asio::io_context& io, const auto&) {
                  boost::asio::post(io, [] { std::raise(SIGTERM); });
                  return std::shared_ptr<void>();
              }),
              0);
    // A name the bus does not let the daemon own.
    EXPECT_EQ(runInChild([](boost::asio::io_context& io, const auto& conn) {
                  auto frame = std::make_shared<DaemonFrame>(io, conn);
                  frame->start("xyz.openbmc_project.NotOurs", [] {});
                  return frame;
              }),
              1);
    // An exception that leaves a handler of the loop.
    EXPECT_EQ(runInChild([](boost::asio::io_context& io, const auto&) {
                  boost::asio::post(io, [] { throw std::runtime_error("fatal"); });
                  return std::shared_ptr<void>();
              }),
              1);
}

} // namespace
