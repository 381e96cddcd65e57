// Host power and POST tracking against fake host and operating-system state
// services, with the clocks run fast.

#include "threshold_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace bmc::threshold;
using namespace bmc::threshold::testing;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class PowerStateTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        daemon.loop.stop();
        releasePowerMatch();
    }

    void setup()
    {
        daemon.loop.onLoop([&] {
            setupPowerMatch(daemon.conn);
            return 0;
        });
    }
    bool hostOn() { return daemon.hostOn(); }
    bool postComplete()
    {
        return daemon.loop.onLoop([] { return biosPostComplete(); });
    }

    bmc::testing::PrivateBus bus;
    SensorDaemon daemon;
};

TEST_F(PowerStateTest, BeforeSetupTheStateIsNotKnown)
{
    EXPECT_THROW(hostPoweredOn(), std::runtime_error);
    try {
        hostPoweredOn();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Power Match Not Created");
    }
    EXPECT_FALSE(postMatchCreated());
}

TEST_F(PowerStateTest, AHostRunningAtStartIsTrustedAtTheFirstReply)
{
    ScopedEnv scale("BMC_TIME_SCALE", "100"); // a 10 s delay would be noticed
    auto host = fakeHost(hostRunning);
    auto os = fakeOs("xyz.openbmc_project.State.OperatingSystem.Status.OSStatus.Standby");
    daemon.loop.start();
    setup();
    ASSERT_TRUE(waitFor([&] { return hostOn(); }, 5s));
    ASSERT_TRUE(waitFor([&] { return postComplete(); }, 5s))
        << "a state that only ends in Inactive is not Inactive";
}

TEST_F(PowerStateTest, SignalsFollowTheStatesAndRunningTakesTheDelay)
{
    ScopedEnv scale("BMC_TIME_SCALE", "0.2"); // 10 s -> 2 s
    auto host = fakeHost(hostRunning);
    auto os = fakeOs("Inactive");
    daemon.loop.start();
    setup();
    // Once the start-up reply is in, only signals change the state.
    ASSERT_TRUE(waitFor([&] { return hostOn(); }));
    host->set(hostOff);
    ASSERT_TRUE(waitFor([&] { return !hostOn(); }));

    // Taken before the change is sent: the daemon's delay cannot start
    // earlier, so the bound holds however the threads are scheduled.
    const auto on = Clock::now();
    host->set(hostRunning);
    ASSERT_TRUE(waitFor([&] { return hostOn(); }));
    EXPECT_GE(Clock::now() - on, bmc::scaled(10s));

    host->set("Running"); // not ".Running": off, at once
    ASSERT_TRUE(waitFor([&] { return !hostOn(); }));

    os->set("xyz.openbmc_project.State.OperatingSystem.Status.OSStatus.Inactive");
    ASSERT_TRUE(waitFor([&] { return postComplete(); }));
    os->set("Inactive");
    ASSERT_TRUE(waitFor([&] { return !postComplete(); }));
}

TEST_F(PowerStateTest, ASecondRunningRestartsTheDelayAndOffCancelsIt)
{
    ScopedEnv scale("BMC_TIME_SCALE", "0.2"); // 10 s -> 2 s
    auto host = fakeHost(hostRunning);
    daemon.loop.start();
    setup();
    ASSERT_TRUE(waitFor([&] { return hostOn(); }));
    host->set(hostOff);
    ASSERT_TRUE(waitFor([&] { return !hostOn(); }));

    host->set(hostRunning);
    std::this_thread::sleep_for(bmc::scaled(6s));
    ASSERT_FALSE(hostOn());
    host->set("xyz.openbmc_project.State.Host.HostState.Quiesced");
    const auto second = Clock::now(); // before the signal, as above
    host->set(hostRunning);
    ASSERT_TRUE(waitFor([&] { return hostOn(); }));
    EXPECT_GE(Clock::now() - second, bmc::scaled(10s)) << "measured from the second signal";

    host->set(hostOff);
    ASSERT_TRUE(waitFor([&] { return !hostOn(); }));
    host->set(hostRunning);
    host->set(hostOff);
    std::this_thread::sleep_for(bmc::scaled(15s));
    EXPECT_FALSE(hostOn()) << "powered off during the delay";
}

TEST_F(PowerStateTest, AnAbsentServiceIsAskedThreeTimesAndFollowedWhenItAppears)
{
    ScopedEnv scale("BMC_TIME_SCALE", "0.01"); // 15 s -> 150 ms
    auto failing = std::make_unique<FailingService>(hostStateService);
    daemon.loop.start();
    CapturedOutput err(2);
    const auto start = Clock::now();
    setup();
    setup(); // every sensor calls it; only the first does anything
    ASSERT_TRUE(waitFor([&] { return failing->calls("Get") >= 3; }));
    EXPECT_GE(Clock::now() - start, bmc::scaled(30s));
    std::this_thread::sleep_for(bmc::scaled(45s));
    EXPECT_EQ(failing->calls("Get"), 3);
    EXPECT_EQ(err.count("error getting power status "), 1u);
    EXPECT_FALSE(hostOn());

    // The retries are spent; the service that comes up now is still followed.
    failing.reset();
    auto host = fakeHost(hostRunning);
    ASSERT_TRUE(waitFor([&] { return hostOn(); }));
    host->set(hostOff);
    ASSERT_TRUE(waitFor([&] { return !hostOn(); }));
}

TEST_F(PowerStateTest, SignalsFromAnotherSenderAreIgnored)
{
    ScopedEnv scale("BMC_TIME_SCALE", "0.01");
    auto host = fakeHost(hostRunning);
    daemon.loop.start();
    setup();
    ASSERT_TRUE(waitFor([&] { return hostOn(); }));

    FakeBus impostor({"bmc.test.Impostor"});
    impostor.start();
    impostor.loop.onLoop([&] {
        impostor.conn->emitSignal(hostStatePath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", std::string(hostStateInterface),
                                  std::map<std::string, sdbus::Variant>{
                                      {"CurrentHostState", sdbus::Variant(std::string(hostOff))}},
                                  std::vector<std::string>{});
        return 0;
    });
    // Once the daemon answers a call made after the signal, it has seen it.
    impostor.loop.onLoop([&] {
        impostor.conn->call(sensorService, "/", "org.freedesktop.DBus.Peer", "Ping");
        return 0;
    });
    EXPECT_TRUE(hostOn());
}

} // namespace
