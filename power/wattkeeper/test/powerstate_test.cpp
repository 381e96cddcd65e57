// The power cap and the host power state against the simulator's settings
// and host state services: what reaches the power library and segment 5,
// and how change signals are debounced.

#include "dbus/connection.hpp"
#include "fakes.hpp"
#include "platformtest/power.hpp"
#include "powerd.hpp"
#include "powerpelma.h"
#include "powerpelma_sim.h"
#include "powerstate.hpp"
#include "segmem.h"
#include "testing/capture.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"
#include "timesync.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <thread>

namespace {

using bmc::platformtest::PowerBoard;
using bmc::testing::CapturedOutput;
using bmc::testing::waitFor;
using bmc::wattkeeper::PowerState;
using bmc::wattkeeper::test::Fake;
using nlohmann::json;

// Real seconds for each second of the daemon's time, handed over in BMC_TIME_SCALE. A one-second
// debounce takes 50 ms here, and pause(3) sleeps for 150 ms.
constexpr double timeScale = 0.05;
constexpr const char* running = "xyz.openbmc_project.State.Host.HostState.Running";
constexpr const char* off = "xyz.openbmc_project.State.Host.HostState.Off";

void pause(double scaledSeconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(scaledSeconds * timeScale));
}

// A failed read records a test failure and returns 0, which is also the byte for a host that is
// off.
uint8_t hostByte()
{
    uint8_t b = 0;
    EXPECT_EQ(Quor_shm_memread(5, &b, 451, 1), 0);
    return b;
}

// A failed ASSERT returns from this helper only, so the calling test carries on with the old byte.
void setHostByte(uint8_t b)
{
    ASSERT_EQ(Quor_shm_memwrite(5, &b, 451, 1), 0);
}

// The daemon's side: its connection (owning the daemon's name, so that a
// test can make a round trip to it) and the power state on a loop.
struct Loop : bmc::testing::LoopThread
{
    Loop()
    {
        conn = bmc::dbus::Connection::system(io);
        conn->requestName(bmc::wattkeeper::busName);
        // The state is created and started on the constructing thread, before the base class's
        // start() sets the loop going, so the two threads do not use it at the same time.
        state = PowerState::create(conn, &gPowerdInfo);
        state->start();
        start();
    }
    ~Loop()
    {
        // Dropped on the loop, where its handlers run, so none can be halfway through it. stop()
        // follows because onLoop needs the loop running.
        onLoop([this] {
            state.reset();
            return 0;
        });
        stop();
    }
    // Returns once the loop has handled everything sent to it so far.
    void flush(bmc::testing::BusConnection& from)
    {
        // Messages keep their order, so the ping is handled after signals that `from` itself sent,
        // or that a fake sent before answering `from`. The empty step then queues behind whatever
        // is already waiting on the loop.
        from.call(bmc::wattkeeper::busName, "/", "org.freedesktop.DBus.Peer", "Ping");
        onLoop([] { return 0; });
    }
    // Runs `fn` on the test's thread while the loop is held, so that the
    // change signals the fakes send meanwhile are handled together, one
    // straight after the other, however long the writes took. (A fake sends
    // its signal before it answers the write.)
    template <typename F>
    void whileHeld(F fn)
    {
        // `fn` must not use onLoop or flush: both wait for the loop, which is itself waiting for
        // `fn` to finish.
        std::promise<void> held;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // The handler keeps its own copy of the shared future, because it may still be waking up
        // after whileHeld has returned and its promises are gone.
        boost::asio::post(io, [&held, released] {
            held.set_value();
            released.wait();
        });
        // Waits until the loop thread is really inside the handler; otherwise the first signals
        // could still be handled one at a time.
        held.get_future().wait();
        // Releasing from a destructor lets the loop go on even when `fn` throws.
        struct Release
        {
            std::promise<void>& p;
            ~Release() { p.set_value(); }
        } guard{release};
        fn();
    }
    std::shared_ptr<bmc::dbus::Connection> conn;
    std::shared_ptr<PowerState> state;
};

