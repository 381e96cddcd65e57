// firmprobe: what firmprobes.json gives, which sensors are created, which
// SEL records become entries, and the built daemon end to end on a private
// bus with a configuration manager and a SEL broadcaster.

#include "firmprobe.hpp"
#include "harness.hpp"
#include "in_process.hpp"
#include "sel_broadcast.hpp"
#include "sel_log_reader.hpp"
#include "testing/bus_client.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using bmc::discrete::testing::DaemonProcess;
using bmc::discrete::testing::FakeConfigManager;
using bmc::discrete::testing::FakeSelBroadcast;
using bmc::discrete::testing::FakeValue;
using bmc::discrete::testing::Loop;
using bmc::discrete::testing::selRecord;
using bmc::discrete::testing::TempDir;
using bmc::testing::waitFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// These names are written out instead of taken from firmprobe.hpp, so a change made there alone
// shows up as a failing daemon test.
constexpr const char* service = "xyz.openbmc_project.FirmProbe";
constexpr const char* configIface = "xyz.openbmc_project.Configuration.FirmProbes";
constexpr const char* valueIface = "xyz.openbmc_project.Sensor.Value";
constexpr const char* stateIface = "xyz.openbmc_project.Sensor.DiscreteState";
constexpr const char* propsIface = "xyz.openbmc_project.Sensor.Properties";
// Ends with a slash, so a sensor's name can be appended directly to give its object path.
const std::string sensors = "/xyz/openbmc_project/sensors/bios/";
const std::string board = "/xyz/openbmc_project/inventory/system/board/";

// One entry of firmprobes.json; `replace` changes or (with "-") drops keys.
std::string entry(const std::string& name, const std::string& number,
                  const std::map<std::string, std::string>& replace = {})
{
    // The defaults make a valid entry, so a case needs to state only what it changes. The map also
    // fixes the order in which the keys are written: alphabetical, not the order in which
    // readNumbers asks for them.
    std::map<std::string, std::string> keys{
        {"SensorName", name},        {"SensorNumber", number},      {"EntityID", "0x22"},
        {"EntityInstance", "0x01"},  {"SensorType", "0x12"},        {"EventType", "0x6F"},
        {"AssertionMask", "0x003F"}, {"DeassertionMask", "0x0000"}, {"ReadingMask", "0x003F"},
    };
    for (const auto& [k, v] : replace) {
        // Only a value of exactly "-" drops the key. The number "-1" of the negative case is an
        // ordinary value and comes in through `number` anyway.
        if (v == "-") {
            keys.erase(k);
        } else {
            keys[k] = v;
        }
    }
    std::string out = "{";
    for (const auto& [k, v] : keys) {
        // A leading "@" writes the rest without quotes, so "@17" becomes the JSON number 17
        // instead of a text. An empty value is fine, because v[0] of an empty string is the null
        // character. Nothing is escaped, so names and values must hold no quotes or backslashes.
        out += (out.size() > 1 ? ", \"" : "\"") + k +
               "\": " + (v[0] == '@' ? v.substr(1) : '"' + v + '"');
    }
    return out + "}";
}

std::string table(const std::vector<std::string>& entries)
{
    std::string out = R"({"firmprobe": [)";
    for (size_t i = 0; i < entries.size(); ++i) {
        // The separator goes before every entry but the first. Entries are pasted in as raw text,
        // which lets a case slip in something that is not an object, such as "[]".
        out += (i ? ", " : "") + entries[i];
    }
    return out + "]}";
}

