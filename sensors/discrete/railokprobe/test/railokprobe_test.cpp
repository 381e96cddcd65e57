// railokprobe: which rails get a sensor, how a failed rail reads, and the
// built daemon end to end on a private bus against a configuration manager,
// with the simulated CPLD and the event log under a board root of its own.

#include "dbus/connection.hpp"
#include "harness.hpp"
#include "rail_board.hpp"
#include "railokprobe.hpp"
#include "testing/bus_client.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <cstdio>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sstream>
#include <sys/wait.h>

using namespace std::chrono_literals;
using Client = bmc::testing::BusClient;
using bmc::discrete::testing::DaemonProcess;
using bmc::discrete::testing::FakeConfigManager;
using bmc::discrete::testing::FakeProperties;
using bmc::discrete::testing::FakeValue;
using bmc::discrete::testing::Loop;
using bmc::discrete::testing::TempDir;
using bmc::testing::asNobody;
using bmc::testing::waitFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using bmc::railokprobe::testing::Board;
using bmc::railokprobe::testing::configIface;
using bmc::railokprobe::testing::publish;
using bmc::railokprobe::testing::rail;
using bmc::railokprobe::testing::table;

constexpr const char* service = "xyz.openbmc_project.RailOkProbe";
constexpr const char* valueIface = "xyz.openbmc_project.Sensor.Value";
constexpr const char* stateIface = "xyz.openbmc_project.Sensor.DiscreteState";
constexpr const char* propsIface = "xyz.openbmc_project.Sensor.Properties";
const std::string sensors = "/xyz/openbmc_project/sensors/railokprobes/";
const std::string& board = bmc::railokprobe::testing::boardPath;

