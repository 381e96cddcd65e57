// regheatprobe's core on a private bus with the platform services faked,
// the regulators behind the I2C seam and the register table in a board root
// of the test's own.

#include "regheatprobe.hpp"
#include "threshold/daemon_frame.hpp"
#include "threshold_daemon_test.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <tuple>

namespace {

using namespace bmc::threshold;
using namespace bmc::threshold::testing;
using ::testing::HasSubstr;
namespace rh = bmc::regheat;
using Result = rh::RegisterLookup::Result;

const std::string vr = rh::configInterface;
const std::string configPath = "/xyz/openbmc_project/inventory/system/board/Board/VR_Temp";

std::string sensorPath(const std::string& name)
{
    return rh::sensorPathPrefix + name;
}

// One regulator's sub-interface.
std::map<std::string, FakeValue> regulator(const std::string& name, uint64_t cpu, uint64_t address,
                                           const std::string& model = "MP2971",
                                           const std::string& vrType = "VCCIN", uint64_t bus = 7)
{
    return {{"Name", ConfigValue{name}},     {"Model", ConfigValue{model}},
            {"VRType", ConfigValue{vrType}}, {"Bus", ConfigValue{bus}},
            {"CPU", ConfigValue{cpu}},       {"Address", ConfigValue{address}}};
}

// Builds one configuration object as the daemon expects it: a regulator's position in the vector
// becomes its sub-interface number, and all of them share the single threshold of 90.
FakeInterfaces vrObject(std::vector<std::map<std::string, FakeValue>> regulators)
{
    FakeInterfaces out{{vr, {{"Name", ConfigValue{std::string("VR_Temp")}}}},
                       {vr + ".Thresholds0", thresholdProperties(0, "greater than", 90.0)}};
    for (std::size_t i = 0; i < regulators.size(); ++i) {
        out[rh::subInterface(static_cast<unsigned>(i))] = regulators[i];
    }
    return out;
}

// The regulators on their buses, as BMC_I2C_ReadWrite reaches them.
class Regulators
{
public:
    // Devices are keyed by the 8-bit write address, not the configured one: a regulator configured
    // at 0x60 answers here under 0xC0.
    void set(uint8_t bus, uint8_t address8, std::array<uint8_t, 2> reply)
    {
        std::lock_guard lock(mutex_);
        devices_[{bus, address8}] = reply;
    }
    void remove(uint8_t bus, uint8_t address8)
    {
        std::lock_guard lock(mutex_);
        devices_.erase({bus, address8});
    }
    // Stands in for the I2C library. A transfer is logged before the device is looked up, so
    // failed attempts count in transfers() and transfersTo() as well.
    int transfer(uint8_t bus, uint8_t address, uint32_t writeCount, const uint8_t* write,
                 uint32_t readCount, uint8_t* read)
    {
        std::lock_guard lock(mutex_);
        // A write that is not exactly one byte long is logged as register 0xFF, which matches
        // neither register the tests look for.
        const uint8_t reg = writeCount == 1 ? write[0] : 0xFF;
        transfers_.emplace_back(bus, address, reg);
        auto it = devices_.find({bus, address});
        if (it == devices_.end() || readCount != 2) {
            // Leaves 0x99 (153) in the caller's buffer on failure, so a daemon that ignored the
            // return code would publish a wrong number instead of no reading.
            read[0] = 0x99; // whatever the bus left behind
            return -6;      // -ENXIO
        }
        read[0] = it->second[0];
        read[1] = it->second[1];
        return 0;
    }
    // (bus, 8-bit address, register) of every transfer so far.
    std::vector<std::tuple<uint8_t, uint8_t, uint8_t>> transfers()
    {
        // Returns a copy made under the lock, which the test can search while polls go on adding
        // entries.
        std::lock_guard lock(mutex_);
        return transfers_;
    }
    std::size_t transfersTo(uint8_t bus, uint8_t address8)
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(transfers_.begin(), transfers_.end(), [&](const auto& t) {
                return std::get<0>(t) == bus && std::get<1>(t) == address8;
            }));
    }

private:
    // Guards both the devices and the log, since the test body changes and reads them while the
    // daemon is polling.
    std::mutex mutex_;
    std::map<std::pair<uint8_t, uint8_t>, std::array<uint8_t, 2>> devices_;
    std::vector<std::tuple<uint8_t, uint8_t, uint8_t>> transfers_;
};