TEST(FirmProbeTable, ABadListedEntryIsSkippedWithItsReason)
{
    // `entries` and `refused` split the entries that readTable returns by whether they carry a
    // reason. An entry without a usable name appears in neither list and shows only in `problem`.
    // Each case may cause one problem at most, as the loop below expects exactly one when a text
    // is given.
    struct Case
    {
        const char* name;
        std::string text;
        std::vector<std::string> list;
        std::vector<std::pair<std::string, unsigned>> entries; // name, sensor number
        std::vector<std::string> refused;                      // listed entries refused
        const char* problem;                                   // "" for none
        const char* error;                                     // "" for none
    };
    const std::vector<std::string> ab{"A", "B"};
    // Some cases pin down less obvious input. The text " +0x10" reads as 16 in spite of its space
    // and sign. "0x80000000" is reported as out of the signed 32-bit range, not as too wide for 8
    // bits, while "-1" is a number but does not fit. In the object case "y" is written before "x",
    // yet A, stored under "x", comes out first.
    const std::vector<Case> cases{
        {"hex_forms",
         table({entry("A", "0x5A"), entry("B", "5a")}),
         ab,
         {{"A", 0x5A}, {"B", 0x5A}},
         {},
         "",
         ""},
        {"unlisted_entries_are_not_read",
         table({entry("Z", "zz", {{"ReadingMask", "-"}}), R"({"SensorName": "Y"})",
                entry("A", " +0x10")}),
         ab,
         {{"A", 0x10}},
         {},
         "",
         ""},
        {"wider_than_its_field",
         table({entry("A", "1"), entry("B", "15A"), entry("C", "3")}),
         {"A", "B", "C"},
         {{"A", 1}, {"C", 3}},
         {"B"},
         "entry 1 (B): SensorNumber \"15A\" does not fit its field (8 bits)",
         ""},
        {"mask_wider_than_16_bits",
         table({entry("A", "1", {{"ReadingMask", "0x10000"}}), entry("B", "2")}),
         ab,
         {{"B", 2}},
         {"A"},
         "ReadingMask \"0x10000\" does not fit its field (16 bits)",
         ""},
        {"no_digits",
         table({entry("A", "")}),
         ab,
         {},
         {"A"},
         "SensorNumber \"\" holds no hexadecimal number",
         ""},
        {"letters",
         table({entry("A", "1", {{"EventType", "zz"}})}),
         ab,
         {},
         {"A"},
         "EventType \"zz\" holds no hexadecimal number",
         ""},
        {"out_of_range",
         table({entry("A", "1", {{"EntityID", "0x80000000"}})}),
         ab,
         {},
         {"A"},
         "EntityID \"0x80000000\" is outside the 32-bit signed range",
         ""},
        {"negative", table({entry("A", "-1")}), ab, {}, {"A"}, "does not fit its field", ""},
        {"missing_key",
         table({entry("A", "1"), entry("B", "2", {{"ReadingMask", "-"}})}),
         ab,
         {{"A", 1}},
         {"B"},
         "entry 1 (B): ReadingMask is missing",
         ""},
        {"number_not_a_text",
         table({entry("A", "@17")}),
         ab,
         {},
         {"A"},
         "SensorNumber is not a text",
         ""},
        {"name_not_a_text",
         table({entry("A", "1"), R"({"SensorName": 5})", entry("B", "2")}),
         ab,
         {{"A", 1}, {"B", 2}},
         {},
         "entry 1: SensorName is missing or not a text",
         ""},
        {"entry_not_an_object",
         table({entry("A", "1"), "[]", entry("B", "2")}),
         ab,
         {{"A", 1}, {"B", 2}},
         {},
         "entry 1 is not an object",
         ""},
        {"object_of_entries_in_key_order",
         R"({"firmprobe": {"y": )" + entry("B", "2") + R"(, "x": )" + entry("A", "1") + "}}",
         ab,
         {{"A", 1}, {"B", 2}},
         {},
         "",
         ""},
        {"no_firmprobe_key", R"({"other": []})", ab, {}, {}, "", ""},
        {"firmprobe_is_a_text",
         R"({"firmprobe": "A"})",
         ab,
         {},
         {},
         "",
         "\"firmprobe\" is neither a list nor an object"},
        {"not_an_object", "[1]", ab, {}, {}, "", "the table is not an object"},
        {"not_json", R"({"firmprobe": [)", ab, {}, {}, "", "the file is not valid JSON"},
    };
    for (const auto& c : cases) {
        // Adds the case's name to a failure message, which would otherwise point only at the
        // shared lines of this loop.
        SCOPED_TRACE(c.name);
        const auto t = bmc::firmprobe::readTable(c.text, c.list);
        std::vector<std::pair<std::string, unsigned>> got;
        std::vector<std::string> refused;
        // The order of both lists is compared too, so this also checks that entries come out in
        // reading order.
        for (const auto& e : t.entries) {
            if (e.refused.empty()) {
                got.emplace_back(e.name, e.sensorNumber);
            } else {
                refused.push_back(e.name);
            }
        }
        EXPECT_EQ(got, c.entries);
        EXPECT_EQ(refused, c.refused);
        if (std::string(c.problem).empty()) {
            // The text after << is evaluated only when the check fails, so front() is not called
            // on an empty list. The same holds for *t.error further down.
            EXPECT_TRUE(t.problems.empty()) << t.problems.front();
        } else {
            // Must be an ASSERT: front() on the next line needs an element. A failure here ends
            // the whole test, so the later cases do not run.
            ASSERT_EQ(t.problems.size(), 1u);
            EXPECT_THAT(t.problems.front(), HasSubstr(c.problem));
        }
        if (std::string(c.error).empty()) {
            EXPECT_FALSE(t.error) << *t.error;
        } else {
            // Guards the dereference on the next line.
            ASSERT_TRUE(t.error);
            EXPECT_THAT(*t.error, HasSubstr(c.error));
        }
    }

    // The seven properties all get different values, so a key stored into the wrong field would
    // show. The texts mix forms as well: "2" and "FFFF" have no prefix, "0x6f" is in lower case,
    // and FFFF is the largest value a 16-bit mask can hold.
    const auto full = bmc::firmprobe::readTable(table({entry("A", "0x81",
                                                             {{"EntityID", "0x03"},
                                                              {"EntityInstance", "2"},
                                                              {"SensorType", "0x07"},
                                                              {"EventType", "0x6f"},
                                                              {"AssertionMask", "0x0C03"},
                                                              {"DeassertionMask", "0x0001"},
                                                              {"ReadingMask", "FFFF"}})}),
                                                ab);
    ASSERT_EQ(full.entries.size(), 1u);
    const auto& p = full.entries[0].properties;
    // Both sides are widened to unsigned, which lets 8-bit and 16-bit fields share one list and
    // makes a mismatch print as numbers instead of characters.
    EXPECT_EQ(std::vector<unsigned>({p.sensorType, p.eventType, p.entityId, p.entityInstance,
                                     p.assertionMask, p.deassertionMask, p.readingMask}),
              std::vector<unsigned>({0x07, 0x6F, 0x03, 0x02, 0x0C03, 0x0001, 0xFFFF}));
}