class PowerStateTest : public ::testing::Test
{
protected:
    // The members, fakes included, are already built when this body runs. The time scale is set
    // here so that it is in place before a test body makes its Loop.
    PowerStateTest()
    {
        ::setenv("BMC_TIME_SCALE", std::to_string(timeScale).c_str(), 1);
        updateSeverity(5);
        EXPECT_EQ(QuorCreateTaskThreads(6), 0);
        // No case hands over -7, so a member that still holds it afterwards was not written.
        gPowerdInfo.powerCapEnabled = -7;
        gPowerdInfo.userPowerCap = -7;
    }
    ~PowerStateTest() override
    {
        powerpelma_sim_stop();
        updateSeverity(2);
        ::unsetenv("BMC_TIME_SCALE");
    }

    void setCap(const std::string& name, const sdbus::Variant& value)
    {
        // The write goes to the settings service, not to the daemon, which learns of it only
        // through the service's change signal.
        client.call(settings.busName(), bmc::wattkeeper::powerCapPath,
                    "org.freedesktop.DBus.Properties", "Set", [&](sdbus::MethodCall& m) {
                        m << std::string(bmc::wattkeeper::powerCapInterface) << name << value;
                    });
    }
    void setHost(const std::string& property, const std::string& value)
    {
        client.set(host.busName(), bmc::wattkeeper::hostStatePath,
                   bmc::wattkeeper::hostStateInterface, property, value);
    }
    // The cap members each PwrNotifyNMPB task read, oldest first.
    std::vector<std::pair<int, int>> notified() const
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& call : board.calls("PwrNotifyNMPB")) {
            out.emplace_back(call["powerCapEnabled"], call["userPowerCap"]);
        }
        return out;
    }

    // The order matters: the fakes join the bus and keep a reference to the board, so both must be
    // built before them and destroyed after them.
    bmc::testing::PrivateBus bus;
    PowerBoard board;
    Fake settings{board, "settings", bmc::wattkeeper::settingsService};
    Fake host{board, "hoststate", bmc::wattkeeper::hostStateService,
              json({{"CurrentHostState", running}})};
    bmc::testing::BusClient client;
};

// Each row restarts the settings service with its values and has them read directly, without a
// signal. A disabled cap reaches the library as 0 and 0 whatever its value, so 3000000000, which
// is more than an int holds, is refused only when the cap is enabled.
TEST_F(PowerStateTest, CapSettingsReachThePowerLibrary)
{
    struct Case
    {
        const char* what;
        json settings;
        json library;
        // Whether PwrNotifyNMPB is expected to run. In the last row it is not, yet the members are
        // 1 and 450: they are written before the task is queued and are not put back when queueing
        // fails.
        bool queued;
        std::pair<int, int> members; // what gPowerdInfo holds afterwards
        const char* logged;
    };
    const Case cases[] = {
        {"disabled, 500 W",
         {{"PowerCapEnable", false}, {"PowerCap", 500}},
         json::object(),
         true,
         {0, 0},
         "setPowerCapSettingsValue, PowerCapEnable,No cap 500"},
        {"enabled, 450 W",
         {{"PowerCapEnable", true}, {"PowerCap", 450}},
         json::object(),
         true,
         {1, 450},
         "setPowerCapSettingsValue, PowerCapEnable,Yes cap 450"},
        {"no PowerCap in the reply",
         {{"PowerCapEnable", true}, {"omit", {"PowerCap"}}},
         json::object(),
         false,
         {-7, -7},
         "setPowerCapSettingsValue, Entering"},
        {"enabled cap above what the library holds",
         {{"PowerCapEnable", true}, {"PowerCap", 3000000000u}},
         json::object(),
         false,
         {-7, -7},
         "PowerCap 3000000000 W is above the largest cap the power library takes; not forwarded"},
        {"disabled cap above what the library holds",
         {{"PowerCapEnable", false}, {"PowerCap", 3000000000u}},
         json::object(),
         true,
         {0, 0},
         "PowerCapEnable,No cap 3000000000"},
        {"the task cannot be queued",
         {{"PowerCapEnable", true}, {"PowerCap", 450}},
         {{"results", {{"AddTask_ext", -1}}}},
         false,
         {1, 450},
         "[setPowerCap]:AddTask() failed for change Power Cap Value!"},
    };
    Loop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings.start(c.settings);
        board.settings(c.library);
        board.write("/run/bmcsim/power/calls.jsonl", "");
        gPowerdInfo.powerCapEnabled = -7;
        gPowerdInfo.userPowerCap = -7;
        CapturedOutput err(2);
        loop.onLoop([&] {
            loop.state->setPowerCapSettingsValue();
            return 0;
        });
        EXPECT_EQ(err.count(c.logged), 1u) << err.text();
        EXPECT_EQ(std::make_pair(gPowerdInfo.powerCapEnabled, gPowerdInfo.userPowerCap), c.members);
        const auto added = board.calls("AddTask_ext");
        // Members still at -7 mean that the settings were turned down before the library was
        // involved, so no attempt to queue is expected.
        const bool tried = c.members.first != -7;
        ASSERT_EQ(added.size(), tried ? 1u : 0u);
        if (tried) {
            EXPECT_EQ(added[0]["name"], "PwrNotifyNMPB");
            EXPECT_EQ(added[0]["priority"], 6);
            EXPECT_EQ(err.count("[setPowerCap]:SUCCESS"), 1u);
        }
        if (c.queued) {
            // The task runs apart from the call that queued it, so its record may appear only
            // after onLoop has returned.
            EXPECT_TRUE(waitFor([&] { return notified().size() == 1; }));
            EXPECT_EQ(notified().at(0), c.members);
            EXPECT_EQ(err.count("[setPowerCap]:after adding task for change Power Cap Value"), 1u);
        }
    }
}