// The first two rows have the same Model and VRType, so register 0x8D in a transfer shows that the
// first match wins. The third has a leading blank and no 0x prefix, and must still give 0x8E.
const char* defaultTable = R"({"regheatprobe": [
  {"Model": "MP2971", "VRType": "VCCIN", "Register": "0x8D"},
  {"Model": "MP2971", "VRType": "VCCIN", "Register": "0x8E"},
  {"Model": "XDPE12284", "VRType": "VDDQ", "Register": " 8e"}
]})";

// Gives each test a board root of its own in a temporary directory, holding the default register
// table, with all four CPUs present. Tests change the table, the pins or the devices and then call
// start(), which hands the daemon callbacks into these members.
class RegHeatProbeTest : public DaemonTest<rh::RegHeatProbeDaemon>
{
protected:
    // 5 s polls -> 50 ms
    RegHeatProbeTest() : DaemonTest(rh::serviceName, rh::sensorPathPrefix, "0.01")
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/regheat-root-XXXXXX";
        root = ::mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/usr/share/sensors/configurations");
        writeTable(defaultTable);
        // This array counts from 0, so presence[2] is CPU 3, whereas the daemon's own array is
        // indexed by the CPU number.
        presence.fill(1);
    }
    ~RegHeatProbeTest() override { std::filesystem::remove_all(root); }

    void writeTable(const std::string& text)
    {
        // Opening the stream truncates the file, so the text replaces the whole table. The
        // temporary stream closes at the end of the statement, and the text is on disk before the
        // daemon can read it.
        std::ofstream(root + rh::registerTableFile) << text;
    }

    void start()
    {
        startDaemon(
            [this](const char* pin) {
                // Keeps the order of the reads, so that a test can check that each pin was asked
                // for once and in turn.
                pinsRead.emplace_back(pin);
                // Character 3 of "CPU1_PRES_N" is the CPU's digit.
                const unsigned cpu = static_cast<unsigned>(pin[3] - '0');
                return presence.at(cpu - 1);
            },
            [this](uint8_t b, uint8_t a, uint32_t wc, const uint8_t* w, uint32_t rc, uint8_t* r) {
                return regulators.transfer(b, a, wc, w, rc, r);
            });
    }

    std::string root;
    ScopedEnv sysroot{"BMC_SYSROOT", ""};
    std::array<int, 4> presence{};
    std::vector<std::string> pinsRead;
    Regulators regulators;
};

// The fixture's root is made in the constructor, after the environment
// member: point BMC_SYSROOT at it before anything reads it.
class RegHeatProbeDaemonTest : public RegHeatProbeTest
{
protected:
    RegHeatProbeDaemonTest() : rootEnv("BMC_SYSROOT", root) {}
    ScopedEnv rootEnv;
};

TEST(RegisterTable, RegisterTextsAndRows)
{
    const auto table = nlohmann::json::parse(R"({"regheatprobe": [
        {"Model": "A", "VRType": "hex", "Register": "0x1F"},
        {"Model": "A", "VRType": "blank", "Register": " 1f"},
        {"Model": "A", "VRType": "upper", "Register": "\t1F"},
        {"Model": "A", "VRType": "tail", "Register": "0x8dh"},
        {"Model": "A", "VRType": "wide", "Register": "0x1FF"},
        {"Model": "A", "VRType": "negative", "Register": "-1"},
        {"Model": "A", "VRType": "letters", "Register": "zz"},
        {"Model": "A", "VRType": "empty", "Register": ""},
        {"Model": "A", "VRType": "huge", "Register": "0x100000000"},
        {"Model": "A", "VRType": "first", "Register": "0x10"},
        {"Model": "A", "VRType": "first", "Register": "0x20"},
        {"Model": "A", "VRType": "number", "Register": 31},
        {"Model": "A", "VRType": "none"}
    ]})");
    // A Register of the wrong type (31) or none at all is badTable, because it fails before any
    // hexadecimal is parsed; a text that does not parse into 8 bits is badRegister. "0x8dh" still
    // gives 0x8D, and of the two "first" rows 0x10 wins over 0x20.
    const std::vector<std::tuple<std::string, Result, uint8_t>> cases{
        {"hex", Result::found, 0x1F},        {"blank", Result::found, 0x1F},
        {"upper", Result::found, 0x1F},      {"tail", Result::found, 0x8D},
        {"wide", Result::badRegister, 0},    {"negative", Result::badRegister, 0},
        {"letters", Result::badRegister, 0}, {"empty", Result::badRegister, 0},
        {"huge", Result::badRegister, 0},    {"first", Result::found, 0x10},
        {"number", Result::badTable, 0},     {"none", Result::badTable, 0},
        {"unmatched", Result::noRow, 0},
    };
    for (const auto& [vrType, result, reg] : cases) {
        const auto lookup = rh::lookupRegister(table, "A", vrType);
        EXPECT_EQ(lookup.result, result) << vrType;
        EXPECT_EQ(lookup.tempRegister, reg) << vrType;
        // The reason is empty exactly when a register was found, which lets a caller print it for
        // each of the other results.
        EXPECT_EQ(lookup.why.empty(), result == Result::found) << vrType << ": " << lookup.why;
    }
    // Same VRType, other model: no row. Model and type are compared exactly.
    EXPECT_EQ(rh::lookupRegister(table, "a", "hex").result, Result::noRow);
    EXPECT_EQ(rh::lookupRegister(table, "A", "hex ").result, Result::noRow);
}