TEST(FirmProbeNames, OnlyPathElementsAreSensorNames)
{
    // The accented letter is two bytes in UTF-8, both above 0x7F, so it is refused although it is
    // a letter. A lone "_" is enough for a name, while the empty string is not.
    const std::vector<std::pair<std::string, bool>> cases{
        {"BIOS_Evt", true}, {"CPU_Err2", true},     {"", false}, {"a b", false}, {"a/b", false},
        {"a-b", false},     {"caf\xc3\xa9", false}, {"_", true},
    };
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(bmc::firmprobe::validSensorName(name), valid) << name;
    }
}

TEST(FirmProbeExit, ABusErrorAndAnythingElseEndWith255)
{
    struct Case
    {
        std::exception_ptr error;
        const char* printed;
    };
    // The bus error's text is the error name in brackets followed by the message. The other two
    // print the same fixed line: "boom" does not appear in it, and the thrown int shows that the
    // exception need not be a class.
    const std::vector<Case> cases{
        {std::make_exception_ptr(sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "gone")),
         "Error making DBus call: [org.freedesktop.DBus.Error.UnknownObject] gone\n"},
        {std::make_exception_ptr(std::runtime_error("boom")), "Error Starting Thermal sensor\n"},
        {std::make_exception_ptr(42), "Error Starting Thermal sensor\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        // Runs between the start and the end of the capture, and the whole output is compared, so
        // one extra line would fail the case.
        EXPECT_EQ(bmc::firmprobe::exitReport(c.error), 255);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
    }
}