// The SEL line of one entry of a rail sensor (voltage, digital discrete).
std::string selLine(const std::string& name, int offset, bool deassertion)
{
    // Element 12 tells the direction, 0x03 for an assertion and 0x83, the same with the top bit
    // set, for a deassertion; element 13 is the offset. So selLine("Rail_A", 1, true) holds 8301
    // where the assertion of the same offset holds 0301.
    const int bytes[16] = {
        0x01,   0x00, 0x02, 0, 0, 0, 0, 0x20, 0x00, 0x00, 0x02, 0x01, deassertion ? 0x83 : 0x03,
        offset, 0xFF, 0xFF};
    std::string hex;
    char two[3];
    for (int b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex + " " + name + " " + sensors + name;
}

std::size_t countOf(const std::string& text, const std::string& part)
{
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class RailOkProbeTest : public ::testing::Test
{
protected:
    // Set before a derived fixture builds its loop or starts a daemon, since a base constructor
    // finishes before the derived members are made. The Daemon fixture also passes the value to
    // its child process explicitly.
    RailOkProbeTest() { ::setenv("BMC_TIME_SCALE", "0.05", 1); }
    ~RailOkProbeTest() override { ::unsetenv("BMC_TIME_SCALE"); }

    // A nobody's client is let through the bus, so that the daemon's own
    // check is what refuses it.
    bmc::testing::PrivateBus bus{{"<policy context=\"default\"><allow "
                                  "send_destination=\"xyz.openbmc_project.RailOkProbe\"/>"
                                  "</policy>"}};
    // Members are made in order and destroyed in reverse, so the private bus is there before the
    // configuration manager and the client and outlasts both.
    FakeConfigManager config;
    Client client;
};

// createSensors in the test's own process, one case at a time.
class Factory : public RailOkProbeTest
{
protected:
    // The name and the object manager are set up while the loop is not yet running. After start,
    // the tests reach the daemon's methods and sensors through onLoop, so that they do not race
    // with polls on the loop.
    Factory()
    {
        loop.conn->requestName(service);
        server = std::make_unique<bmc::dbus::ObjectServer>(loop.conn);
        server->addManager("/");
        loop.start();
    }
    ~Factory() override
    {
        // The sensors have to go while the loop still runs, because release does its work on it. A
        // second release after a test's own one is harmless: resetting an empty pointer does
        // nothing.
        release();
        loop.stop();
    }

    int create(const std::string& configPath, std::string& printed)
    {
        // A fresh daemon for each call, so no sensor of an earlier one is counted. Callers release
        // the old one first; otherwise this assignment would destroy it on the test's thread
        // instead of the loop's.
        daemon = std::make_unique<RailOkProbeDaemon>();
        ::testing::internal::CaptureStderr();
        const int r = loop.onLoop(
            [&] { return daemon->createSensors(loop.io, *server, *loop.conn, configPath); });
        printed = ::testing::internal::GetCapturedStderr();
        return r;
    }
    std::vector<std::string> names()
    {
        // The names are copied out on the loop. They are the escaped ones, such as Dup_Rail for
        // the entry "Dup Rail", in the order of the daemon's own container.
        return loop.onLoop([&] {
            std::vector<std::string> out;
            for (const auto& [name, sensor] : daemon->allSensors()) {
                out.push_back(sensor->sensorName());
            }
            return out;
        });
    }
    void release()
    {
        loop.onLoop([&] {
            daemon.reset();
            return 0;
        });
    }
    double value(const std::string& name)
    {
        return client.get<double>(service, sensors + name, valueIface, "Value");
    }

    Loop loop;
    std::unique_ptr<bmc::dbus::ObjectServer> server;
    std::unique_ptr<RailOkProbeDaemon> daemon;
};

TEST_F(Factory, RailsAreChosenByIndexAndPresence)
{
    struct Expected
    {
        std::string name;
        // A rail without a presence pin gets 7 and 1; one tied to CPU2_PRES_N gets 3 and 2, the
        // instance being the CPU's number.
        uint8_t entityId;
        uint8_t entityInstance;
    };
    struct Case
    {
        const char* name;
        std::string rails; // "" for no file
        std::optional<FakeValue> index;
        // Levels set before creation: a rail whose index is listed is made when its presence pin
        // is set to 1 and left out at 0.
        std::map<std::string, int> pins;
        int result;
        std::vector<Expected> created;
        // Looked for as a part of stderr, so "" accepts whatever was printed. The first case's
        // text is the one gpio definition from table() run together: name VRX_PG_FAIL_FLAG, pin 7,
        // direction in.
        const char* printed;
    };
    // Failures come in two kinds. When the file is missing, does not parse or holds the wrong type
    // for a list, the result is -1 and nothing is made; an absent list is accepted. When a single
    // entry is bad, it is skipped with its zero-based position and the result stays 0. PGNum 65537
    // would become 1 if cut to 16 bits, the number of rail A. In the third case TPM_rail gets 3
    // and 2 because its pin names no CPU and the values of the CPU2 entry before it stand.
    const std::vector<Case> cases{
        {"listed_indexes",
         table({rail("A", 1, 1), rail("B", 2, 2), rail("C", 3, 3)}),
         std::vector<uint64_t>{1, 3},
         {},
         0,
         {{"A", 7, 1}, {"C", 7, 1}},
         "VRX_PG_FAIL_FLAG7in\n"},
        {"cpu_presence",
         table({rail("CPU1 VCCIN", 1, 1, "CPU1_PRES_N"), rail("CPU2 VCCIN", 2, 1, "CPU2_PRES_N"),
                rail("CPU3 VCCIN", 3, 1, "CPU3_PRES_N"), rail("CPU4 VCCIN", 4, 2, "CPU4_PRES_N")}),
         std::vector<uint64_t>{1},
         {{"CPU1_PRES_N", 0}, {"CPU2_PRES_N", 1}, {"CPU3_PRES_N", 1}, {"CPU4_PRES_N", 1}},
         0,
         {{"CPU2_VCCIN", 3, 2}, {"CPU3_VCCIN", 3, 3}},
         ""},
        {"other_presence_keeps_the_instance",
         table({rail("CPU2 VDDQ", 1, 1, "CPU2_PRES_N"), rail("TPM rail", 2, 1, "TPM_MODULE_PRES_N"),
                rail("Missing pin", 3, 1, "CPU9_PRES_N")}),
         std::vector<uint64_t>{1},
         {{"CPU2_PRES_N", 1}, {"TPM_MODULE_PRES_N", 1}},
         0,
         {{"CPU2_VDDQ", 3, 2}, {"TPM_rail", 3, 2}},
         "no matching cpu type\n"},
        {"no_index", table({rail("A", 1, 1)}), std::nullopt, {}, 0, {}, ""},
        {"index_of_the_wrong_type",
         table({rail("A", 1, 1)}),
         std::vector<std::string>{"1"},
         {},
         0,
         {},
         "Index has the wrong type"},
        // A bad entry is skipped with its reason; the entries after it
        // still make their sensors.
        {"entry_without_pgnum",
         table({rail("A", 1, 1), R"({"SensorName": "B", "Index": 1})", rail("C", 3, 1)}),
         std::vector<uint64_t>{1},
         {},
         0,
         {{"A", 7, 1}, {"C", 7, 1}},
         "railokprobes.json: railokprobe entry 1 (B): PGNum is missing: skipped\n"},
        {"pgnum_as_text",
         table({rail("A", 1, 1), R"({"SensorName": "B", "PGNum": "13", "Index": 1})",
                rail("C", 3, 1)}),
         std::vector<uint64_t>{1},
         {},
         0,
         {{"A", 7, 1}, {"C", 7, 1}},
         "railokprobe entry 1 (B): PGNum is not a whole number: skipped\n"},
        {"fractional_pgnum",
         table({R"({"SensorName": "B", "PGNum": 4.5, "Index": 1})"}),
         std::vector<uint64_t>{1},
         {},
         0,
         {},
         "railokprobe entry 0 (B): PGNum is not a whole number: skipped\n"},
        {"pgnum_above_16_bits",
         table({rail("A", 1, 1), R"({"SensorName": "B", "PGNum": 65537, "Index": 1})"}),
         std::vector<uint64_t>{1},
         {},
         0,
         {{"A", 7, 1}},
         "railokprobe entry 1 (B): PGNum is out of range: skipped\n"},
        {"negative_pgnum",
         table({R"({"SensorName": "B", "PGNum": -1, "Index": 1})"}),
         std::vector<uint64_t>{1},
         {},
         0,
         {},
         "railokprobe entry 0 (B): PGNum is out of range: skipped\n"},
        {"names_that_escape_alike",
         table({rail("Dup Rail", 1, 1), rail("Dup_Rail", 2, 1), rail("Other", 3, 1)}),
         std::vector<uint64_t>{1},
         {},
         0,
         {{"Dup_Rail", 7, 1}, {"Other", 7, 1}},
         "Cannot create sensor Dup_Rail: /xyz/openbmc_project/sensors/railokprobes/Dup_Rail is "
         "taken by sensor Dup Rail\n"},
        {"huge_index",
         table({R"({"SensorName": "B", "PGNum": 4, "Index": 99999999999})"}),
         std::vector<uint64_t>{1},
         {},
         0,
         {},
         "railokprobe entry 0 (B): Index is out of range: skipped\n"},
        {"syntax_error",
         "{\"railokprobe\": [",
         std::vector<uint64_t>{1},
         {},
         -1,
         {},
         "Error parsing config file\n"},
        {"table_not_an_object",
         "[1, 2]",
         std::vector<uint64_t>{1},
         {},
         -1,
         {},
         "Error parsing config file\n"},
        {"rails_not_a_list",
         R"({"railokprobe": {"A": {"SensorName": "A", "PGNum": 1, "Index": 1}}})",
         std::vector<uint64_t>{1},
         {},
         -1,
         {},
         "Error parsing config file\n"},
        {"null_gpio_definitions",
         R"({"gpio_definitions": null, "railokprobe": []})",
         std::vector<uint64_t>{1},
         {},
         -1,
         {},
         "Error parsing config file\n"},
        {"no_lists", "{}", std::vector<uint64_t>{1}, {}, 0, {}, ""},
        {"no_file", "", std::vector<uint64_t>{1}, {}, -1, {}, "config file open failed \n"},
        {"names_that_make_no_path",
         table({rail("bad//name", 1, 1), rail("", 2, 1), rail("Good one!", 3, 1)}),
         std::vector<uint64_t>{1},
         {},
         0,
         {{"Good_one_", 7, 1}},
         "railokprobe entry 0 (bad//name): SensorName is not one object path element: "
         "skipped\n"},
        // A name that would make an object below another one.
        {"name_with_a_slash",
         table({rail("Bad/../Name", 1, 1), rail("Fine", 2, 1)}),
         std::vector<uint64_t>{1},
         {},
         0,
         {{"Fine", 7, 1}},
         "railokprobe entry 0 (Bad/../Name): SensorName is not one object path element: "
         "skipped\n"},
    };

    // Numbers the object paths, RailOkProbes0, RailOkProbes1 and so on, so a case cannot read the
    // object of an earlier one.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board hw(c.rails);
        for (const auto& [pin, level] : c.pins) {
            ASSERT_TRUE(hw.setPin(pin, level)) << pin;
        }
        const std::string path = board + "RailOkProbes" + std::to_string(n++);
        publish(config, path, c.index);

        std::string printed;
        EXPECT_EQ(create(path, printed), c.result);
        EXPECT_THAT(printed, HasSubstr(c.printed));

        std::vector<std::string> expectedNames;
        for (const auto& e : c.created) {
            expectedNames.push_back(e.name);
            const std::string obj = sensors + e.name;
            EXPECT_EQ(client.get<uint8_t>(service, obj, propsIface, "EntityId"), e.entityId)
                << e.name;
            EXPECT_EQ(client.get<uint8_t>(service, obj, propsIface, "EntityInstance"),
                      e.entityInstance)
                << e.name;
            EXPECT_EQ(client.get<uint8_t>(service, obj, propsIface, "SensorType"), 0x02);
            EXPECT_EQ(client.get<uint16_t>(service, obj, propsIface, "ReadingMask"), 0x0003);
            EXPECT_EQ(value(e.name), 1.0);
        }
        // Both lists are sorted, as the order of creation is not under test. Comparing them whole
        // also finds sensors that should not have been made.
        std::sort(expectedNames.begin(), expectedNames.end());
        auto got = names();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expectedNames);
        // The next case may use the same rail names, so these sensors must leave the bus first.
        // They must also be gone before the board's root is removed at the end of this pass.
        release();
        config.clear();
    }
}