TEST(RegisterTable, ShapesOfTheTable)
{
    struct Case
    {
        const char* text;
        Result result;
        uint8_t reg;
    };
    // Every case looks up Model "M" and VRType "T". A missing member and an empty list are both
    // noRow, while a member that cannot hold rows is badTable.
    const Case cases[] = {
        // Rows in an object are walked in key order: "a" before "b".
        {R"({"regheatprobe": {"b": {"Model": "M", "VRType": "T", "Register": "0x02"},
                              "a": {"Model": "M", "VRType": "T", "Register": "0x01"}}})",
         Result::found, 0x01},
        {R"({"other": []})", Result::noRow, 0},
        {R"({"regheatprobe": []})", Result::noRow, 0},
        {R"([{"Model": "M", "VRType": "T", "Register": "0x01"}])", Result::badTable, 0},
        {R"({"regheatprobe": "0x01"})", Result::badTable, 0},
        {R"({"regheatprobe": [7]})", Result::badTable, 0},
        // A bad row before the match ends the walk; one after it is not seen.
        {R"({"regheatprobe": [{"VRType": "T", "Register": "0x01"},
                              {"Model": "M", "VRType": "T", "Register": "0x02"}]})",
         Result::badTable, 0},
        {R"({"regheatprobe": [{"Model": "M", "VRType": "T", "Register": "0x02"},
                              {"VRType": "T"}]})",
         Result::found, 0x02},
    };
    for (const auto& c : cases) {
        const auto lookup = rh::lookupRegister(nlohmann::json::parse(c.text), "M", "T");
        EXPECT_EQ(lookup.result, c.result) << c.text;
        EXPECT_EQ(lookup.tempRegister, c.reg) << c.text;
    }
}