class FirmProbeTest : public ::testing::Test
{
protected:
    // Set in the base class, so it is in place before the members of a derived fixture are built.
    // The environment belongs to the whole process, so the destructor has to remove it again for
    // the tests that follow.
    FirmProbeTest() { ::setenv("BMC_TIME_SCALE", "0.05", 1); }
    ~FirmProbeTest() override { ::unsetenv("BMC_TIME_SCALE"); }

    void writeTable(const std::string& text)
    {
        // The same path as configFile, but below the temporary root.
        root.write("usr/share/sensors/configurations/firmprobes.json", text);
    }
    void publish(const std::string& path, std::optional<FakeValue> list, bool listed = true)
    {
        bmc::discrete::testing::FakeProperties p{{"Name", std::string("FirmProbes")}};
        // Without a list the property is left out altogether, which is a different case from an
        // empty list. FakeValue may also hold another type, to try the wrongType path.
        if (list) {
            p["SensorList"] = *list;
        }
        config.addInterface(path, configIface, p, listed);
    }
    // Returns the whole log under the temporary root, so a test that looks for new lines must
    // remember the earlier count.
    std::vector<std::string> selLines() { return bmc::discrete::testing::selLines(root.path()); }

    // Declared first so that the bus is there before the configuration manager and the client are
    // built, and goes away after them, since members are destroyed in reverse order.
    bmc::testing::PrivateBus bus;
    FakeConfigManager config;
    bmc::testing::BusClient client;
    TempDir root;
};

// createSensors and handleSelRecord in the test's own process.
class Factory : public FirmProbeTest
{
protected:
    // Makes the code under test, running in this same process, look for its files below the
    // temporary directory.
    Factory() { ::setenv("BMC_SYSROOT", root.path().c_str(), 1); }
    ~Factory() override
    {
        // The daemon goes before the variable is removed, so that its teardown still sees the
        // temporary root.
        in.release();
        ::unsetenv("BMC_SYSROOT");
    }

    int create(const std::string& path, std::string& printed)
    {
        // Each call starts with a new daemon, whose `created` flag is false and whose maps are
        // empty. It is made before the capture begins, so `printed` holds what createSensors
        // writes and not the output of the set-up.
        auto& daemon = in.renew();
        ::testing::internal::CaptureStderr();
        const int r =
            in.onLoop([&] { return daemon.createSensors(*in.server, *in.loop.conn, path); });
        printed = ::testing::internal::GetCapturedStderr();
        return r;
    }
    std::map<std::string, unsigned> created()
    {
        // The map is copied on the loop and returned by value, so the test's own thread never
        // touches the daemon's map.
        return in.onLoop([&] {
            std::map<std::string, unsigned> out;
            for (const auto& [name, sensor] : in.daemon->allSensors()) {
                out[name] = sensor->sensorNumber;
            }
            return out;
        });
    }
    void handle(const std::vector<uint8_t>& bytes)
    {
        // The record starts as zeros and takes the given bytes from the front. `bytes` must not be
        // longer than the record's 16 bytes, as std::copy does not check.
        bmc::discrete::SelRecord r{};
        std::copy(bytes.begin(), bytes.end(), r.begin());
        in.onLoop([&] {
            in.daemon->handleSelRecord(r);
            // A dummy result, for onLoop to hand back.
            return 0;
        });
    }

    // As a member of the derived class it is built after the private bus and destroyed before it.
    bmc::discrete::testing::InProcess<FirmProbeDaemon> in{service};
};

