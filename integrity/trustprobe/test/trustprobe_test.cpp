// trustprobe: the built daemon on a private bus with the installed policies,
// against a configuration manager, its syslog captured on its board's
// /dev/log and its SEL entries in the board's event log.

#include "gatesign/gatesign.h"
#include "harness.hpp"
#include "helpers.hpp"
#include "segmem.h"
#include "sel_log_reader.hpp"
#include "testing/bus_client.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"
#include "trustprobe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace std::chrono_literals;
using bmc::discrete::testing::DaemonProcess;
using bmc::discrete::testing::FakeConfigManager;
using bmc::discrete::testing::FakeProperties;
using bmc::testing::asNobody;
using bmc::testing::BusClient;
using bmc::testing::waitFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Runs the built daemon as a separate process and judges it from outside, through bus calls,
// captured log messages and event-log records. A test publishes a configuration, starts the daemon
// and, if the configuration was not listed, emits change signals to make it known. After a settle
// wait the sensor appears, and bits are then pushed into it over the bus. The fixture owns the
// board, the bus, the fake configuration manager and the process, and gathers log messages across
// calls. The last test needs no daemon and calls exitReport directly.
constexpr const char* service = "xyz.openbmc_project.TrustProbe";
constexpr const char* configIface = "xyz.openbmc_project.Configuration.TrustProbes";
constexpr const char* valueIface = "xyz.openbmc_project.Sensor.Value";
constexpr const char* stateIface = "xyz.openbmc_project.Sensor.DiscreteState";
constexpr const char* propsIface = "xyz.openbmc_project.Sensor.Properties";
constexpr const char* assocIface = "xyz.openbmc_project.Association.Definitions";
constexpr const char* rot = "/xyz/openbmc_project/sensors/trustprobes/ROT";
const std::string configPath = "/xyz/openbmc_project/inventory/system/board/TrustProbes";

const FakeProperties& description()
{
    // The mask 0x22 is bits 1 and 5, the two bits that the tests push. All values are published as
    // 64-bit integers, while the sensor exposes them as 8-bit or 16-bit properties.
    static const FakeProperties d{
        {"SensorType", uint64_t{209}},       {"EventType", uint64_t{0x6F}},
        {"EntityID", uint64_t{7}},           {"AssertionMask", uint64_t{0x22}},
        {"DeassertionMask", uint64_t{0x22}}, {"ReadingMask", uint64_t{0x22}},
    };
    return d;
}

// The daemon starts only when a test calls start(), so that the configuration and the log level
// can be prepared first.
class TrustProbeTest : public ::testing::Test
{
protected:
    // The process is stopped before its output is searched, so that sanitizer reports written
    // during shutdown are found too.
    ~TrustProbeTest() override
    {
        if (process) {
            process->stop();
            EXPECT_EQ(process->output().find("Sanitizer"), std::string::npos) << process->output();
        }
    }