TEST(RegHeatProbeConfig, RecordsOutsideTheirRangesAreRefused)
{
    // The starting record sits on its upper limits (Bus 255, CPU 4, Address 0x7F). Each edit then
    // breaks a single rule, and the unedited record proves that the limits themselves are allowed.
    auto reply = [](std::function<void(bmc::dbus::PropertyMap&)> edit) {
        bmc::dbus::PropertyMap m{{"Name", sdbus::Variant(std::string("CPU1_VR_Temp"))},
                                 {"Model", sdbus::Variant(std::string("MP2971"))},
                                 {"VRType", sdbus::Variant(std::string("VCCIN"))},
                                 {"Bus", sdbus::Variant(uint64_t{255})},
                                 {"CPU", sdbus::Variant(uint64_t{4})},
                                 {"Address", sdbus::Variant(uint64_t{0x7F})}};
        edit(m);
        return m;
    };
    using Edit = std::function<void(bmc::dbus::PropertyMap&)>;
    // Numbers have to be uint64_t, D-Bus type t; a Bus given as the text "7" is refused for its
    // type, although its value would fit.
    const std::vector<std::pair<Edit, std::string>> cases{
        {[](auto&) {}, ""},
        {[](auto& m) { m["Bus"] = sdbus::Variant(uint64_t{256}); }, "Bus is 256, outside 0..255"},
        {[](auto& m) { m["Address"] = sdbus::Variant(uint64_t{0x80}); },
         "Address is 128, outside 0..127"},
        {[](auto& m) { m["CPU"] = sdbus::Variant(uint64_t{0}); }, "CPU is 0, outside 1..4"},
        {[](auto& m) { m["CPU"] = sdbus::Variant(uint64_t{5}); }, "CPU is 5, outside 1..4"},
        {[](auto& m) { m.erase("Name"); }, "Name is missing"},
        {[](auto& m) { m["Name"] = sdbus::Variant(std::string()); }, "not a valid object path"},
        {[](auto& m) { m["Name"] = sdbus::Variant(std::string("CPU1 VR")); },
         "Name \"CPU1 VR\" is not a valid object path element"},
        {[](auto& m) { m["Name"] = sdbus::Variant(std::string("../x")); }, "not a valid"},
        {[](auto& m) { m.erase("VRType"); }, "VRType is missing"},
        {[](auto& m) { m["Bus"] = sdbus::Variant(std::string("7")); },
         "Bus has the wrong type (s, not t)"},
    };
    for (const auto& [edit, problem] : cases) {
        std::string why;
        const auto config = rh::regHeatProbeConfigOf(reply(edit), why);
        if (problem.empty()) {
            // An ASSERT, because the lines below dereference the record.
            ASSERT_TRUE(config) << why;
            EXPECT_EQ(config->name, "CPU1_VR_Temp");
            EXPECT_EQ(config->bus, 255);
            EXPECT_EQ(config->address, 0x7F);
            EXPECT_EQ(config->cpu, 4u);
        } else {
            EXPECT_FALSE(config) << problem;
            EXPECT_THAT(why, HasSubstr(problem));
        }
    }
}

TEST(CpuPresence, AFailedReadStopsAtThatPin)
{
    std::vector<std::string> read;
    // The inner lambda copies the map, since the parameter is gone by the time the pins are read,
    // but refers to the vector so that the test can see the calls.
    auto pins = [&](std::map<std::string, int> values) {
        return [&read, values](const char* pin) {
            read.emplace_back(pin);
            // A pin that is not in the map throws out_of_range, so reading on past the failed CPU
            // 2 would not pass as a StartupFailure below.
            return values.at(pin);
        };
    };
    // 0x101 & 0xff is 1, and 2 stays 2: the value is cut to a byte but not reduced to 0 or 1.
    const auto presence = rh::readCpuPresence(
        pins({{"CPU1_PRES_N", 1}, {"CPU2_PRES_N", 0}, {"CPU3_PRES_N", 0x101}, {"CPU4_PRES_N", 2}}));
    EXPECT_EQ(presence[1], 1);
    EXPECT_EQ(presence[2], 0);
    EXPECT_EQ(presence[3], 1) << "the low byte is kept";
    EXPECT_EQ(presence[4], 2);

    // Forgets the four reads above, so that the list compared below is that of the failing call
    // alone.
    read.clear();
    CapturedOutput err(2);
    EXPECT_THROW(rh::readCpuPresence(pins({{"CPU1_PRES_N", 1}, {"CPU2_PRES_N", -1}})),
                 StartupFailure);
    EXPECT_EQ(read, (std::vector<std::string>{"CPU1_PRES_N", "CPU2_PRES_N"}));
    EXPECT_EQ(err.text(), "CPLD CPU2 pin read failied\n");
}

TEST_F(RegHeatProbeDaemonTest, APresenceReadFailureStopsBeforeTheNameIsRequested)
{
    // Index 1 is CPU 2.
    presence[1] = -1;
    // The daemon is built by hand here instead of through the fixture's start(), so that the
    // exception reaches EXPECT_THROW directly. No transfer function is needed, because start()
    // throws before a sensor can exist.
    conn = bmc::dbus::Connection::system(loop.io);
    daemon = std::make_unique<rh::RegHeatProbeDaemon>(
        loop.io, conn, [this](const char* pin) { return presence.at(pin[3] - '1'); }, nullptr);
    CapturedOutput err(2);
    EXPECT_THROW(daemon->start(), StartupFailure);
    EXPECT_EQ(err.text(), "CPLD CPU2 pin read failied\n");
    Client c;
    // The pins are read before the name is requested, so after the failure nobody may own it.
    EXPECT_FALSE(c.hasOwner(rh::serviceName));
}

