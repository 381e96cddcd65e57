// The CPLD authentication service on a private bus, with a test back end at
// the board's /usr/bin/gatesig (it records each request and ends with the
// next code of a list, held while a file says so) and a root-of-trust
// sensor service of the test's own that records every bit pushed to it.

#include "cpld_auth.hpp"
#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "helpers.hpp"
#include "platformtest/board.hpp"
#include "quordbusintf/rot_sensor.hpp"
#include "testing/bus_client.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using bmc::gatesig_bridge::cpldAuth;
using bmc::testing::BusClient;
using bmc::testing::waitFor;

namespace {

constexpr const char* authIface = "xyz.openbmc_project.CPLD_AUR.auth";
constexpr const char* statePrefix = "xyz.openbmc_project.CPLD_AUR.auth.AuthState.";

// The sensor service's name is not one of the test names: let root own it
// and call it, as its own policy does on the board.
const std::vector<std::string> sensorPolicy{
    "<policy user=\"root\"><allow own=\"xyz.openbmc_project.TrustProbe\"/>"
    "<allow send_destination=\"xyz.openbmc_project.TrustProbe\"/></policy>"};

constexpr const char* backendScript = R"(#!/bin/sh
# Test back end: records its request, waits while "hold" exists, then ends
# with the next line of "codes" (the last one again when they run out);
# "kill" ends it by SIGKILL.
dir="$BMC_SYSROOT/backend"
echo "$1" >> "$dir/runs"
n=$(wc -l < "$dir/runs")
code=$(sed -n "${n}p" "$dir/codes")
[ -n "$code" ] || code=$(tail -n 1 "$dir/codes")
while [ -e "$dir/hold" ]; do sleep 0.01; done
[ "$code" = kill ] && kill -KILL $$
exit "$code"
)";

struct Push
{
    double value;
    uint16_t bit;
};

// The root-of-trust sensor service as the pushers see it: the name, the
// sensor object with its Value interface (updateBitValue recorded) and the
// sensor's announcement.
class SensorService : public bmc::testing::LoopThread
{
public:
    explicit SensorService(bool serveNow)
    {
        conn_ = bmc::dbus::Connection::system(io);
        // Served before the name is taken: whoever sees the new owner finds
        // the sensor.
        if (serveNow) {
            serve();
        }
        conn_->requestName(bmc::gatesig_bridge::sensorService);
        start();
    }
    ~SensorService() { stop(); }

    // Serves the sensor (on the service's loop once it runs).
    void serve()
    {
        onLoop([this] {
            value_ = bmc::dbus::Interface::create(conn_, bmc::gatesig_bridge::sensorPath,
                                                  bmc::gatesig_bridge::sensorValueInterface);
            value_->registerProperty("Value", 0.0);
            value_->registerMethod("updateBitValue", [this](double v, uint16_t bit) {
                std::lock_guard lock(mutex_);
                pushes_.push_back({v, bit});
            });
            value_->initialize();
            sensor_ = std::make_unique<sdbusplus::xyz::openbmc_project::RoT::server::sensor>(
                conn_, bmc::gatesig_bridge::sensorPath);
        });
    }
    void announce()
    {
        onLoop([this] { sensor_->sensorInitializedSignal(); });
    }

    std::vector<Push> pushes() const
    {
        std::lock_guard lock(mutex_);
        return pushes_;
    }
    std::size_t count() const { return pushes().size(); }
    // Waits for push number `n` (1 = the first) and returns it.
    std::optional<Push> waitPush(std::size_t n) const
    {
        if (!waitFor([&] { return count() >= n; })) {
            return std::nullopt;
        }
        return pushes()[n - 1];
    }

private:
    std::shared_ptr<bmc::dbus::Connection> conn_;
    std::shared_ptr<bmc::dbus::Interface> value_;
    std::unique_ptr<sdbusplus::xyz::openbmc_project::RoT::server::sensor> sensor_;
    mutable std::mutex mutex_;
    std::vector<Push> pushes_;
};

