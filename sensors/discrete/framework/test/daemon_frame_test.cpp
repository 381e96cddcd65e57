// The daemon frame against a configuration manager and object mapper on a
// private bus, getSensorProperties and readFile.

#include "discrete/daemon_frame.hpp"
#include "discrete/sensor_config.hpp"
#include "harness.hpp"
#include "testing/bus_client.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <set>

using namespace std::chrono_literals;
using Client = bmc::testing::BusClient;
using bmc::discrete::testing::FakeConfigManager;
using bmc::discrete::testing::FakeProperties;
using bmc::discrete::testing::Loop;
using bmc::discrete::testing::TempDir;
using bmc::testing::waitFor;
using ::testing::HasSubstr;

namespace {

// The frame accepts this interface and those below it, such as this name followed by
// ".Properties0".
constexpr const char* configIface = "xyz.openbmc_project.Configuration.TestProbes";
// Ends in a slash, so a test appends an object's name directly and can strip the prefix again by
// its length.
const std::string board = "/xyz/openbmc_project/inventory/system/board/";

// What the frame handed to the factory, seen from the test's thread.
class Created
{
public:
    // Called from the factory, which runs on the loop's thread.
    void note(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
    }
    // Returns a copy made under the lock, so the test can examine it while the loop goes on adding
    // paths.
    std::vector<std::string> paths()
    {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        paths_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

// Runs a frame on a loop of its own while the test's thread publishes configuration and watches
// what the factory was given. The frame is started and released through onLoop, so that neither
// happens in the middle of one of its callbacks.
class FrameTest : public ::testing::Test
{
protected:
    FrameTest()
    {
        ::setenv("BMC_TIME_SCALE", "0.1", 1);
        // Started after the time scale is set, so that the loop sees the shortened times from its
        // beginning.
        loop.start();
    }
    ~FrameTest() override
    {
        // The frame must go while the loop still runs, since its release is itself a task for the
        // loop.
        loop.onLoop([this] {
            frame.reset();
            return 0;
        });
        loop.stop();
        ::unsetenv("BMC_TIME_SCALE");
    }

    // For tests whose signals must all fall into one settle time: a whole
    // second, however slow the machine.
    static void fullSettleTime() { ::setenv("BMC_TIME_SCALE", "1", 1); }

    // Without a factory of its own a test gets one that notes the chosen path and accepts it,
    // which ends the search for an object.
    void startFrame(bool followLatest, bmc::discrete::DaemonFrame::CreateSensors factory = {})
    {
        if (!factory) {
            factory = [this](bmc::discrete::DaemonFrame& f) {
                created.note(f.configPath());
                return true;
            };
        }
        // A name of its own for every frame: the one of a frame just
        // released may not be free yet.
        busName = "bmc.test.Frame" + std::to_string(++frames);
        loop.onLoop([&] {
            frame = bmc::discrete::DaemonFrame::start(loop.io, {busName, configIface, followLatest},
                                                      factory);
            return 0;
        });
    }

    // Makes the fixture ready for the next case of a table. The frame goes first: with it gone,
    // clearing the configuration cannot reach it, and no late factory call can add a path after
    // created is cleared.
    void endCase()
    {
        loop.onLoop([&] {
            frame.reset();
            return 0;
        });
        config.clear();
        created.clear();
    }

    // A signal from a connection that is not the configuration manager,
    // made sure to have reached the frame before this returns.
    void forge(const std::string& path, const std::string& interface)
    {
        // The signal has the form of a real one; only its sender differs, so only a check of the
        // sender can keep it out.
        auto object = sdbus::createObject(*forger.bus, path);
        auto signal = object->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
        signal << interface << std::map<std::string, sdbus::Variant>{{"Name", sdbus::Variant(1.0)}}
               << std::vector<std::string>{};
        signal.send();
        // The bus keeps the order of messages from one connection to another, so an answered Ping
        // proves that the signal sent before it has arrived.
        forger.call(busName, "/", "org.freedesktop.DBus.Peer", "Ping");
    }

    // Members are built in this order and destroyed in reverse: the private bus is there before
    // anything connects to it and outlives its users.
    bmc::testing::PrivateBus bus;
    FakeConfigManager config;
    Loop loop;
    Client forger;
    std::shared_ptr<bmc::discrete::DaemonFrame> frame;
    std::string busName;
    int frames = 0;
    Created created;
};

// Three signals for two objects fall into one settle time and must lead to a single factory call.
// Which path it reports depends on followLatest: the first signal's, Board1, or the last one's,
// Board2.
TEST_F(FrameTest, SettledSignalsCreateTheSensorsOnce)
{
    fullSettleTime();
    struct Case
    {
        bool followLatest;
        std::string expectedPath;
    };
    for (const auto& c : {Case{false, board + "Board1"}, Case{true, board + "Board2"}}) {
        SCOPED_TRACE(c.followLatest ? "latest path" : "first path");
        // Unknown to the mapper: only the signals tell.
        config.addInterface(board + "Board1", configIface, {{"Name", std::string("a")}}, false);
        config.addInterface(board + "Board2", configIface, {{"Name", std::string("b")}}, false);
        // The frame must be listening before the signals are sent, as the bus does not keep a
        // signal for later subscribers.
        startFrame(c.followLatest);
        config.emitChanged(board + "Board1", configIface);
        config.emitChanged(board + "Board2", configIface);
        config.emitChanged(board + "Board2", configIface);
        ASSERT_TRUE(waitFor([&] { return !created.paths().empty(); }));
        // Matching exactly one element also checks that the repeated signal for Board2 made no
        // second call.
        EXPECT_THAT(created.paths(), ::testing::ElementsAre(c.expectedPath));
        endCase();
    }
}

// The unwanted signals are sent before the good one, to a frame that keeps the first path. Had
// either been accepted, the factory would have been given Forged or Other instead of Board1.
TEST_F(FrameTest, OnlyTheConfigurationManagersSignalsOfItsInterfaceCount)
{
    config.addInterface(board + "Board1", configIface, {{"Name", std::string("a")}}, false);
    // This name begins with the configured one but does not continue with a dot, so it is a
    // different interface and not a sub-interface.
    config.addInterface(board + "Other", "xyz.openbmc_project.Configuration.TestProbesOther",
                        {{"Name", std::string("o")}}, false);
    startFrame(false);
    forge(board + "Forged", configIface);
    config.emitChanged(board + "Other", "xyz.openbmc_project.Configuration.TestProbesOther");
    config.emitChanged(board + "Board1", configIface);
    ASSERT_TRUE(waitFor([&] { return !created.paths().empty(); }));
    EXPECT_THAT(created.paths(), ::testing::ElementsAre(board + "Board1"));
}

// A daemon restarted after the configuration manager announced everything
// sees no signal: it finds the objects through the mapper.
TEST_F(FrameTest, ARestartedDaemonFindsConfigurationThatIsThere)
{
    struct Case
    {
        std::string path;
        std::string interface;
        bool found;
    };
    // The second object has only a sub-interface, which is enough for it to be found; the third
    // has only a foreign interface.
    const std::vector<Case> cases{
        {board + "Main", configIface, true},
        {board + "Sub", std::string(configIface) + ".Properties0", true},
        {board + "Foreign", "xyz.openbmc_project.Configuration.TestProbesOther", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interface);
        // Known to the mapper, as the last argument is left out, and never announced by a signal.
        config.addInterface(c.path, c.interface, {{"Name", std::string("x")}});
        startFrame(false);
        // That an object is not found cannot be waited for. A valid object is announced instead:
        // if its path is the only one noted, the foreign one was passed over.
        if (!c.found) {
            config.addInterface(board + "Late", configIface, {{"Name", std::string("l")}}, false);
            config.emitChanged(board + "Late", configIface);
        }
        ASSERT_TRUE(waitFor([&] { return !created.paths().empty(); }));
        EXPECT_THAT(created.paths(), ::testing::ElementsAre(c.found ? c.path : board + "Late"));
        endCase();
    }
}

// An object the factory skips (it cannot read it) gives way: to the next
// object the mapper named, else to the object of the next signal, even
// where only the first signal's path counts.
TEST_F(FrameTest, ASkippedObjectGivesWayToTheNext)
{
    // The names fix the order of the attempts: A_Broken sorts before B_Good, so the broken object
    // is tried first.
    const std::string broken = board + "A_Broken";
    // The path is noted before the decision, so refused attempts show up in created too. Returning
    // false makes the frame go on to another object.
    const auto factory = [&](bmc::discrete::DaemonFrame& f) {
        created.note(f.configPath());
        return f.configPath() != broken;
    };
    for (const bool followLatest : {false, true}) {
        SCOPED_TRACE(followLatest ? "latest path" : "first path");
        config.addInterface(broken, std::string(configIface) + ".Properties0",
                            {{"Name", std::string("x")}});
        config.addInterface(board + "B_Good", configIface, {{"Name", std::string("g")}});
        startFrame(followLatest, factory);
        // Waits for both attempts, the refused one and the one that replaced it.
        ASSERT_TRUE(waitFor([&] { return created.paths().size() >= 2; }));
        EXPECT_THAT(created.paths(), ::testing::ElementsAre(broken, board + "B_Good"));
        endCase();

        // Now the mapper knows the broken object alone, so the frame has nothing left to try until
        // a signal comes.
        config.addInterface(broken, std::string(configIface) + ".Properties0",
                            {{"Name", std::string("x")}});
        startFrame(followLatest, factory);
        // The refusal must have happened before Late is announced; otherwise both could be settled
        // together and the wait after a refusal would go untested.
        ASSERT_TRUE(waitFor([&] { return !created.paths().empty(); }));
        config.addInterface(board + "Late", configIface, {{"Name", std::string("l")}}, false);
        config.emitChanged(board + "Late", configIface);
        ASSERT_TRUE(waitFor([&] { return created.paths().size() >= 2; }));
        EXPECT_THAT(created.paths(), ::testing::ElementsAre(broken, board + "Late"));
        config.emitChanged(board + "Late", configIface);
        // The absence of a call can only be checked for a limited time. At scale 0.1 a settle time
        // is 100 ms, so 300 ms leaves room for an unwanted third call to show.
        EXPECT_FALSE(waitFor([&] { return created.paths().size() > 2; }, 300ms))
            << "a taken object is the last";
        endCase();
    }
}

// The factory gets every configuration object, sorted and each once:
// those the signals named, and all those that were there at a restart.
TEST_F(FrameTest, EveryConfigurationObjectIsKept)
{
    // The announced object of "restart_then_signal" must arrive before the listed one has settled,
    // or the factory would be called with Fan_B alone.
    fullSettleTime();
    struct Case
    {
        const char* name;
        std::vector<std::string> listed;    // known to the mapper at start
        std::vector<std::string> signalled; // then announced
        std::string expected;
    };
    // The order is that of the text, not of the numbers: Fan_10 comes before Fan_2 because '1' is
    // less than '2'. Fan_2 is announced twice and expected once.
    const std::vector<Case> cases{
        {"signals", {}, {"Fan_2", "Fan_10", "Fan_2", "Fan_1"}, "Fan_1 Fan_10 Fan_2"},
        {"restart", {"Fan_B", "Fan_A", "Fan_C"}, {}, "Fan_A Fan_B Fan_C"},
        {"restart_then_signal", {"Fan_B"}, {"Fan_A"}, "Fan_A Fan_B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : c.listed) {
            config.addInterface(board + p, configIface, {{"Name", p}});
        }
        // The set drops repeats, so each object is published once, while the loop further down
        // still sends every repeated signal.
        for (const auto& p : std::set<std::string>(c.signalled.begin(), c.signalled.end())) {
            config.addInterface(board + p, configIface, {{"Name", p}}, false);
        }
        // Joins the short names into one string per call. A single expected element then checks
        // the content, the order and that there was one call.
        startFrame(false, [this](bmc::discrete::DaemonFrame& f) {
            std::string all;
            for (const auto& p : f.configPaths()) {
                all += (all.empty() ? "" : " ") + p.substr(board.size());
            }
            created.note(all);
            return true;
        });
        for (const auto& p : c.signalled) {
            config.emitChanged(board + p, configIface);
        }
        ASSERT_TRUE(waitFor([&] { return !created.paths().empty(); }));
        EXPECT_THAT(created.paths(), ::testing::ElementsAre(c.expected));
        endCase();
    }
}

// Replaces the frame's three reports with counters and sends two signals within one settle time:
// each signal is reported, the first wait is aborted and the second one settles.
TEST_F(FrameTest, ADaemonMayReportInItsOwnWords)
{
    fullSettleTime();
    // Written by the callbacks on the loop and read by the test, hence the mutex in each of them.
    struct Counts
    {
        std::mutex mutex;
        std::vector<std::string> signals;
        int aborted = 0;
        int settled = 0;
    } counts;
    bmc::discrete::FrameSettings settings{"bmc.test.FrameReport", configIface, false};
    settings.report.signal = [&](const std::string& path) {
        std::lock_guard lock(counts.mutex);
        counts.signals.push_back(path);
    };
    settings.report.settleAborted = [&] {
        std::lock_guard lock(counts.mutex);
        ++counts.aborted;
    };
    settings.report.settled = [&] {
        std::lock_guard lock(counts.mutex);
        ++counts.settled;
    };
    config.addInterface(board + "Board1", configIface, {{"Name", std::string("a")}}, false);
    // Started here directly because startFrame builds its settings itself and has no place for the
    // report callbacks.
    loop.onLoop([&] {
        frame = bmc::discrete::DaemonFrame::start(loop.io, settings,
                                                  [this](bmc::discrete::DaemonFrame& f) {
                                                      created.note(f.configPath());
                                                      return true;
                                                  });
        return 0;
    });
    config.emitChanged(board + "Board1", configIface);
    config.emitChanged(board + "Board1", configIface);
    ASSERT_TRUE(waitFor([&] { return !created.paths().empty(); }));
    // The wait above ends with the factory's call, so the counts below expect the settled report
    // to have come before that call.
    std::lock_guard lock(counts.mutex);
    // Both signals name the same object, and each is still reported: repeats are dropped for the
    // factory, not for the report.
    EXPECT_EQ(counts.signals, std::vector<std::string>(2, board + "Board1"));
    EXPECT_EQ(counts.aborted, 1) << "the second signal cancelled the first wait";
    EXPECT_EQ(counts.settled, 1);
}

// An exception from the factory is not swallowed by the frame: it leaves the loop, which ends and
// keeps the message for the test to compare.
TEST_F(FrameTest, AFailingFactoryEndsTheLoop)
{
    // Known to the mapper, so the factory is reached without any signal.
    config.addInterface(board + "Board1", configIface, {{"Name", std::string("a")}});
    startFrame(false, [](bmc::discrete::DaemonFrame&) -> bool {
        throw std::runtime_error("cannot create");
    });
    ASSERT_TRUE(waitFor([&] { return loop.ended(); }));
    EXPECT_EQ(loop.escaped(), "cannot create");
}

// A name counts when it equals the configured interface or continues it with a dot. A longer word,
// a shorter prefix and an empty name do not.
TEST(ConfigInterfaces, TheInterfaceAndItsSubInterfacesCount)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {configIface, true},
        {std::string(configIface) + ".Properties0", true},
        {std::string(configIface) + "Other", false},
        {"xyz.openbmc_project.Configuration.Test", false},
        {"", false},
    };
    for (const auto& [interface, counts] : cases) {
        EXPECT_EQ(bmc::discrete::isConfigInterface(interface, configIface), counts) << interface;
    }
    // The bus applies the same rule through arg0namespace, since the first argument of
    // PropertiesChanged is the interface name. The sender and the path narrow the match further.
    EXPECT_EQ(bmc::discrete::configMatchRule(configIface),
              "type='signal',sender='xyz.openbmc_project.EntityManager',"
              "member='PropertiesChanged',path_namespace='/xyz/openbmc_project/inventory',"
              "arg0namespace='xyz.openbmc_project.Configuration.TestProbes'");
}

// Each case publishes one description, reads it over a preset and compares the result, the values
// and the log.
TEST(SensorProperties, FilledFromPropertiesZero)
{
    bmc::testing::PrivateBus bus;
    FakeConfigManager config;
    Loop loop;
    loop.start();

    // All numbers are published as uint64_t, the one type that is accepted; the cases below show
    // that even a fitting int64_t is refused.
    const FakeProperties full{
        {"SensorType", uint64_t{0xD1}},        {"EventType", uint64_t{0x6F}},
        {"EntityID", uint64_t{0x07}},          {"AssertionMask", uint64_t{0xFFFF}},
        {"DeassertionMask", uint64_t{0x0003}}, {"ReadingMask", uint64_t{0x0007}},
    };
    // These two helpers change a copy of the full set, so each case differs from it in one key.
    auto without = [&](const std::string& key) {
        auto p = full;
        p.erase(key);
        return p;
    };
    auto with = [&](const std::string& key, bmc::discrete::testing::FakeValue v) {
        auto p = full;
        p[key] = v;
        return p;
    };

    struct Case
    {
        const char* name;
        std::optional<FakeProperties> published;
        bool accepted;
        DiscreteSensorProperties expected;
        const char* message;
    };
    // Every case starts from these; entityInstance is never read. A
    // description refused leaves them all as they were, none of the keys
    // that fit taken.
    const DiscreteSensorProperties preset{0x55, 0x66, 0x77, 0x09, 0x1111, 0x2222, 0x3333};
    // The oversized numbers would look plausible if cut: 283 would become 27, 300 would become 44
    // and 65539 would become 3. A missing key keeps its preset, as 0x3333 shows, and a missing
    // interface is accepted with every preset kept.
    const std::vector<Case> cases{
        {"all", full, true, {0xD1, 0x6F, 0x07, 0x09, 0xFFFF, 0x0003, 0x0007}, "SensorType: D1 \n"},
        {"no_reading_mask",
         without("ReadingMask"),
         true,
         {0xD1, 0x6F, 0x07, 0x09, 0xFFFF, 0x0003, 0x3333},
         "ReadingMask: 3333 \n"},
        // Numbers wider than their field are not cut to their low bits.
        {"type_283", with("SensorType", uint64_t{283}), false, preset,
         "/type_283: SensorType is 283, outside 0..255"},
        {"entity_300", with("EntityID", uint64_t{300}), false, preset,
         "/entity_300: EntityID is 300, outside 0..255"},
        {"reading_mask_65539", with("ReadingMask", uint64_t{65539}), false, preset,
         "/reading_mask_65539: ReadingMask is 65539, outside 0..65535"},
        {"type_as_string", with("SensorType", std::string("2")), false, preset,
         "SensorType has the wrong type"},
        {"type_as_int64", with("SensorType", int64_t{2}), false, preset,
         "SensorType has the wrong type"},
        {"not_configured", std::nullopt, true, preset, "Properties were not configured\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path ends in the case's name, which lets the expected messages check that the log
        // names the object concerned.
        const std::string path = board + c.name;
        if (c.published) {
            config.addInterface(path, std::string(configIface) + ".Properties0", *c.published);
        }
        DiscreteSensorProperties p = preset;
        // Starts as the opposite of what is expected, so the check fails if the call never sets
        // it.
        bool accepted = !c.accepted;
        ::testing::internal::CaptureStderr();
        loop.onLoop([&] {
            accepted = getSensorProperties(*loop.conn, path, configIface, p);
            return 0;
        });
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_THAT(printed, HasSubstr(c.message));
        // Compares the whole structure, so a change to any field is caught, entityInstance
        // included. The unary plus in the message prints small fields as numbers instead of
        // characters.
        EXPECT_EQ(std::memcmp(&p, &c.expected, sizeof p), 0)
            << "type " << +p.sensorType << " event " << +p.eventType << " entity " << +p.entityId
            << "/" << +p.entityInstance << " masks " << p.assertionMask << " " << p.deassertionMask
            << " " << p.readingMask;
    }
}

// Checks the return value, both output streams and all 16 bytes of the buffer, so that a write
// past the given length would be seen.
TEST(ReadFile, BoundedReadOfASmallFile)
{
    TempDir root;
    ::setenv("BMC_SYSROOT", root.path().c_str(), 1);
    root.write("sys/three", "abc");
    root.write("sys/empty", "");
    root.write("sys/long", "0123456789");

    struct Case
    {
        const char* path;
        int length;
        int result;
        std::string content; // of a 16-byte buffer pre-set to 'x'
        const char* err;
        const char* out;
    };
    const std::string xs(16, 'x');
    // With length 8, "abc" is followed by five zeros and eight untouched 'x'. The length given to
    // std::string is needed, as the text would otherwise end at its first zero. An empty file
    // still leaves the buffer cleared, while a missing one or a refused argument leaves it as it
    // was. 4097 is one more than a page of 4096 bytes.
    const std::vector<Case> cases{
        {"/sys/three", 8, 1, std::string("abc\0\0\0\0\0", 8) + xs.substr(8), "", ""},
        {"/sys/long", 4, 1, std::string("012\0", 4) + xs.substr(4), "", ""},
        {"/sys/empty", 8, -1, std::string(8, '\0') + xs.substr(8), "",
         "Unable to read data from \n"},
        {"/sys/missing", 8, -1, xs, "Unable to open \n", ""},
        {"/sys/three", 4097, -1, xs, "NULL reference\n", ""},
        {"/sys/three", -1, -1, xs, "NULL reference\n", ""},
        {nullptr, 8, -1, xs, "NULL reference\n", ""},
    };
    for (const auto& c : cases) {
        // The null path needs a substitute here, since a std::string must not be built from a null
        // pointer.
        SCOPED_TRACE(std::string(c.path ? c.path : "null") + " " + std::to_string(c.length));
        std::string buffer = xs;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        const int r = readFile(c.path, buffer.data(), c.length);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(buffer, c.content);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(out, c.out);
    }
    // Checked apart from the table, whose cases all pass a real buffer.
    EXPECT_EQ(readFile("/sys/three", nullptr, 8), -1);
    ::unsetenv("BMC_SYSROOT");
}

} // namespace