// Checks both ways in which the walk over an object's sub-interfaces ends: at the first one that
// cannot be read, and at the limit of eight.
TEST_F(RegHeatProbeDaemonTest, GetAllCallsEndAtTheFirstMissingSubInterface)
{
    // Number of sub-interfaces, GetAll calls made, whether one failed.
    for (const auto& [count, calls, failed] :
         std::vector<std::tuple<unsigned, unsigned, bool>>{{3, 4, true}, {8, 8, false}}) {
        FakeEntityManager em;
        std::vector<std::map<std::string, FakeValue>> regs;
        for (unsigned i = 0; i < count; ++i) {
            // The CPUs alternate between 1 and 2, both present, so every regulator gets a sensor.
            // Addresses run from 0x40 and readings from 30, which gives each regulator a value of
            // its own.
            regs.push_back(regulator("VR" + std::to_string(i), 1 + i % 2, 0x40 + i));
            regulators.set(7, static_cast<uint8_t>((0x40 + i) << 1), {uint8_t(30 + i), 0});
        }
        FakeInterfaces object = vrObject(regs);
        // With three regulators this one lies behind a gap, with eight it is the ninth; neither
        // walk may reach it.
        object[rh::subInterface(8)] = regulator("VR8", 1, 0x50); // never asked for
        em.addObject(configPath, object);
        FakeObjectMapper mapper(&em);
        auto host = fakeHost(hostRunning);
        CapturedOutput err(2);
        start();
        // The init-capture copies count, because a structured binding cannot be captured by
        // reference before C++20.
        ASSERT_TRUE(waitFor([&, n = count] { return sensorCount() == n; })) << count;
        Client c;
        // Waits for the last regulator, whose reading is 30 + (n - 1): 32 for three regulators, 37
        // for eight.
        ASSERT_TRUE(
            waitFor([&, n = count] { return value(c, "VR" + std::to_string(n - 1)) == 29.0 + n; }));
        // The lookup reads every sub-interface there is once; the daemon's
        // own reads are the rest, up to the first that fails.
        unsigned made = 0;
        // With three regulators, indexes 0 to 2 are each read twice, less one for the lookup, and
        // index 3 is tried once: 3 + 1 = 4. With eight, each index from 0 to 7 leaves one call,
        // and index 8 leaves none.
        for (unsigned i = 0; i <= 8; ++i) {
            const bool there = i < count || i == 8;
            made += static_cast<unsigned>(em.getAllCalls(configPath, rh::subInterface(i))) -
                    (there ? 1 : 0);
        }
        EXPECT_EQ(made, calls) << count;
        EXPECT_EQ(em.getAllCalls(configPath, rh::subInterface(8)), 1) << "no ninth read";
        // When all eight are there the loop ends by its count, so no read fails and the message
        // does not appear.
        EXPECT_EQ(err.count("VR Temp Sensor is not configured\n"), failed ? 1u : 0u) << count;
        // Ends this round's daemon, so that the next one starts anew with its own fakes.
        stop();
    }
}