class Bridge : public ::testing::Test
{
protected:
    Bridge()
    {
        board.write("/usr/bin/gatesig", backendScript);
        ::chmod(board.at("/usr/bin/gatesig").c_str(), 0755);
        std::filesystem::create_directories(board.at("/backend"));
        client.watch("type='signal',interface='xyz.openbmc_project.CPLD_AUR.auth',"
                     "member='AuthFinished'");
    }
    ~Bridge() override
    {
        release();
        // No back end is left behind: the last one is waited for.
        if (auth) {
            waitFor([&] { return !loop.onLoop([&] { return auth->running(); }); });
        }
        loop.stop();
        auth.reset();
    }

    void codes(const std::string& lines) { board.write("/backend/codes", lines); }
    void hold() { board.write("/backend/hold", ""); }
    void release() { std::filesystem::remove(board.at("/backend/hold")); }
    std::vector<std::string> runs() const
    {
        std::istringstream in(board.read("/backend/runs"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    void startBridge()
    {
        conn = bmc::dbus::Connection::system(loop.io);
        conn->requestName(bmc::gatesig_bridge::busName);
        auth = std::make_unique<cpldAuth>(conn, bmc::gatesig_bridge::objectPath, loop.io);
        loop.start();
    }

    std::string property(const std::string& member)
    {
        return client.get<std::string>(bmc::gatesig_bridge::busName,
                                       bmc::gatesig_bridge::objectPath, authIface, member);
    }
    std::string state()
    {
        const std::string s = property("authStatus");
        return s.rfind(statePrefix, 0) == 0 ? s.substr(std::string(statePrefix).size()) : s;
    }
    int32_t call(const std::string& method)
    {
        int32_t result = -1;
        auto reply = client.call(bmc::gatesig_bridge::busName, bmc::gatesig_bridge::objectPath,
                                 authIface, method);
        if (method != "cpldAuthTrigger") {
            reply >> result;
        }
        return result;
    }
    std::size_t finished()
    {
        client.pump(0ms);
        return client.count("AuthFinished");
    }

    // Every message logged so far that contains `text`.
    std::size_t logged(const std::string& text)
    {
        for (auto& m : log.take()) {
            messages.push_back(std::move(m));
        }
        return static_cast<std::size_t>(
            std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) { return m.find(text) != std::string::npos; }));
    }
    bool waitLogged(const std::string& text, std::size_t times = 1)
    {
        return waitFor([&] { return logged(text) >= times; });
    }
    // Waits for the end of back-end run number `n`, its result handled:
    // the loop answers a call only after the handler is done.
    bool waitRunHandled(std::size_t n)
    {
        const bool ended = waitLogged("CpldAuth backend return status", n);
        state();
        return ended;
    }

    bmc::platformtest::TempBoard board;
    bmc::gatesign::test::LogCapture log{board.at("/dev/log")};
    bmc::testing::PrivateBus bus{sensorPolicy};
    BusClient client;
    bmc::testing::LoopThread loop;
    std::shared_ptr<bmc::dbus::Connection> conn;
    std::unique_ptr<cpldAuth> auth;
    std::vector<std::string> messages;
};

struct ExitCodeCase
{
    const char* code;
    const char* state; // after the run
    bool pushed;       // whether the run pushes the bit
    double bit;        // the bit as pushed when the sensor shows up (none while unknown)
};

class ExitCode : public Bridge, public ::testing::WithParamInterface<ExitCodeCase>
{};

// Each result of the back end, at start and on cpldAuthTrigger: the state,
// the sensor bit (pushed when the sensor appears after the start-up run,
// and by a later run when the state changed) and AuthFinished only for the
// start-up run.
TEST_P(ExitCode, SetsTheStateTheBitAndAnnouncesOnlyTheStartUpRun)
{
    const auto& c = GetParam();
    codes(c.code);
    startBridge();
    ASSERT_TRUE(waitFor([&] { return finished() == 1; }));
    EXPECT_EQ(property("authReady"), "true");
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(runs(), std::vector<std::string>{"1"});

    // The sensor service starts later and announces its sensor: the state
    // reached meanwhile is pushed; a state still unknown is not (a pass
    // would be made up).
    SensorService sensor(true);
    sensor.announce();
    if (std::string(c.state) == "Unknown") {
        ASSERT_TRUE(waitLogged("No CPLD Auth outcome yet, nothing to push"));
    } else {
        const auto first = sensor.waitPush(1);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->bit, 5);
        EXPECT_EQ(first->value, c.bit);
    }