TEST_F(PowerStateTest, UnusableSettingsAreThrownToTheCaller)
{
    Loop loop;
    auto read = [&] {
        // The exception is caught on the loop and turned into a word, so the test can tell a value
        // of the wrong type ("settings") from a service that does not answer ("bus").
        return loop.onLoop([&]() -> std::string {
            try {
                loop.state->setPowerCapSettingsValue();
            } catch (const bmc::wattkeeper::SettingsError& e) {
                return "settings";
            } catch (const sdbus::Error& e) {
                return "bus";
            }
            return "";
        });
    };
    settings.start({{"PowerCapEnable", true}, {"PowerCap", "450"}, {"types", {{"PowerCap", "s"}}}});
    EXPECT_EQ(read(), "settings");
    settings.start({{"PowerCapEnable", 1}, {"types", {{"PowerCapEnable", "u"}}}});
    EXPECT_EQ(read(), "settings");
    settings.stop();
    EXPECT_EQ(read(), "bus");
    EXPECT_TRUE(board.calls("AddTask_ext").empty());
}

// Three signals lead to one GetAll, a debounce after the last of them. The library gets 1 and 400
// because the values are read at that moment and not taken from the signals; the 300 in between is
// never passed on.
TEST_F(PowerStateTest, CapSignalsInQuickSuccessionAreReadOnce)
{
    Loop loop;
    // Counted from here, so that reads made while the Loop was starting do not matter.
    const std::size_t reads = settings.calls("GetAll").size();
    loop.whileHeld([&] {
        setCap("PowerCap", sdbus::Variant(uint32_t{300}));
        setCap("PowerCap", sdbus::Variant(uint32_t{400}));
        setCap("PowerCapEnable", sdbus::Variant(true));
    });
    const double last = settings.writes("PowerCapEnable").back()["time"];
    ASSERT_TRUE(waitFor([&] { return notified().size() == 1; }));
    EXPECT_EQ(notified()[0], std::make_pair(1, 400));
    const auto getAll = settings.calls("GetAll");
    ASSERT_EQ(getAll.size(), reads + 1);
    // A tenth is allowed for timing: the read must come at least 45 ms after the last write, for a
    // debounce of 50 ms.
    EXPECT_GE(getAll.back()["time"].get<double>() - last, timeScale * 0.9);
    // Three debounce periods are long enough for a second read to show up if one were still
    // pending.
    pause(3);
    EXPECT_EQ(settings.calls("GetAll").size(), reads + 1);
}