    // The configuration object; `described`: with its IPMI description;
    // `listed`: the object mapper knows of it (a daemon started later finds
    // it).
    void publish(bool described, bool listed)
    {
        config.addInterface(configPath, configIface, {{"Name", std::string("TrustProbes")}},
                            listed);
        // Without this second interface the daemon still finds the configuration object, but no
        // sensor type or masks.
        if (described) {
            config.addInterface(configPath, std::string(configIface) + ".Properties0",
                                description(), listed);
        }
    }
    // `scale`: the daemon's time scale; the settle wait is one second times
    // it.
    DaemonProcess& start(const char* scale = "0.05")
    {
        // The environment variable TRUSTPROBE names the program to run.
        const char* exe = std::getenv("TRUSTPROBE");
        EXPECT_NE(exe, nullptr);
        // BMC_SYSROOT points the daemon at this test's board, so its files and those the test
        // reads are the same.
        process = std::make_unique<DaemonProcess>(
            exe, std::map<std::string, std::string>{{"BMC_SYSROOT", board.at("")},
                                                    {"BMC_TIME_SCALE", scale}});
        EXPECT_TRUE(waitFor([&] { return client.hasOwner(service); })) << process->output();
        // Its look-up of existing configuration comes after its match is
        // in place: from then on it hears every signal.
        EXPECT_TRUE(waitFor([&] { return config.lookups() >= 1; })) << process->output();
        return *process;
    }
    // Every log message so far (the capture hands each one out once).
    const std::vector<std::string>& logged()
    {
        // Messages are moved into the fixture's list because the capture gives them up only once;
        // later counts thus cover the whole run.
        for (auto& m : board.log().take()) {
            messages.push_back(std::move(m));
        }
        return messages;
    }
    // Counts messages that contain the text, not occurrences, so two hits within one message count
    // as one.
    int loggedCount(const std::string& text)
    {
        int n = 0;
        for (const auto& m : logged()) {
            n += m.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // Waits for at least `count` messages. Tests that need an exact number check loggedCount
    // afterwards.
    bool waitLogged(const std::string& text, int count = 1)
    {
        return waitFor([&] { return loggedCount(text) >= count; });
    }
    // The sensor counts as present once its Value can be read; a bus error is taken as absence,
    // which makes this usable for polling.
    bool hasSensor()
    {
        try {
            client.get<double>(service, rot, valueIface, "Value");
            return true;
        } catch (const sdbus::Error&) {
            return false;
        }
    }
    double value() { return client.get<double>(service, rot, valueIface, "Value"); }
    // A bitValue of 1.0 sets the bit and 0.0 clears it. `bit` is a position, not a mask: bit 5
    // contributes 32 to the value.
    void updateBit(double bitValue, uint16_t bit)
    {
        client.call(service, rot, valueIface, "updateBitValue",
                    [&](sdbus::MethodCall& m) { m << bitValue << bit; });
    }

    bmc::gatesign::test::Board board;
    bmc::testing::PrivateBus bus;
    FakeConfigManager config;
    BusClient client;
    // Declared after the board and the bus, so it is destroyed before them.
    std::unique_ptr<DaemonProcess> process;
    std::vector<std::string> messages;
};

TEST_F(TrustProbeTest, SettlesOnceAndAnnouncesTheSensorOnce)
{
    // Watched before the daemon starts, so that the announcement cannot slip by.
    client.watch(std::string("type='signal',sender='") + service +
                 "',member='SensorInitializedSignal'");
    // Not listed: only the signals tell the daemon of the configuration.
    publish(true, false);
    // A settle wait of two seconds: the second signal comes well within it.
    start("2");
    config.emitChanged(configPath, configIface);
    ASSERT_TRUE(waitLogged("operator(): EM Config signal callback\n"));
    // A message of its own, logged after the callback's: wait for it too.
    EXPECT_TRUE(waitLogged("INFO: operator(): EM Path:" + configPath + "\n"));
    // Half a second is well inside the two-second wait, so a sensor at this point would mean that
    // the wait was skipped.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(hasSensor()) << "created before the configuration settled";
    // This restarts the wait. The first one ends as aborted, which is why one abort and one expiry
    // are expected below.
    config.emitChanged(configPath, configIface);

    ASSERT_TRUE(client.pumpUntil([&] { return client.count("SensorInitializedSignal") == 1; }, 30s))
        << process->output();
    EXPECT_TRUE(hasSensor());
    EXPECT_EQ(client.seen.front().path, rot);
    EXPECT_EQ(loggedCount("CRITICAL: operator(): EM Config timer callback operation aborted\n"), 1);
    EXPECT_EQ(loggedCount("EM Config callback timer called\n"), 1);
    EXPECT_EQ(loggedCount("EM Path:"), 1) << "the path is recorded once";
    EXPECT_THAT(
        logged(),
        ::testing::IsSupersetOf(
            {HasSubstr("INFO: **Starting ROT Sensor**\n"), HasSubstr("INFO: Object initialized:\n"),
             HasSubstr("INFO: BIOSTrustProbe: Sensor Name:ROT:1\n"),
             HasSubstr("INFO: BIOSTrustProbe: Sensor initialisation complete. Emitting "
                       "initialized signal\n")}));

    // A later signal only runs the timer again: no second sensor, no second
    // announcement.
    updateBit(1.0, 5);
    // Bit 5 was just set to mark this sensor: it reads 32.0, whereas a newly created one would
    // read 0.0.
    config.emitChanged(configPath, configIface);
    ASSERT_TRUE(waitLogged("EM Config callback timer called\n", 2));
    // Gives a wrongly repeated announcement time to arrive before the count is checked.
    client.pump(100ms);
    EXPECT_EQ(client.count("SensorInitializedSignal"), 1u);
    EXPECT_EQ(loggedCount("Emitting initialized signal"), 1);
    EXPECT_EQ(value(), 32.0) << "the sensor is the one that was there";
}

TEST_F(TrustProbeTest, PushedBitsAddUpAndEachChangeIsLogged)
{
    // Listed before the daemon starts: it finds the configuration itself.
    publish(true, true);
    start();
    ASSERT_TRUE(waitFor([&] { return hasSensor(); })) << process->output();

    EXPECT_EQ(client.get<uint8_t>(service, rot, propsIface, "SensorType"), 209);
    EXPECT_EQ(client.get<uint8_t>(service, rot, propsIface, "EventType"), 0x6F);
    EXPECT_EQ(client.get<uint8_t>(service, rot, propsIface, "EntityId"), 7);
    EXPECT_EQ(client.get<uint16_t>(service, rot, propsIface, "ReadingMask"), 0x22);
    EXPECT_EQ(client.get<uint8_t>(service, rot, stateIface, "Enabled"), 1);
    using Association = sdbus::Struct<std::string, std::string, std::string>;
    EXPECT_THAT(client.get<std::vector<Association>>(service, rot, assocIface, "Associations"),
                ElementsAre(Association{"chassis", "all_sensors",
                                        "/xyz/openbmc_project/inventory/system/board/"
                                        "Baseboard_FRU"}));
    EXPECT_THAT(client.introspect(service, rot), HasSubstr("xyz.openbmc_project.RoT.sensor"));
    EXPECT_EQ(value(), 0.0);

    // The bus lets nobody push a bit.
    EXPECT_EQ(asNobody([](BusClient& c) {
                  c.call(service, rot, valueIface, "updateBitValue",
                         [](sdbus::MethodCall& m) { m << 1.0 << bmc::trustprobe::cpldBit; });
              }),
              13);
    // The refused call must not have changed the value either.
    EXPECT_EQ(value(), 0.0);

    struct Step
    {
        double bitValue;
        uint16_t bit;
        double value;
        uint16_t asserted;
    };
    // The steps build on each other: bit 5 gives 32, bit 1 adds 2 for 34, and clearing bit 5
    // leaves 2. Asserted carries the same bits as a mask.
    const Step steps[] = {
        {1.0, bmc::trustprobe::cpldBit, 32.0, 0x20},
        {1.0, bmc::trustprobe::biosBit, 34.0, 0x22},
        {0.0, bmc::trustprobe::cpldBit, 2.0, 0x02},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.value);
        updateBit(s.bitValue, s.bit);
        EXPECT_EQ(value(), s.value);
        EXPECT_EQ(client.get<uint16_t>(service, rot, stateIface, "Asserted"), s.asserted);
    }

    // One SEL entry per change: bit 5 and bit 1 asserted, bit 5 deasserted.
    const auto entries = bmc::discrete::testing::selEntries(board.at(""));
    ASSERT_EQ(entries.size(), 3u);
    // Deassertion sets the top bit of the event type: 0x6F | 0x80 is 0xEF.
    const std::pair<uint8_t, uint8_t> expected[] = {{0x6F, 5}, {0x6F, 1}, {0xEF, 5}};
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        // 0xD1 is the 209 given as SensorType in the description.
        EXPECT_EQ(entries[i].record[10], 0xD1) << "sensor type";
        EXPECT_EQ(entries[i].record[12], expected[i].first) << "event type";
        EXPECT_EQ(entries[i].record[13], expected[i].second) << "offset";
        EXPECT_EQ(entries[i].name, "ROT");
        EXPECT_EQ(entries[i].path, rot);
    }
}