TEST_F(Factory, TheListedEntriesBecomeSensors)
{
    using List = std::vector<std::string>;
    // `created` is what the daemon ends up with, by name and number. `printed` lists fragments
    // that must appear; other output is not checked.
    struct Case
    {
        const char* name;
        std::string text; // "" for no file
        std::optional<FakeValue> list;
        int result;
        std::map<std::string, unsigned> created;
        std::vector<const char*> printed;
    };
    // The result is 0 even when entries are refused or names make no path; -1 stands for a list of
    // the wrong type or a file that cannot be used. In the replacement case A goes from 1 to 2 and
    // B from 2 to 3. In the failed-entry case the second A is refused, which also removes the
    // sensor made from the first, so B and C remain. A listed name without an entry, such as
    // "Missing", is passed over silently.
    const std::vector<Case> cases{
        {"listed_only",
         table({entry("BIOS_Evt", "0x81"), entry("CPU_Err", "0x82")}),
         List{"CPU_Err", "Missing"},
         0,
         {{"CPU_Err", 0x82}},
         {}},
        {"a_name_that_makes_no_path",
         table({entry("bad name", "1"), entry("a/b", "2"), entry("Good", "3")}),
         List{"bad name", "a/b", "Good"},
         0,
         {{"Good", 3}},
         {"SensorName \"bad name\" is not a valid object path element: not created",
          "SensorName \"a/b\" is not a valid object path element"}},
        {"a_shared_number_makes_both",
         table({entry("CPU_Err", "0x90"), entry("BIOS_Evt", "0x90"), entry("Other", "0x91")}),
         List{"CPU_Err", "BIOS_Evt", "Other"},
         0,
         {{"BIOS_Evt", 0x90}, {"CPU_Err", 0x90}, {"Other", 0x91}},
         {}},
        {"a_later_entry_of_a_name_replaces_it",
         table({entry("A", "1"), entry("B", "2"), entry("A", "2"), entry("B", "3")}),
         List{"A", "B"},
         0,
         {{"A", 2}, {"B", 3}},
         {}},
        {"a_failed_entry_leaves_no_sensor_of_its_name",
         table({entry("A", "1"), entry("B", "2"), entry("A", "15A"), entry("C", "3")}),
         List{"A", "B", "C"},
         0,
         {{"B", 2}, {"C", 3}},
         {"firmprobes.json: entry 2 (A): SensorNumber \"15A\" does not fit its field (8 bits): "
          "skipped\n"}},
        {"sensor_list_of_another_type",
         table({entry("A", "1")}),
         std::string("A"),
         -1,
         {},
         {"SensorList has the wrong type in xyz.openbmc_project.Configuration.FirmProbes"}},
        {"no_sensor_list", table({entry("A", "1")}), std::nullopt, 0, {}, {}},
        {"no_file", "", List{"A"}, -1, {}, {"config file open failed \n"}},
        {"not_json", "{", List{"A"}, -1, {}, {"Error parsing config file\n"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an object path of its own, numbered from 0.
        const std::string path = board + "FirmProbes" + std::to_string(n++);
        if (c.text.empty()) {
            // The file of the case before is still in the temporary root, so it has to be removed
            // to test a missing one.
            std::filesystem::remove(root.path() +
                                    "/usr/share/sensors/configurations/firmprobes.json");
        } else {
            writeTable(c.text);
        }
        publish(path, c.list);
        std::string printed;
        EXPECT_EQ(create(path, printed), c.result);
        for (const char* p : c.printed) {
            EXPECT_THAT(printed, HasSubstr(p));
        }
        EXPECT_EQ(created(), c.created);
        // Reads through the bus from a separate client, which shows that the sensors are really
        // served and not merely held in the map.
        for (const auto& [name, number] : c.created) {
            EXPECT_EQ(client.get<double>(service, sensors + name, valueIface, "Value"), 0.0);
        }
        // Holds for the cases that returned -1 as well: the object was taken in all of them, so
        // the second call returns 0 before it reads anything.
        EXPECT_EQ(
            in.onLoop([&] { return in.daemon->createSensors(*in.server, *in.loop.conn, path); }), 0)
            << "a second pass does nothing";
        EXPECT_EQ(created(), c.created);
        // The next case reuses sensor names such as A and B, so this daemon's objects must be off
        // the bus before another one is created.
        in.release();
        config.clear();
    }
}

TEST_F(Factory, ABiosRecordOfAConfiguredNumberBecomesOneEntry)
{
    // The two sensors differ in SensorType, 0x07 and 0x12, so the log lines show whose
    // configuration was used.
    writeTable(table({entry("CPU_Err", "0x82",
                            {{"SensorType", "0x07"},
                             {"EventType", "0x6F"},
                             {"EntityID", "0x03"},
                             {"EntityInstance", "0x02"}}),
                      entry("BIOS_Evt", "0x81", {{"SensorType", "0x12"}, {"EventType", "0x6F"}})}));
    publish(board + "FirmProbes", std::vector<std::string>{"CPU_Err", "BIOS_Evt"});
    std::string printed;
    // The checks that follow all need the sensors, so a failure ends the test here and shows what
    // was printed.
    ASSERT_EQ(create(board + "FirmProbes", printed), 0) << printed;

    // What the sensor shows: its configured description, no state.
    const std::string cpu = sensors + "CPU_Err";
    // The template argument is part of the check, as it must match the type of the property on the
    // bus: one byte for the type and instance, 16 bits for the masks.
    EXPECT_EQ(client.get<uint8_t>(service, cpu, propsIface, "SensorType"), 0x07);
    EXPECT_EQ(client.get<uint8_t>(service, cpu, propsIface, "EntityInstance"), 0x02);
    EXPECT_EQ(client.get<uint16_t>(service, cpu, propsIface, "ReadingMask"), 0x003F);
    EXPECT_EQ(client.get<uint16_t>(service, cpu, stateIface, "Asserted"), 0);
    EXPECT_EQ(client.get<uint8_t>(service, cpu, stateIface, "Enabled"), 1);

    // Id 1, system event, generator 0xB1, the configured type, sensor
    // number 1, an assertion of the configured event type, the record's
    // event data.
    const std::string cpuEntry = "01000200000000b1000007016fa1b2c3 CPU_Err " + cpu;
    struct Case
    {
        const char* name;
        std::vector<uint8_t> record;
        std::vector<std::string> lines; // new SEL lines
        bool printed;
    };
    // An incoming event type of 0xEF gives the same line as the default record, because the
    // sensor's configured 0x6F is written instead. The number 0x82 only selects the sensor and is
    // not written to the entry. Records of the generators 0xB0 and 0x20, and the unknown number
    // 0x83, leave neither a log line nor any output.
    const std::vector<Case> cases{
        {"bios_record", selRecord(0xB1, 0x82), {cpuEntry}, true},
        {"deassertion_is_logged_as_an_assertion", selRecord(0xB1, 0x82, 0xEF), {cpuEntry}, true},
        {"other_sensor",
         selRecord(0xB1, 0x81),
         {"01000200000000b1000012016fa1b2c3 BIOS_Evt " + sensors + "BIOS_Evt"},
         true},
        {"generator_b0", selRecord(0xB0, 0x82), {}, false},
        {"generator_20", selRecord(0x20, 0x82), {}, false},
        {"unknown_number", selRecord(0xB1, 0x83), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows from case to case, so the lines already present are counted here and cut
        // off below, leaving only what this record added.
        const auto before = selLines();
        ::testing::internal::CaptureStderr();
        handle(c.record);
        const std::string err = ::testing::internal::GetCapturedStderr();
        auto after = selLines();
        after.erase(after.begin(), after.begin() + static_cast<long>(before.size()));
        EXPECT_EQ(after, c.lines);
        // The message appears exactly when an entry is written, so an ignored record must leave
        // the error output empty.
        EXPECT_EQ(err, c.printed ? "sensor Number is matching creating SEL entry\n" : "");
    }
    // Forwarding events writes to the log only: after all the records above, the sensor's value
    // and state are still those it started with.
    EXPECT_EQ(client.get<double>(service, cpu, valueIface, "Value"), 0.0);
    EXPECT_EQ(client.get<uint16_t>(service, cpu, stateIface, "Asserted"), 0);
}

// Sensors that share a number are all made; a record of that number is
// written once, for the one whose name sorts first, wherever it stands in
// the file.
TEST_F(Factory, ARecordOfASharedNumberGoesToTheFirstNameOnly)
{
    // CPU_Err stands first in the file, yet BIOS_Evt must get the record, because the look-up
    // walks the map by name and "B" sorts before "C".
    writeTable(table({entry("CPU_Err", "0x82"), entry("BIOS_Evt", "0x82")}));
    publish(board + "FirmProbes", std::vector<std::string>{"CPU_Err", "BIOS_Evt"});
    std::string printed;
    ASSERT_EQ(create(board + "FirmProbes", printed), 0) << printed;
    EXPECT_EQ(created(), (std::map<std::string, unsigned>{{"BIOS_Evt", 0x82}, {"CPU_Err", 0x82}}));
    const auto before = selLines().size();
    handle(selRecord(0xB1, 0x82));
    const auto after = selLines();
    // Exactly one more line means that the second sensor of the number was not served as well. It
    // also makes the call of back() below valid.
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_THAT(after.back(), HasSubstr(" BIOS_Evt " + sensors + "BIOS_Evt"));
}

// The built daemon, started as the controller starts it.
class Daemon : public FirmProbeTest
{
protected:
    Daemon()
    {
        // Memory_ECC is in the file but not in the sensor list that the first test publishes, so
        // that test can show it is left out.
        writeTable(table(
            {entry("BIOS_Evt", "0x81"), entry("CPU_Err", "0x82"), entry("Memory_ECC", "0x83")}));
    }
    DaemonProcess& start()
    {
        // The environment variable FIRMPROBE must hold the path of the built program.
        const char* exe = std::getenv("FIRMPROBE");
        EXPECT_NE(exe, nullptr);
        // The root reaches the daemon through its own environment; unlike Factory, this fixture
        // leaves BMC_SYSROOT of the test process alone.
        process = std::make_unique<DaemonProcess>(
            exe, std::map<std::string, std::string>{{"BMC_SYSROOT", root.path()},
                                                    {"BMC_TIME_SCALE", "0.05"}});
        return *process;
    }
    bool hasSensor(const std::string& name)
    {
        // Any bus error counts as "not there", be it a daemon that does not own its name yet or an
        // object that is missing. This makes the function fit for polling while the daemon starts.
        try {
            client.get<double>(service, sensors + name, valueIface, "Value");
            return true;
        } catch (const sdbus::Error&) {
            return false;
        }
    }
    void TearDown() override
    {
        // Is null when the test never started a daemon or has already reset it.
        if (process) {
            // Stopped before the output is searched, since a sanitizer may write its report only
            // as the process exits.
            process->stop();
            EXPECT_EQ(process->output().find("Sanitizer"), std::string::npos) << process->output();
        }
    }

    FakeSelBroadcast broadcast;
    std::unique_ptr<DaemonProcess> process;
};

TEST_F(Daemon, RecordsOfTheBroadcasterBecomeEntries)
{
    // TPM_Err has no entry in the file, which must not keep the other two from being created.
    publish(board + "FirmProbes", std::vector<std::string>{"CPU_Err", "BIOS_Evt", "TPM_Err"});
    auto& daemon = start();
    // Signals are not kept for late listeners, so the daemon must be up before the first one is
    // sent.
    ASSERT_TRUE(waitFor([&] { return hasSensor("CPU_Err") && hasSensor("BIOS_Evt"); }))
        << daemon.output();
    // Checked after the other two have appeared: Memory_ECC comes last in the file, so the wait
    // alone proves nothing about it, but being unlisted it must not turn up.
    EXPECT_FALSE(hasSensor("Memory_ECC")) << "not in the sensor list";

    using Body = FakeSelBroadcast::Body;
    const auto good = selRecord(0xB1, 0x82);
    // `lines` is the length of the whole log after the case, not the number of new lines. The
    // bodies to be ignored therefore come first and keep it at 0, and the good record raises it to
    // 1.
    struct Case
    {
        const char* name;
        Body body;
        bool forged;
        size_t lines;
    };
    // The short body has 15 of the 16 bytes, and the wrong signature sends 16 characters as a text
    // instead of a byte array. The forged case carries a record that would be logged if it came
    // from the broadcaster, so only its sender can be the cause of its being ignored; its empty
    // body is not called.
    const std::vector<Case> cases{
        {"short_body",
         [&](sdbus::Signal& s) { s << std::vector<uint8_t>(good.begin(), good.end() - 1); }, false,
         0},
        {"wrong_signature", [](sdbus::Signal& s) { s << std::string(16, 'x'); }, false, 0},
        {"forged_sender", {}, true, 0},
        {"record", [&](sdbus::Signal& s) { s << good; }, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.forged) {
            broadcast.forge(good);
        } else {
            broadcast.emitBody(c.body);
        }
        // The log is read only after the flush: an expected count of 0 would otherwise pass before
        // the daemon had looked at the signal.
        broadcast.flush(service);
        EXPECT_EQ(selLines().size(), c.lines);
    }
    EXPECT_THAT(selLines(), ElementsAre(HasSubstr(" CPU_Err " + sensors + "CPU_Err")));
    // Output of another process may arrive late, so it is waited for and not just looked up.
    EXPECT_TRUE(daemon.waitOutput("SEL timer is called\n"));
    EXPECT_THAT(daemon.output(), HasSubstr("SignalSELEvent ignored: it holds 15 bytes, not 16"));
    // A wait of 0 ms only asks for the present state, and -1 means that the process has not ended:
    // the bad signals did not bring it down.
    EXPECT_EQ(daemon.waitExit(0ms), -1) << "still running";
}

TEST_F(Daemon, BadConfigurationIsReportedAndItRunsOn)
{
    struct Case
    {
        const char* name;
        // An object with only a sub-interface of the configuration
        // interface, whose sensor list cannot be read, comes first.
        bool subInterfaceFirst;
        std::optional<FakeValue> list;
        std::string printed;
        bool sensor; // CPU_Err is served
    };
    // In the first case the daemon must report A_sub and still create CPU_Err from B_list. In the
    // second the only object has a number as its SensorList, so the object is taken and nothing is
    // served.
    const std::vector<Case> cases{
        {"skipped_then_the_next_object", true, std::vector<std::string>{"CPU_Err"},
         "Skipped configuration " + board + "A_sub: no " + configIface + " (", true},
        {"sensor_list_of_another_type", false, uint64_t{3}, "SensorList has the wrong type", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.subInterfaceFirst) {
            config.addInterface(board + "A_sub", std::string(configIface) + ".Extra",
                                {{"Name", 1.0}});
        }
        publish(board + "B_list", c.list);
        auto& daemon = start();
        // Waiting for the message also shows that the daemon got as far as reading the object, so
        // a missing sensor afterwards is not just a slow start.
        ASSERT_TRUE(daemon.waitOutput(c.printed)) << daemon.output();
        if (c.sensor) {
            EXPECT_TRUE(waitFor([&] { return hasSensor("CPU_Err"); })) << daemon.output();
        } else {
            EXPECT_FALSE(hasSensor("CPU_Err"));
        }
        // Gives the daemon 200 ms in which it could still exit; -1 means that it kept running.
        EXPECT_EQ(daemon.waitExit(200ms), -1) << daemon.output();
        process->stop();
        // Clears the pointer so that TearDown does not stop this process a second time.
        process.reset();
        // The next daemon needs the same bus name, and hasSensor could otherwise get an answer
        // from the old one.
        ASSERT_TRUE(waitFor([&] { return !client.hasOwner(service); }));
        // Removes this case's objects, or the next daemon would find A_sub and the earlier B_list
        // as well.
        config.clear();
    }
}

} // namespace