TEST_F(PowerStateTest, HostStatesBecomeTheirByteASecondLater)
{
    const std::pair<const char*, uint8_t> cases[] = {
        {off, 0},
        {running, 1},
        {"xyz.openbmc_project.State.Host.HostState.Quiesced", 255},
        {"xyz.openbmc_project.State.Host.HostState.Off.Soft", 0},
    };
    Loop loop;
    for (const auto& [value, byte] : cases) {
        SCOPED_TRACE(value);
        // 7 is the byte of none of these states, so the wait below cannot be satisfied by what the
        // row before left behind.
        setHostByte(7);
        CapturedOutput err(2);
        setHost("CurrentHostState", value);
        // The copy `b` is needed because C++17 does not let a lambda capture a structured binding
        // directly.
        ASSERT_TRUE(waitFor([&, b = byte] { return hostByte() == b; })) << err.text();
        EXPECT_EQ(
            err.count(std::string("powerdpoweronreq:changedProperties - CurrentHostState - ") +
                      value),
            1u);
        EXPECT_EQ(err.count("[setPowerOnState]:SUCCESS new powerState=" + std::to_string(byte)),
                  1u);
    }
}

TEST_F(PowerStateTest, AHostSignalWithoutTheStateIsOnlyLogged)
{
    // On is requested while the host is off, so that the later request for Off is a real change
    // and gives a signal.
    host.start({{"CurrentHostState", off},
                {"RequestedHostState", "xyz.openbmc_project.State.Host.Transition.On"}});
    Loop loop;
    setHostByte(7);
    CapturedOutput err(2);
    // Requesting what already holds changes only RequestedHostState.
    setHost("RequestedHostState", "xyz.openbmc_project.State.Host.Transition.Off");
    loop.flush(client);
    EXPECT_EQ(err.count("powerdpoweronreq:changedProperties - RequestedHostState - "
                        "xyz.openbmc_project.State.Host.Transition.Off"),
              1u)
        << err.text();
    // The byte would be written only after the debounce, so checking at once would prove nothing.
    pause(3);
    EXPECT_EQ(hostByte(), 7);
    EXPECT_EQ(err.count("setPowerOnState"), 0u);
}

// The two changes must not share one pending wait: if the later signal replaced the earlier one's,
// either the byte or the cap would be lost. Both orders are tried, since such a loss could depend
// on which comes first.
TEST_F(PowerStateTest, ACapAndAHostChangeWithinASecondAreBothApplied)
{
    // One write each, so that what the library is told does not depend on
    // how far apart the writes land: two cap writes a debounce apart would
    // rightly be read twice.
    settings.start({{"PowerCapEnable", true}, {"PowerCap", 300}});
    Loop loop;
    setHostByte(1);
    loop.whileHeld([&] {
        setHost("CurrentHostState", off);
        setCap("PowerCap", sdbus::Variant(uint32_t{450}));
    });
    EXPECT_TRUE(waitFor([&] { return hostByte() == 0 && notified().size() == 1; }));
    EXPECT_EQ(notified().at(0), std::make_pair(1, 450));
    // And the other way round.
    loop.whileHeld([&] {
        setCap("PowerCap", sdbus::Variant(uint32_t{500}));
        setHost("CurrentHostState", running);
    });
    EXPECT_TRUE(waitFor([&] { return hostByte() == 1 && notified().size() == 2; }));
    EXPECT_EQ(notified().at(1), std::make_pair(1, 500));
}