// A missing description must not stop the sensor. Its properties stay at zero and the value still
// follows pushed bits, but with zero masks no change reaches the event log.
TEST_F(TrustProbeTest, AnUnreadableDescriptionStillGivesTheSensor)
{
    publish(false, true);
    start();
    ASSERT_TRUE(waitFor([&] { return hasSensor(); })) << process->output();
    EXPECT_THAT(process->output(), HasSubstr("Properties were not configured\n"));
    EXPECT_EQ(client.get<uint8_t>(service, rot, propsIface, "SensorType"), 0);
    EXPECT_EQ(client.get<uint16_t>(service, rot, propsIface, "AssertionMask"), 0);
    updateBit(1.0, bmc::trustprobe::biosBit);
    EXPECT_EQ(value(), 2.0);
    EXPECT_TRUE(bmc::discrete::testing::selEntries(board.at("")).empty()) << "the masks are zero";
}

TEST_F(TrustProbeTest, TheConfiguredLevelFiltersItsMessages)
{
    // Level 1: only critical messages.
    const uint8_t level = LOG_LEVEL_CRITICAL;
    // Set before the daemon starts, so that its first messages are filtered too.
    ASSERT_EQ(Quor_shm_memwrite(25, const_cast<uint8_t*>(&level), 0, 1), 0);
    publish(true, false);
    start("2");
    config.emitChanged(configPath, configIface);
    // Stays within the two-second wait, so that the second signal aborts it and produces a
    // critical message.
    std::this_thread::sleep_for(200ms);
    config.emitChanged(configPath, configIface);
    ASSERT_TRUE(waitLogged("CRITICAL: operator(): EM Config timer callback operation aborted\n"));
    ASSERT_TRUE(waitFor([&] { return hasSensor(); }, 30s)) << process->output();
    // The abort message awaited above guarantees at least one entry here, so the loop cannot pass
    // on an empty log.
    for (const auto& m : logged()) {
        EXPECT_THAT(m, HasSubstr("CRITICAL: ")) << "written above the configured level";
    }
}

// Exercises the exit handler in the test process itself, with one exception that carries a text
// and one that does not.
TEST(TrustProbeExit, AnExceptionIsReportedAsAFailure)
{
    bmc::gatesign::test::Board board;
    struct Case
    {
        const char* name;
        std::exception_ptr error;
        const char* logged;
    };
    // The int 42 does not derive from std::exception, so it has no what() to print and takes the
    // general message. Both must give exit code 1.
    const Case cases[] = {
        {"std_exception", std::make_exception_ptr(std::runtime_error("no bus")),
         "CRITICAL: main: Exception Type: no bus\n"},
        {"anything_else", std::make_exception_ptr(42), "CRITICAL: main Exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmc::trustprobe::exitReport(c.error), 1);
        // Delivery to the log capture may lag behind the call, hence the wait. The two texts
        // differ, so the rows can share one board.
        EXPECT_TRUE(waitFor([&] { return board.log().count(c.logged) == 1; }));
    }
}

} // namespace