// A configuration object the daemon cannot read its interface from is
// skipped with a message; the daemon goes on, and a later object still
// creates the sensors.
TEST_F(Factory, ObjectWithoutTheConfigurationInterfaceIsSkipped)
{
    Board hw(table({rail("A", 1, 1)}));
    std::string printed;
    // Nothing was published at this path, so the Index list cannot be read; -1 tells of the
    // skipped object.
    EXPECT_EQ(create(board + "Elsewhere", printed), -1);
    EXPECT_THAT(printed, HasSubstr("Skipped configuration " + board +
                                   "Elsewhere: no xyz.openbmc_project.Configuration.RailOkProbes"));
    EXPECT_TRUE(names().empty());

    publish(config, board + "RailOkProbes", std::vector<uint64_t>{1});
    // Calls createSensors directly, because create would replace the daemon and so hide whether
    // this one can go on after the skip.
    EXPECT_EQ(loop.onLoop([&] {
        return daemon->createSensors(loop.io, *server, *loop.conn, board + "RailOkProbes");
    }),
              0);
    EXPECT_EQ(names(), std::vector<std::string>{"A"});
}

// The sensor refused for its name is not kept and does not poll: the
// polls while the rail of the one that kept the path fails and recovers
// log nothing (a sensor off the bus would fail to publish every time).
TEST_F(Factory, ARefusedDuplicateDoesNotPoll)
{
    Board hw(table({rail("Dup Rail", 1, 1), rail("Dup_Rail", 2, 1)}));
    publish(config, board + "RailOkProbes", std::vector<uint64_t>{1});
    std::string printed;
    ASSERT_EQ(create(board + "RailOkProbes", printed), 0);
    EXPECT_EQ(loop.onLoop([&] { return daemon->allSensors().size(); }), 1U);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(hw.setPin("VRX_PG_FAIL_FLAG", 1));
    EXPECT_TRUE(waitFor([&] { return value("Dup_Rail") == 2.0; }));
    // 2 is the PGNum of the refused entry. Were it still polling, it would now turn failed and try
    // to publish, while the kept rail goes back to 1.0.
    ASSERT_TRUE(hw.setPin("VRX_PG_FAIL_FLAG", 2));
    EXPECT_TRUE(waitFor([&] { return value("Dup_Rail") == 1.0; }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Factory, TheRailNamedByTheRegisterReadsFailed)
{
    Board hw(table({rail("Rail 1", 1, 1), rail("Rail 4", 4, 1), rail("Rail 5", 5, 1)}));
    publish(config, board + "RailOkProbes", std::vector<uint64_t>{1});
    std::string printed;
    ASSERT_EQ(create(board + "RailOkProbes", printed), 0);

    struct Step
    {
        int failed;
        std::map<std::string, double> values;
    };
    // The register holds the number of one failed rail, not a bit for each. As a mask these values
    // would read differently: 5 has its lowest bit set yet leaves Rail_1 good, and 255 has eight
    // bits set yet fails no rail, since none here has that PGNum.
    const std::vector<Step> steps{
        {4, {{"Rail_1", 1.0}, {"Rail_4", 2.0}, {"Rail_5", 1.0}}},
        {0, {{"Rail_1", 1.0}, {"Rail_4", 1.0}, {"Rail_5", 1.0}}},
        {5, {{"Rail_1", 1.0}, {"Rail_4", 1.0}, {"Rail_5", 2.0}}},
        {255, {{"Rail_1", 1.0}, {"Rail_4", 1.0}, {"Rail_5", 1.0}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE("register " + std::to_string(step.failed));
        ASSERT_TRUE(hw.setPin("VRX_PG_FAIL_FLAG", step.failed));
        for (const auto& [name, expected] : step.values) {
            // The sensors change at their next poll, hence the wait. The aliases n and v are there
            // because C++17 does not let a lambda capture structured bindings.
            EXPECT_TRUE(waitFor([&, &n = name, &v = expected] { return value(n) == v; })) << name;
        }
    }
}

// The built daemon, started as the controller starts it.
class Daemon : public RailOkProbeTest
{
protected:
    // Rail_C has index 2 while the tests publish only index 1, so it must not appear. Board also
    // sets the root in this process, which makes setPin act on the same root the child gets.
    Daemon() : hw(table({rail("Rail A", 1, 1), rail("Rail_B", 2, 1), rail("Rail_C", 3, 2)}))
    {
        // Watching starts before any daemon does, so that no InterfacesAdded is missing from the
        // counts below.
        client.watch("type='signal',sender='xyz.openbmc_project.RailOkProbe'");
    }

    // Starts the daemon and returns once it listens for configuration
    // signals: it asks the object mapper for existing configuration only
    // after its match is in place. The daemon is stopped at the end of the
    // test, which fails when the daemon reported a sanitizer error.
    DaemonProcess* start()
    {
        const char* exe = std::getenv("RAILOKPROBE");
        // EXPECT and not ASSERT, because the fatal form works only in functions that return void.
        EXPECT_NE(exe, nullptr);
        // Taken before the start, so that the wait is for a lookup by the new daemon and not by
        // one of an earlier run.
        const int lookups = config.lookups();
        started.push_back(std::make_unique<DaemonProcess>(
            exe, std::map<std::string, std::string>{{"BMC_SYSROOT", hw.path()},
                                                    {"BMC_TIME_SCALE", "0.05"}}));
        EXPECT_TRUE(waitFor([&] { return config.lookups() > lookups; }))
            << "the daemon did not look for its configuration";
        return started.back().get();
    }
    void TearDown() override
    {
        for (auto& d : started) {
            // Stopped first, so that the output read next includes what is printed on the way out.
            // A process that a test has already stopped is stopped again here.
            d->stop();
            const std::string out = d->output();
            EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
            EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
        }
    }

    // InterfacesAdded seen for `path`.
    size_t added(const std::string& path)
    {
        // The interfaces of a sensor are announced in one signal each, so a complete sensor counts
        // four.
        size_t n = 0;
        for (const auto& s : client.seen) {
            n += s.member == "InterfacesAdded" && s.detail == path ? 1 : 0;
        }
        return n;
    }
    bool published()
    {
        // Exactly four and not at least four: a fifth announcement already seen makes this fail.
        // Leftovers of an earlier daemon must therefore be cleared from seen.
        return client.pumpUntil(
            [&] { return added(sensors + "Rail_A") == 4 && added(sensors + "Rail_B") == 4; });
    }
    double value(const std::string& name)
    {
        return client.get<double>(service, sensors + name, valueIface, "Value");
    }
    // What onSignal noted for the first change of Value at `path`.
    std::string noteOfValueChange(const std::string& path)
    {
        for (const auto& s : client.seen) {
            if (s.member == "PropertiesChanged" && s.path == path && s.changed.count("Value")) {
                return s.note;
            }
        }
        return "none";
    }
    // The names of the properties changed at `path`, in the order seen.
    std::vector<std::string> changes(const std::string& path)
    {
        std::vector<std::string> out;
        for (const auto& s : client.seen) {
            if (s.member == "PropertiesChanged" && s.path == path) {
                for (const auto& [name, v] : s.changed) {
                    out.push_back(name);
                }
            }
        }
        return out;
    }

    // Declared before started, so it is destroyed after the daemons that use its root.
    Board hw;
    std::vector<std::unique_ptr<DaemonProcess>> started;
};

TEST_F(Daemon, AFailedRailIsAssertedAndLogged)
{
    // Not listed, so the daemon's first lookup finds nothing and the sensors can come only from
    // the signal sent below.
    publish(config, board + "RailOkProbes", std::vector<uint64_t>{1}, false);
    auto daemon = start();
    ASSERT_TRUE(waitFor([&] { return client.hasOwner(service); }));
    config.emitChanged(board + "RailOkProbes", configIface);
    ASSERT_TRUE(published());
    EXPECT_EQ(added(sensors + "Rail_C"), 0u) << "index 2 is not on this board";

    // What each sensor looks like on the bus.
    const std::string xml = client.introspect(service, sensors + "Rail_A");
    for (const char* iface :
         {valueIface, propsIface, stateIface, "xyz.openbmc_project.Association.Definitions"}) {
        EXPECT_THAT(xml, HasSubstr(std::string("<interface name=\"") + iface + "\">"));
    }
    EXPECT_THAT(xml, HasSubstr("<property name=\"Enabled\" type=\"y\" access=\"read\""));
    EXPECT_THAT(xml, HasSubstr("<property name=\"Value\" type=\"d\" access=\"readwrite\""));
    EXPECT_THAT(xml, HasSubstr("<method name=\"updateBitValue\">"));
    EXPECT_EQ(value("Rail_A"), 1.0);
    // Bit 0 is the good state and bit 1 the failed one; Value shows the same as a number, 1.0 and
    // 2.0.
    EXPECT_EQ(client.get<uint16_t>(service, sensors + "Rail_A", stateIface, "Asserted"), 0x0001);

    // Rail 1 fails: the SEL entry is written before Value changes.
    const std::string railA = sensors + "Rail_A";
    // Notes how many SEL lines exist at the moment the client handles the Value change; 0 would
    // mean that the entry had not been written by then.
    client.onSignal = [&](sdbus::Message&, bmc::testing::Signal& s) {
        if (s.path == railA && s.changed.count("Value")) {
            s.note = std::to_string(hw.selLines().size());
        }
    };
    ASSERT_TRUE(hw.setPin("VRX_PG_FAIL_FLAG", 1));
    // Three names make one transition: the state entered, the state left and the value. The
    // recovery below adds three more, hence the six there.
    ASSERT_TRUE(client.pumpUntil([&] { return changes(railA).size() >= 3; }));
    EXPECT_THAT(changes(railA), ElementsAre("Asserted", "Deasserted", "Value"));
    EXPECT_EQ(noteOfValueChange(railA), "1") << "SEL lines when Value changed";
    EXPECT_THAT(hw.selLines(), ElementsAre(selLine("Rail_A", 1, false)));
    EXPECT_EQ(value("Rail_A"), 2.0);
    EXPECT_EQ(value("Rail_B"), 1.0);
    EXPECT_EQ(client.get<uint16_t>(service, railA, stateIface, "Asserted"), 0x0002);
    EXPECT_EQ(client.get<uint16_t>(service, railA, stateIface, "Deasserted"), 0x0001);

    // And recovers.
    ASSERT_TRUE(hw.setPin("VRX_PG_FAIL_FLAG", 0));
    ASSERT_TRUE(client.pumpUntil([&] { return changes(railA).size() >= 6; }));
    // One line more and not two: the masks of 0x0002 log offset 1 coming and going, but not offset
    // 0.
    EXPECT_THAT(hw.selLines(),
                ElementsAre(selLine("Rail_A", 1, false), selLine("Rail_A", 1, true)));
    EXPECT_EQ(value("Rail_A"), 1.0);

    // A configuration signal after the creation changes nothing.
    config.emitChanged(board + "RailOkProbes", configIface);
    // The second occurrence in the output belongs to this second signal. The pump then gives late
    // InterfacesAdded signals a chance to arrive before the count is taken.
    EXPECT_TRUE(daemon->waitOutput("timer is called\n", 2));
    client.pump(50ms);
    EXPECT_EQ(added(railA), 4u);
    EXPECT_EQ(daemon->waitExit(0ms), -1) << "still running";
}

// A register that cannot be read is no rail number: the sensors keep what
// they last read, and no deassertion is logged for a failure that stands.
TEST_F(Daemon, AnUnreadableRegisterPublishesNothing)
{
    // Listed this time, so the lookup at startup finds it without a signal.
    publish(config, board + "RailOkProbes", std::vector<uint64_t>{1});
    auto daemon = start();
    ASSERT_TRUE(published());
    const std::string railA = sensors + "Rail_A";
    ASSERT_TRUE(hw.setPin("VRX_PG_FAIL_FLAG", 1));
    // A failure has to stand before the register breaks: from 1.0, an unreadable register wrongly
    // taken as 0 would change nothing and go unnoticed.
    ASSERT_TRUE(waitFor([&] { return value("Rail_A") == 2.0; }));

    hw.failRegister();
    // Said once per sensor, at the first poll that fails.
    ASSERT_TRUE(daemon->waitOutput("Rail_A: VRX_PG_FAIL_FLAG cannot be read"));
    ASSERT_TRUE(daemon->waitOutput("Rail_B: VRX_PG_FAIL_FLAG cannot be read"));
    client.pump(200ms);
    EXPECT_EQ(value("Rail_A"), 2.0);
    EXPECT_EQ(value("Rail_B"), 1.0);
    EXPECT_EQ(client.get<uint16_t>(service, railA, stateIface, "Asserted"), 0x0002);
    EXPECT_THAT(hw.selLines(), ElementsAre(selLine("Rail_A", 1, false)));

    // Readable again: the readings go on.
    hw.failRegister(false);
    ASSERT_TRUE(hw.setPin("VRX_PG_FAIL_FLAG", 0));
    EXPECT_TRUE(waitFor([&] { return value("Rail_A") == 1.0; }));
    EXPECT_THAT(hw.selLines(),
                ElementsAre(selLine("Rail_A", 1, false), selLine("Rail_A", 1, true)));
    EXPECT_EQ(countOf(daemon->output(), "Rail_A: VRX_PG_FAIL_FLAG cannot be read"), 1u);
}

TEST_F(Daemon, OutsideWritesOverrideAndNeedPrivilege)
{
    publish(config, board + "RailOkProbes", std::vector<uint64_t>{1});
    start();
    ASSERT_TRUE(published());

    const std::string railA = sensors + "Rail_A";
    // asNobody gives back an error number: 13 for the refused writes, 0 for the read further down,
    // which is open to others too.
    EXPECT_EQ(asNobody([&](Client& c) { c.set(service, railA, valueIface, "Value", 2.0); }), 13);
    EXPECT_EQ(asNobody([&](Client& c) {
                  c.call(service, railA, valueIface, "updateBitValue",
                         [](sdbus::MethodCall& m) { m << 1.0 << uint16_t{1}; });
              }),
              13);
    EXPECT_EQ(asNobody([&](Client& c) { c.get<double>(service, railA, valueIface, "Value"); }), 0);
    EXPECT_EQ(value("Rail_A"), 1.0);

    // Root overrides rail A; rail B keeps following the register.
    client.set(service, railA, valueIface, "Value", 2.0);
    EXPECT_EQ(value("Rail_A"), 2.0);
    // A written value takes the same way as a polled one, up to the SEL entry for offset 1.
    EXPECT_THAT(hw.selLines(), ElementsAre(selLine("Rail_A", 1, false)));
    ASSERT_TRUE(hw.setPin("VRX_PG_FAIL_FLAG", 2));
    // Rail_B going to 2.0 and back shows that polls took place with the register at 2 and at 0.
    // Neither number is Rail_A's, so a Rail_A still polling would have had time to return to 1.0.
    EXPECT_TRUE(waitFor([&] { return value("Rail_B") == 2.0; }));
    ASSERT_TRUE(hw.setPin("VRX_PG_FAIL_FLAG", 0));
    EXPECT_TRUE(waitFor([&] { return value("Rail_B") == 1.0; }));
    EXPECT_EQ(value("Rail_A"), 2.0) << "an overridden sensor stops polling into Value";
}

TEST_F(Daemon, SignalsFromOtherSendersAreIgnored)
{
    publish(config, board + "RailOkProbes", std::vector<uint64_t>{1}, false);
    auto daemon = start();
    ASSERT_TRUE(waitFor([&] { return client.hasOwner(service); }));
    // The genuine signal goes first, so the sensors are expected to come up whatever follows it.
    config.emitChanged(board + "RailOkProbes", configIface);

    // Were this taken, the daemon would read its configuration from a path
    // the configuration manager does not have, and end.
    auto object = sdbus::createObject(*client.bus, board + "Forged");
    // The message names the configuration interface as the changed one; what it lacks is the
    // configuration manager as its sender.
    auto signal = object->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
    signal << std::string(configIface) << std::map<std::string, sdbus::Variant>{}
           << std::vector<std::string>{};
    signal.send();

    ASSERT_TRUE(published());
    EXPECT_EQ(daemon->waitExit(0ms), -1) << "still running";
}

TEST_F(Daemon, ARestartedDaemonCreatesItsSensorsAgain)
{
    publish(config, board + "RailOkProbes", std::vector<uint64_t>{1});
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // published wants exactly four signals for each rail; with the first run's four left in,
        // it would be true before the second daemon had made anything.
        client.seen.clear();
        auto daemon = start();
        ASSERT_TRUE(published()) << daemon->output();
        EXPECT_EQ(value("Rail_B"), 1.0);
        daemon->stop();
        // The name must be free before the next daemon asks for it, so that the second run's reads
        // cannot reach the first one.
        ASSERT_TRUE(waitFor([&] { return !client.hasOwner(service); }));
    }
}

// An object with only a sub-interface (its Index list cannot be read) is
// skipped with a message; the daemon goes on and a proper object still
// creates the sensors.
TEST_F(Daemon, AnUnreadableConfigurationObjectIsSkippedAndTheDaemonGoesOn)
{
    // Only the sub-interface is there, and it is unlisted, so the daemon hears of this path first
    // through the signal.
    config.addInterface(board + "Broken", std::string(configIface) + ".Properties0",
                        bmc::railokprobe::testing::ipmiDescription(), false);
    auto daemon = start();
    ASSERT_TRUE(waitFor([&] { return client.hasOwner(service); }));
    config.emitChanged(board + "Broken", std::string(configIface) + ".Properties0");
    EXPECT_TRUE(waitFor([&] {
        return daemon->output().find("Skipped configuration " + board + "Broken: no " +
                                     configIface) != std::string::npos;
    })) << daemon->output();
    EXPECT_TRUE(client.hasOwner(service));

    publish(config, board + "RailOkProbes", std::vector<uint64_t>{1});
    // Needed although the object is now listed, because the lookup at startup is already over.
    config.emitChanged(board + "RailOkProbes", configIface);
    ASSERT_TRUE(published()) << daemon->output();
    EXPECT_THAT(daemon->output(), ::testing::Not(HasSubstr("Exception Type:")));
}

} // namespace