// The forged signals have the right path, interface and property, so only their sender tells them
// from real ones.
TEST_F(PowerStateTest, SignalsFromAnyoneButTheirServiceAreIgnored)
{
    Loop loop;
    setHostByte(1);
    const std::size_t reads = settings.calls("GetAll").size();
    CapturedOutput err(2);
    bmc::testing::BusClient forger;
    auto forge = [&](const char* path, const char* interface, const std::string& property,
                     const sdbus::Variant& value) {
        auto object = sdbus::createObject(*forger.bus, path);
        auto signal = object->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
        signal << std::string(interface) << std::map<std::string, sdbus::Variant>{{property, value}}
               << std::vector<std::string>{};
        signal.send();
    };
    forge(bmc::wattkeeper::hostStatePath, bmc::wattkeeper::hostStateInterface, "CurrentHostState",
          sdbus::Variant(std::string(off)));
    forge(bmc::wattkeeper::powerCapPath, bmc::wattkeeper::powerCapInterface, "PowerCap",
          sdbus::Variant(uint32_t{1}));
    // The ping comes from the forger's own connection and so arrives behind its signals. Finding
    // no log line then means that they were ignored, not that they are still on their way.
    loop.flush(forger);
    EXPECT_EQ(err.count("signal PropertiesChanged"), 0u) << err.text();
    pause(3);
    EXPECT_EQ(hostByte(), 1);
    EXPECT_EQ(settings.calls("GetAll").size(), reads);
}

// The service starts with the host already running and the test changes nothing afterwards, so the
// byte can become 1 only if the daemon reads the state once the service appears. Until then a read
// returns 0 and logs the error.
TEST_F(PowerStateTest, AHostStateServiceThatComesLateIsRead)
{
    host.stop();
    Loop loop;
    CapturedOutput err(2);
    EXPECT_EQ(loop.onLoop([&] { return bmc::wattkeeper::getCurrentPowerState(*loop.conn); }), 0);
    EXPECT_EQ(err.count("getCurrentPowerState :Error making DBus call: "), 1u) << err.text();
    setHostByte(0);
    host.start({{"CurrentHostState", running}});
    EXPECT_TRUE(waitFor([&] { return hostByte() == 1; })) << err.text();
    EXPECT_EQ(err.count("getCurrentPowerState, CurrentHostState = " + std::string(running)), 1u);
}

// Three reads fail and the fourth succeeds, which makes four GetAll calls for one change. The
// failures stay inside the power state: they are counted, and the loop keeps running.
TEST_F(PowerStateTest, AFailedReReadIsTriedAgainEverySecondUntilItReads)
{
    settings.start({{"PowerCapEnable", true}, {"PowerCap", 300}});
    Loop loop;
    const std::size_t reads = settings.calls("GetAll").size();
    settings.fail("org.freedesktop.DBus.Properties", "GetAll", 3);
    CapturedOutput err(2);
    setCap("PowerCap", sdbus::Variant(uint32_t{450}));
    // The change is not lost: the fourth read gets it to the library.
    ASSERT_TRUE(waitFor([&] { return notified().size() == 1; })) << err.text();
    EXPECT_EQ(notified()[0], std::make_pair(1, 450));
    // Asked for on the loop, because that is the thread that does the counting.
    EXPECT_EQ(loop.onLoop([&] { return loop.state->failedRereads(); }), 3u);
    EXPECT_FALSE(loop.ended());
    const auto getAll = settings.calls("GetAll");
    ASSERT_EQ(getAll.size(), reads + 4);
    // Starts at the second attempt and compares each with the one before, giving three gaps of at
    // least 45 ms.
    for (std::size_t i = reads + 1; i < getAll.size(); ++i) {
        EXPECT_GE(getAll[i]["time"].get<double>() - getAll[i - 1]["time"].get<double>(),
                  timeScale * 0.9);
    }
    // A failure that lasts is reported once, its end once.
    EXPECT_EQ(err.count("setPowerCapSettingsValue :Error making DBus call: "), 1u) << err.text();
    EXPECT_EQ(err.count("power cap read again every second until it reads"), 1u);
    EXPECT_EQ(err.count("setPowerCapSettingsValue, power cap read after 3 failed attempts"), 1u);
    // Once a read has succeeded the retries must stop, so the count stays at four.
    pause(3);
    EXPECT_EQ(settings.calls("GetAll").size(), reads + 4);
}

} // namespace