TEST_F(RegHeatProbeDaemonTest, ReadingsAbsentDevicesAndAbsentCpus)
{
    FakeEntityManager em;
    // The addresses 0x60, 0x62, 0x64 and 0x66 are 0xC0, 0xC4, 0xC8 and 0xCC on the bus. Only the
    // first and the last get a device below, so CPU2_VR has a sensor but nothing that answers.
    em.addObject(configPath, vrObject({regulator("CPU1_VR", 1, 0x60), regulator("CPU2_VR", 2, 0x62),
                                       regulator("CPU3_VR", 3, 0x64),
                                       regulator("CPU1_DDR", 1, 0x66, "XDPE12284", "VDDQ")}));
    FakeObjectMapper mapper(&em);
    auto host = fakeHost(hostRunning);
    presence[2] = 0; // CPU 3 is not fitted
    regulators.set(7, 0xC0, {0x2D, 0x80});
    regulators.set(7, 0xCC, {0x30, 0x00});
    start();
    // Three of the four: a silent device still gets its sensor, an absent CPU's regulator does
    // not.
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 3; }));
    Client c;
    // The first byte is the temperature: {0x2D, 0x80} is 45.
    ASSERT_TRUE(waitFor([&] { return value(c, "CPU1_VR") == 45.0; }));
    ASSERT_TRUE(waitFor([&] { return value(c, "CPU1_DDR") == 48.0; }));
    EXPECT_EQ(pinsRead, (std::vector<std::string>{"CPU1_PRES_N", "CPU2_PRES_N", "CPU3_PRES_N",
                                                  "CPU4_PRES_N"}));
    // The first matching row's register, written to the 8-bit write address.
    const auto transfers = regulators.transfers();
    EXPECT_NE(std::find(transfers.begin(), transfers.end(), std::make_tuple(7, 0xC0, 0x8D)),
              transfers.end());
    // The table writes this register as " 8e", so the transfer also covers that spelling from the
    // file through to the bus.
    EXPECT_NE(std::find(transfers.begin(), transfers.end(), std::make_tuple(7, 0xCC, 0x8E)),
              transfers.end());
    EXPECT_EQ(regulators.transfersTo(7, 0xC8), 0u) << "CPU 3's regulator is never read";
    // Asking for the value must end in a D-Bus error, as there is no such sensor object.
    EXPECT_NE(errorName([&] { value(c, "CPU3_VR"); }), "");

    // An absent device is no reading, not 0 or the bytes left behind.
    EXPECT_TRUE(std::isnan(value(c, "CPU2_VR")));
    EXPECT_FALSE(c.get<bool>(rh::serviceName, sensorPath("CPU2_VR"), operationalInterfaceName,
                             "Functional"));
    EXPECT_EQ(c.get<double>(rh::serviceName, sensorPath("CPU1_VR"), valueInterfaceName, "MaxValue"),
              115.0);
    EXPECT_EQ(
        c.get<std::string>(rh::serviceName, sensorPath("CPU1_VR"), valueInterfaceName, "Unit"),
        rh::unitDegreesC);

    // Takes the device away under a running sensor: the next poll fails and the value turns to
    // NaN. The device then returns with 0x2E (46) instead of 45, so the value waited for can only
    // come from a new transfer.
    regulators.remove(7, 0xC0);
    ASSERT_TRUE(waitFor([&] { return std::isnan(value(c, "CPU1_VR")); }));
    regulators.set(7, 0xC0, {0x2E, 0});
    ASSERT_TRUE(waitFor([&] { return value(c, "CPU1_VR") == 46.0; }));
    // One good reading is enough to make the sensor functional again.
    EXPECT_TRUE(c.get<bool>(rh::serviceName, sensorPath("CPU1_VR"), operationalInterfaceName,
                            "Functional"));
}

TEST_F(RegHeatProbeDaemonTest, RegulatorsTheTableOrTheConfigurationRefuseAreSkipped)
{
    FakeEntityManager em;
    auto noName = regulator("x", 1, 0x61);
    noName.erase("Name");
    // Three regulators are refused, each for another reason, and the good one comes last, so its
    // sensor shows that none of the refusals ended the walk. The first has a valid record but no
    // row in the table; the other two fail as records.
    em.addObject(configPath, vrObject({regulator("Unknown_VR", 1, 0x60, "MP2971", "VCCSA"), noName,
                                       regulator("Wide_Bus", 1, 0x62, "MP2971", "VCCIN", 300),
                                       regulator("CPU1_VR", 1, 0x63)}));
    FakeObjectMapper mapper(&em);
    auto host = fakeHost(hostRunning);
    // 0x63 shifted left by one is 0xC6.
    regulators.set(7, 0xC6, {40, 0});
    CapturedOutput err(2);
    start();
    // The count must stop at one: only CPU1_VR passes all the checks.
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 1; }));
    EXPECT_TRUE(err.waitFor("Unknown_VR not created: no row for Model MP2971 VRType VCCSA"));
    EXPECT_TRUE(err.waitFor(rh::subInterface(1) + " skipped: Name is missing"));
    EXPECT_TRUE(err.waitFor(rh::subInterface(2) + " skipped: Bus is 300, outside 0..255"));
    // 300 cut to one byte is 44, and 0x62 is 0xC4 on the bus; a transfer there would mean that the
    // bus number was narrowed before its range was checked.
    EXPECT_EQ(regulators.transfersTo(44, 0xC4), 0u) << "Bus 300 is not bus 44";
    Client c;
    ASSERT_TRUE(waitFor([&] { return value(c, "CPU1_VR") == 40.0; }));
}