    // The probe at the new owner and the signal both come: settle.
    ASSERT_TRUE(waitLogged("Sensor Path:", 2));
    state();
    if (std::string(c.state) == "Unknown") {
        EXPECT_EQ(sensor.count(), 0U);
    }
    const std::size_t before = sensor.count();
    call("cpldAuthTrigger");
    ASSERT_TRUE(waitRunHandled(2));
    EXPECT_EQ(runs(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(sensor.count(), before + (c.pushed ? 1 : 0));
    for (const auto& p : sensor.pushes()) {
        EXPECT_EQ(p.value, c.bit);
        EXPECT_EQ(p.bit, 5);
    }
    EXPECT_EQ(finished(), 1U) << "a request-2 run announces nothing";
    EXPECT_EQ(property("authReady"), "true");
}

INSTANTIATE_TEST_SUITE_P(Codes, ExitCode,
                         ::testing::Values(ExitCodeCase{"0", "Unknown", false, 0.0},
                                           ExitCodeCase{"6", "Failed", true, 1.0},
                                           ExitCodeCase{"9", "Passed", true, 0.0},
                                           ExitCodeCase{"36", "Unknown", false, 0.0},
                                           ExitCodeCase{"42", "InternalError", true, 1.0},
                                           // An abnormal end is an internal error.
                                           ExitCodeCase{"kill", "InternalError", true, 1.0}),
                         [](const auto& info) { return std::string("code_") + info.param.code; });

TEST_F(Bridge, RetriesUntilTheBackEndAnswersAndAnnouncesOnceAfterTheLastRun)
{
    codes("34\n34\n9\n");
    std::vector<std::size_t> runsAtSignal;
    client.onSignal = [&](sdbus::Message&, bmc::testing::Signal&) {
        runsAtSignal.push_back(runs().size());
    };
    startBridge();
    ASSERT_TRUE(waitFor([&] { return finished() == 1; }));
    EXPECT_EQ(runs(), (std::vector<std::string>{"1", "1", "1"}));
    EXPECT_EQ(runsAtSignal, std::vector<std::size_t>{3});
    EXPECT_EQ(state(), "Passed");
    EXPECT_EQ(logged("CpldAuth ret=CPLDAUTH_RETRY"), 2U);
}

// A trigger while the start-up run goes on starts no second back end: it is
// answered as busy, and the start-up run, retried with its own request,
// still ends in authReady and AuthFinished.
TEST_F(Bridge, ATriggerDuringARunStartsNothingAndTheRetryKeepsItsRequest)
{
    codes("34\n9\n6\n");
    hold();
    startBridge();
    ASSERT_TRUE(waitFor([&] { return runs().size() == 1; }));
    call("cpldAuthTrigger");
    ASSERT_TRUE(waitLogged("CPLD Auth Already in Progress"));
    EXPECT_EQ(logged("CpldAuth ret=CPLDAUTH_BUSY"), 1U);
    EXPECT_EQ(runs(), std::vector<std::string>{"1"});
    EXPECT_EQ(finished(), 0U);
    EXPECT_EQ(property("authReady"), "");
    EXPECT_EQ(state(), "Unknown");

    release();
    ASSERT_TRUE(waitFor([&] { return finished() == 1; }));
    EXPECT_EQ(runs(), (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(state(), "Passed");

    // Once the run is over a trigger starts its own.
    call("cpldAuthTrigger");
    ASSERT_TRUE(waitRunHandled(3));
    EXPECT_EQ(runs(), (std::vector<std::string>{"1", "1", "2"}));
    EXPECT_EQ(state(), "Failed");
    EXPECT_EQ(finished(), 1U);
}

TEST_F(Bridge, AMissingBackEndIsAnInternalErrorAndStillEndsTheStartUp)
{
    std::filesystem::remove(board.at("/usr/bin/gatesig"));
    SensorService sensor(true);
    startBridge();
    ASSERT_TRUE(waitFor([&] { return finished() == 1; }));
    EXPECT_EQ(property("authReady"), "true");
    EXPECT_EQ(state(), "InternalError");
    EXPECT_EQ(logged("Failed to spawn /usr/bin/gatesig. Return Code:(2):No such file or directory"),
              1U);
    EXPECT_EQ(logged("CPLD Auth Internal Error occured - ret=:127"), 1U);
    ASSERT_TRUE(waitFor([&] {
        const auto p = sensor.pushes();
        return !p.empty() && p.back().value == 1.0 && p.back().bit == 5;
    }));
}

// The bit reaches the sensor whichever starts first, and again from every
// new process of the sensor service, whether its sensor is there at once or
// comes later with its announcement.
TEST_F(Bridge, PushesTheBitWhicheverStartsFirstAndAfterEachSensorRestart)
{
    codes("6");
    {
        // The sensor service was up (and had announced) before the bridge.
        SensorService early(true);
        startBridge();
        ASSERT_TRUE(waitFor([&] { return finished() == 1; }));
        ASSERT_TRUE(waitFor([&] {
            const auto p = early.pushes();
            return !p.empty() && p.back().value == 1.0;
        }));
    }
    {
        // Restarted, the sensor there before the bridge hears of the owner.
        SensorService restarted(true);
        const auto p = restarted.waitPush(1);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->value, 1.0);
        EXPECT_EQ(p->bit, 5);
    }
    {
        // Restarted, the sensor made later and announced.
        SensorService late(false);
        // The owner change has been seen (and its probe answered) by now:
        // the bridge has asked, found nothing and pushed nothing.
        ASSERT_TRUE(waitLogged("No RoT sensor yet"));
        EXPECT_EQ(late.count(), 0U);
        EXPECT_EQ(call("cpldAuthFailSensorTest"), 0);
        EXPECT_EQ(late.count(), 0U) << "nothing is sent before the sensor is there";
        late.serve();
        late.announce();
        const auto p = late.waitPush(1);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->value, 1.0);
        EXPECT_EQ(p->bit, 5);
    }
}

// Only the sensor service's own announcement counts: the same signal from
// another sender is not matched.
TEST_F(Bridge, TakesTheAnnouncementOnlyFromTheSensorService)
{
    codes("9");
    startBridge();
    ASSERT_TRUE(waitFor([&] { return finished() == 1; }));
    {
        bmc::testing::LoopThread forger;
        auto forgerConn = bmc::dbus::Connection::system(forger.io);
        forgerConn->requestName("bmc.test.Forger");
        sdbusplus::xyz::openbmc_project::RoT::server::sensor fake(forgerConn,
                                                                  bmc::gatesig_bridge::sensorPath);
        forger.start();
        forger.onLoop([&] { fake.sensorInitializedSignal(); });
        forger.stop();
    }
    SensorService sensor(false);
    sensor.serve();
    sensor.announce();
    ASSERT_TRUE(sensor.waitPush(1));
    waitLogged("BIOS RoT Sensor Initialized signal callback");
    state();
    EXPECT_EQ(logged("BIOS RoT Sensor Initialized signal callback"), 1U);
}

TEST_F(Bridge, SensorTestsSetTheStateAndPushOnlyOnceTheSensorIsThere)
{
    codes("0");
    startBridge();
    ASSERT_TRUE(waitFor([&] { return finished() == 1; }));

    EXPECT_EQ(call("cpldAuthPassSensorTest"), 0);
    EXPECT_EQ(state(), "Passed");
    EXPECT_EQ(logged("Sensor not yet initialized. Returning"), 1U);

    SensorService sensor(true);
    ASSERT_TRUE(sensor.waitPush(1));
    const std::size_t before = sensor.count();
    EXPECT_EQ(call("cpldAuthFailSensorTest"), 0);
    EXPECT_EQ(state(), "Failed");
    EXPECT_EQ(call("cpldAuthPassSensorTest"), 0);
    EXPECT_EQ(state(), "Passed");
    const auto pushes = sensor.pushes();
    ASSERT_EQ(pushes.size(), before + 2);
    EXPECT_EQ(pushes[before].value, 1.0);
    EXPECT_EQ(pushes[before + 1].value, 0.0);
    EXPECT_EQ(pushes[before + 1].bit, 5);
}

} // namespace