// Runs three broken tables against a regulator that would otherwise work: text that is not JSON,
// JSON whose row has a number for Model, and no file at all. The first and last stop the pass
// before any regulator is read, the second only at the lookup.
TEST_F(RegHeatProbeDaemonTest, ATableThatCannotBeReadCreatesNothing)
{
    FakeEntityManager em;
    em.addObject(configPath, vrObject({regulator("CPU1_VR", 1, 0x60)}));
    FakeObjectMapper mapper(&em);
    auto host = fakeHost(hostRunning);
    regulators.set(7, 0xC0, {40, 0});
    // Text, what the pass says.
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"{\"regheatprobe\": [", "Error parsing config file\n"},
             {"{\"regheatprobe\": [{\"Model\": 1}]}", "Error parsing config file\n"},
             {"", "config file open failed \n"}}) {
        if (text.empty()) {
            std::filesystem::remove(root + rh::registerTableFile);
        } else {
            writeTable(text);
        }
        CapturedOutput err(2);
        start();
        // Waits for the message before counting, since a count of zero right after start() would
        // prove nothing.
        EXPECT_TRUE(err.waitFor(message)) << text;
        EXPECT_EQ(sensorCount(), 0u);
        // The object has one regulator, so going on to index 1 would write this message. Its
        // absence shows that a bad table ends the walk at the first lookup.
        EXPECT_EQ(err.count("VR Temp Sensor is not configured"), 0u);
        stop();
    }
}

TEST_F(RegHeatProbeDaemonTest, AnEditKeepingTheNameReplacesTheSensorABadEditLeavesIt)
{
    FakeEntityManager em;
    em.addObject(configPath, vrObject({regulator("CPU1_VR", 1, 0x60)}));
    FakeObjectMapper mapper(&em);
    auto host = fakeHost(hostRunning);
    // Both addresses answer from the start, with 40 and 41, so the published value tells which of
    // them the current sensor reads.
    regulators.set(7, 0xC0, {40, 0});
    regulators.set(7, 0xC2, {41, 0});
    start();
    Client c;
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 1 && value(c, "CPU1_VR") == 40.0; }));
    // Taken on the loop, where the daemon changes its map. Only the plain address is kept, so the
    // test does not hold the first sensor alive and hide a failure to release it.
    const auto first = loop.onLoop([&] { return daemon->sensors().at("CPU1_VR").get(); });

    // A new address under the same Name: a new sensor at the same path.
    em.addObject(configPath, vrObject({regulator("CPU1_VR", 1, 0x61)}));
    // Announces the change, which sets off a new creation pass through the configuration match.
    em.emitChanged(configPath, rh::subInterface(0));
    ASSERT_TRUE(waitFor([&] { return value(c, "CPU1_VR") == 41.0; }));
    const auto second = loop.onLoop([&] { return daemon->sensors().at("CPU1_VR"); });
    // The new sensor is built while the map still holds the old one, so the two cannot share an
    // address and the comparison is sound.
    EXPECT_NE(second.get(), first);
    EXPECT_EQ(second->address, 0x61);
    // Taken once the new sensor has published, and compared again at the end to show that the old
    // one no longer polls.
    const auto oldReads = regulators.transfersTo(7, 0xC0);

    // An edit that cannot be built leaves the working sensor as it is.
    CapturedOutput err(2);
    // 0x80 is one above the highest 7-bit address, so the record is refused and no sensor is built
    // from it.
    em.addObject(configPath, vrObject({regulator("CPU1_VR", 1, 0x80)}));
    em.emitChanged(configPath, rh::subInterface(0));
    ASSERT_TRUE(err.waitFor("Address is 128, outside 0..127"));
    const auto reads = regulators.transfersTo(7, 0xC2);
    // Three further transfers after the refusal show that the sensor is still polling, and leave
    // time for a leftover poll of the old address to show up in the count below.
    ASSERT_TRUE(waitFor([&] { return regulators.transfersTo(7, 0xC2) >= reads + 3; }));
    // The same object, not merely an equal one: the refused edit must not have rebuilt the sensor.
    EXPECT_EQ(loop.onLoop([&] { return daemon->sensors().at("CPU1_VR"); }), second);
    EXPECT_EQ(value(c, "CPU1_VR"), 41.0);
    EXPECT_EQ(regulators.transfersTo(7, 0xC0), oldReads) << "the replaced sensor stopped";
    EXPECT_EQ(loop.escaped(), "");
}

} // namespace
