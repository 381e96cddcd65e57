// The daemon's core in the test's own process, on a private bus, with the
// configuration manager and a simulated board: the fan type ADC behind the
// CPLD's multiplexer, its select pins with failure injection.

#include "airmoverprobe.hpp"
#include "harness.hpp"
#include "in_process.hpp"
#include "testing/bus_client.hpp"
#include "testing/private_bus.hpp"

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <semaphore.h>
#include <sys/mman.h>

using bmc::discrete::testing::FakeConfigManager;
using bmc::discrete::testing::FakeProperties;
using bmc::discrete::testing::InProcess;
using bmc::discrete::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

namespace {

const std::string board = "/xyz/openbmc_project/inventory/system/board/";
const std::string sensors = bmc::airmover::sensorRoot;
constexpr const char* stateIface = "xyz.openbmc_project.Sensor.DiscreteState";

// Of the services the mapper lists at the redundancy object, the one named
// one, or the platform's, or none: a service of anyone's that serves the
// interface there is never taken for it.
TEST(RedundancyService, OneNameOrThePlatformsOrNone)
{
    using Services = std::map<std::string, std::vector<std::string>>;
    const std::vector<std::string> iface{bmc::airmover::redundancyInterface};
    const std::string platform = bmc::airmover::redundancyServiceName;
    struct Case
    {
        const char* name;
        Services services;
        std::string chosen;
        std::string problem;
    };
    const std::vector<Case> cases{
        {"none", {}, "", ""},
        {"the_platforms", {{platform, iface}}, platform, ""},
        {"another_alone", {{"bmc.other.Fans", iface}}, "bmc.other.Fans", ""},
        {"unique_names_do_not_count", {{":1.7", iface}, {platform, iface}}, platform, ""},
        {"the_platforms_among_others",
         {{"a.First", iface}, {platform, iface}, {"zz.Last", iface}},
         platform,
         ""},
        {"several_without_the_platforms",
         {{"a.First", iface}, {"b.Second", iface}},
         "",
         "2 services serve /xyz/openbmc_project/control/FanRedundancy/Tach (a.First, b.Second), "
         "none of them xyz.openbmc_project.FanRedundancy: none followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = bmc::airmover::chooseRedundancyService(c.services);
        EXPECT_EQ(got.service, c.chosen);
        EXPECT_EQ(got.problem, c.problem);
    }
}

// The pins of the sample board, numbered as its CPLD name table has them.
const char* const pinMap = R"([
  {"pin-name": "MM_FANTYPE_MUXSEL_0", "pin-control-type": "cpld", "pin-num": 58, "byteAccess": 0},
  {"pin-name": "MM_FANTYPE_MUXSEL_1", "pin-control-type": "cpld", "pin-num": 59, "byteAccess": 0},
  {"pin-name": "MM_FANTYPE_MUXSEL_2", "pin-control-type": "cpld", "pin-num": 60, "byteAccess": 0},
  {"pin-name": "MM_AUX_FAN_ALL_DISABLE_N", "pin-control-type": "cpld", "pin-num": 79, "byteAccess": 0},
  {"pin-name": "MM_FAN_TAKEOVER_CTRL_STAT_REG", "pin-control-type": "cpld", "pin-num": 1007, "byteAccess": 1}
]
)";

struct Fan
{
    std::string object; // under the board path
    FakeProperties properties;
};

FakeProperties fan(uint64_t index, const std::string& name)
{
    return {{"Index", index}, {"Name", name}};
}

class FanDaemon : public ::testing::Test
{
protected:
    FanDaemon()
    {
        // Checks 50 s apart: the tests check by hand. The multiplexer's wait
        // is 50 ms.
        ::setenv("BMC_TIME_SCALE", "10", 1);
        root.write("usr/share/libpinmap/configurations/pin-mapping.json", pinMap);
        root.write("run/bmcsim/adc-mux/config", "2 58 59 60\n");
        ::setenv("BMC_SYSROOT", root.path().c_str(), 1);
        windows();
    }
    ~FanDaemon() override
    {
        app.release();
        ::unsetenv("BMC_SYSROOT");
        ::unsetenv("BMC_TIME_SCALE");
    }

    // STD 0..300, HPS 301..600, HPG 601..900, NO 1000..1023.
    void windows()
    {
        config.addInterface(board + "Fan_Type", bmc::airmover::fanTypeInterface,
                            {{"STDFanMinADC", uint64_t{0}},
                             {"STDFanMaxADC", uint64_t{300}},
                             {"HPSFanMinADC", uint64_t{301}},
                             {"HPSFanMaxADC", uint64_t{600}},
                             {"HPGFanMinADC", uint64_t{601}},
                             {"HPGFanMaxADC", uint64_t{900}},
                             {"NOFanMinADC", uint64_t{1000}},
                             {"NOFanMaxADC", uint64_t{1023}}});
    }
    // What the ADC reads at multiplexer position `position`; none: no file.
    void input(unsigned position, const std::optional<std::string>& text)
    {
        const std::string rel = "run/bmcsim/adc-mux/" + std::to_string(position);
        if (text) {
            root.write(rel, *text);
        } else {
            std::filesystem::remove(root.path() + "/" + rel);
        }
    }
    void failPin(int number, bool failing = true)
    {
        bmc::discrete::testing::failCpldNumber(root.path(), number, failing);
    }

    // Makes the daemon and runs its factory over `fans`; what it printed.
    std::string create(const std::vector<Fan>& fans, std::unique_ptr<THERMAL_LOG> log = nullptr)
    {
        std::set<std::string> paths;
        for (const auto& f : fans) {
            config.addInterface(board + f.object, bmc::airmover::configInterface, f.properties);
            paths.insert(board + f.object);
        }
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        app.onLoop([&] {
            app.daemon = std::make_unique<AirMoverDaemon>(std::move(log));
            app.daemon->createSensors(app.loop.io, *app.server, app.loop.conn, paths);
            return 0;
        });
        const std::string err = ::testing::internal::GetCapturedStderr();
        return ::testing::internal::GetCapturedStdout() + err;
    }
    std::vector<std::string> sensorNames()
    {
        return app.onLoop([&] {
            std::vector<std::string> names;
            for (const auto& [name, s] : app.daemon->fans()) {
                names.push_back(name);
            }
            return names;
        });
    }
    std::shared_ptr<bmc::airmover::AirMoverProbe> sensor(const std::string& name)
    {
        return app.onLoop([&] { return app.daemon->fans().at(name); });
    }
    // One check of a fan; its Value and Enabled as the bus shows them.
    std::pair<double, uint8_t> check(const std::string& name)
    {
        auto s = sensor(name);
        app.onLoop([&] {
            s->checkFan({});
            return 0;
        });
        return {client.get<double>(bmc::airmover::busName, sensors + name,
                                   "xyz.openbmc_project.Sensor.Value", "Value"),
                client.get<uint8_t>(bmc::airmover::busName, sensors + name, stateIface, "Enabled")};
    }
    bool present(const std::string& name)
    {
        return client.get<bool>(bmc::airmover::busName, board + name,
                                bmc::airmover::connectorInterface, "Present");
    }

    bmc::testing::PrivateBus bus;
    TempDir root;
    FakeConfigManager config;
    InProcess<AirMoverDaemon> app{bmc::airmover::busName};
    bmc::testing::BusClient client;
};

TEST_F(FanDaemon, OneSensorAndOneConnectorPerFan)
{
    input(0, "100\n");
    input(1, "120\n");
    input(2, "700\n");
    input(3, "1010\n");
    const auto out = create({{"Fan_0", fan(0, "Fan 0")},
                             {"Fan_1", fan(1, "Fan 1")},
                             {"Fan_2", fan(2, "Fan 2")},
                             {"Fan_3", fan(3, "Fan 3")}});
    EXPECT_THAT(out, HasSubstr(board + "Fan_0\n"));
    EXPECT_THAT(out, HasSubstr("sensorName:Fan 3\n"));
    EXPECT_THAT(sensorNames(),
                ElementsAre("Fan_0_Standard", "Fan_1_Standard", "Fan_2_Gold", "Fan_3_NOFan"));
    EXPECT_EQ(app.onLoop([&] { return app.daemon->fanTypeState().systemFanType; }),
              bmc::airmover::standard);
    EXPECT_TRUE(present("Fan_0_Standard"));
    EXPECT_TRUE(present("Fan_2_Gold"));
    EXPECT_FALSE(present("Fan_3_NOFan"));
    EXPECT_EQ(sensor("Fan_2_Gold")->index(), 2);
    for (const auto& [name, suffix] : std::vector<std::pair<std::string, std::string>>{
             {"Fan 2", "_Gold"}, {"Fan 3", "_NOFan"}, {"Fan_3", ""}, {"Fan", ""}}) {
        EXPECT_EQ(app.onLoop([&, &n = name] { return app.daemon->getFanType(n); }), suffix) << name;
    }

    // The checks: the Gold fan differs from the system's type, the missing
    // one is disabled at 0.
    EXPECT_EQ(check("Fan_0_Standard"), std::make_pair(1.0, uint8_t{1}));
    EXPECT_EQ(check("Fan_2_Gold"), std::make_pair(3.0, uint8_t{1}));
    EXPECT_EQ(check("Fan_3_NOFan"), std::make_pair(0.0, uint8_t{0}));
    // Fitted later: enabled again, its name and connector as they were.
    input(3, "150\n");
    EXPECT_EQ(check("Fan_3_NOFan"), std::make_pair(1.0, uint8_t{1}));
    EXPECT_FALSE(present("Fan_3_NOFan"));
}

// A reading that fails (no file, no number, a select pin that cannot be
// written) is no reading: at creation the fan is taken as missing, at a
// check nothing is published.
TEST_F(FanDaemon, AFailedReadIsNoReading)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> text;
        bool failSelect;
        std::string printed;
    };
    const std::vector<Case> cases{
        {"no_file", std::nullopt, false, "error reading sysFSEntry"},
        {"not_a_number", "abc\n", false, "error reading sysFSEntry"},
        {"select_fails", "100\n", true, "fan mux set failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ADC shows a Standard fan of another position: a failed select
        // must not read it.
        input(0, "100\n");
        input(1, c.text);
        if (c.failSelect) {
            failPin(59);
        }
        const auto out = create({{"Fan_1", fan(1, "Fan 1")}});
        EXPECT_THAT(out, HasSubstr(c.printed));
        EXPECT_THAT(out, HasSubstr("Fan 1: no fan type reading"));
        EXPECT_THAT(sensorNames(), ElementsAre("Fan_1_NOFan"));
        EXPECT_FALSE(present("Fan_1_NOFan"));
        EXPECT_EQ(app.onLoop([&] { return app.daemon->fanTypeState().systemFanType; }),
                  bmc::airmover::gold)
            << "not counted";

        // Fitted: the check publishes it; then the read fails again and the
        // check publishes nothing.
        failPin(59, false);
        input(1, "100\n");
        EXPECT_EQ(check("Fan_1_NOFan"), std::make_pair(3.0, uint8_t{1}));
        input(1, c.text);
        if (c.failSelect) {
            failPin(59);
        }
        EXPECT_EQ(check("Fan_1_NOFan"), std::make_pair(3.0, uint8_t{1}));
        failPin(59, false);
        app.release();
        config.clear();
        windows();
    }
}

// Each fan's mismatch bit comes from its own readings: another fan's check
// does not change it, and a reading in no type window keeps the fan's last
// type.
TEST_F(FanDaemon, EachFanKeepsItsOwnType)
{
    input(0, "100\n");
    input(1, "120\n");
    input(2, "130\n");
    create({{"A", fan(0, "A")}, {"B", fan(1, "B")}, {"C", fan(2, "C")}});
    EXPECT_EQ(check("A_Standard"), std::make_pair(1.0, uint8_t{1}));
    input(0, "700\n"); // A is now read as Gold
    EXPECT_EQ(check("A_Standard"), std::make_pair(3.0, uint8_t{1}));
    input(1, "910\n"); // B in no window: its own type stays Standard
    EXPECT_EQ(check("B_Standard"), std::make_pair(1.0, uint8_t{1}));
    EXPECT_EQ(check("C_Standard"), std::make_pair(1.0, uint8_t{1}));
    EXPECT_EQ(sensor("B_Standard")->detectedType(), bmc::airmover::standard);
}

// A fan whose configuration is incomplete, wrongly typed or out of range is
// skipped, and the next fan takes nothing of it.
TEST_F(FanDaemon, ABadFanConfigurationIsSkipped)
{
    for (unsigned p = 0; p < 8; ++p) {
        input(p, "100\n");
    }
    const std::string longName(220, 'L');
    const auto out = create({
        {"Fan_0", fan(0, "Fan 0")},
        {"Fan_1", {{"Index", uint64_t{1}}}},         // no Name
        {"Fan_2", {{"Name", std::string("Fan 2")}}}, // no Index
        {"Fan_3", fan(9, "Fan 9")},                  // Index above 7
        {"Fan_4", {{"Index", std::string("4")}, {"Name", std::string("Fan 4")}}},
        {"Fan_5", fan(5, "Fan/5")},  // no path element
        {"Fan_6", fan(6, longName)}, // path over 255
        {"Fan_7", fan(7, "Fan 7")},
    });
    EXPECT_THAT(sensorNames(), ElementsAre("Fan_0_Standard", "Fan_7_Standard"));
    for (const char* why : {"Fan_1 skipped: Name is missing", "Fan_2 skipped: Index is missing",
                            "Fan_3 skipped: Index", "Fan_4 skipped: Index has the wrong type",
                            "Fan_5 skipped: Name \"Fan/5\"", "longer than 255 characters"}) {
        EXPECT_THAT(out, HasSubstr(why));
    }
    EXPECT_EQ(app.onLoop([&] { return app.daemon->connectors().size(); }), 2u);
}

// Two fans of one name and type: the second takes the sensor's path; the
// connector stays the first one's, registered once.
TEST_F(FanDaemon, ADuplicateNameGetsNoSecondConnector)
{
    input(1, "100\n");
    input(2, "1010\n");
    input(3, "120\n");
    const auto out = create({{"Fan_1", fan(1, "Twin")}, {"Fan_3", fan(3, "Twin")}});
    EXPECT_THAT(out, HasSubstr(board + "Twin_Standard: a connector of this name exists"));
    EXPECT_THAT(sensorNames(), ElementsAre("Twin_Standard"));
    EXPECT_EQ(sensor("Twin_Standard")->index(), 3);
    EXPECT_THAT(app.onLoop([&] { return app.daemon->connectors(); }),
                ElementsAre(Pair(board + "Twin_Standard", true)));
    EXPECT_TRUE(present("Twin_Standard"));
}

TEST_F(FanDaemon, WithoutWindowsNoFanIsMade)
{
    config.clear();
    const auto out = create({{"Fan_0", fan(0, "Fan 0")}});
    EXPECT_THAT(out, HasSubstr("Properties were not configured\n"));
    EXPECT_TRUE(sensorNames().empty());
    EXPECT_EQ(app.onLoop([&] { return app.daemon->getFanType("Fan 0"); }), "");
}

// The platform strings land in the board's thermal segment, cut to 127
// characters; on a "Marrowfield" platform fan 0 never shows a mismatch.
TEST_F(FanDaemon, PlatformStringsAndTheMarrowfieldExemption)
{
    const std::string longName = "Marrowfield" + std::string(189, 'm');
    config.addInterface(bmc::airmover::platTypePath, bmc::airmover::platTypeInterface,
                        {{"PlatformName", longName},
                         {"ThermalTableVersion", std::string("T1")},
                         {"PlatformOwner", uint64_t{7}},
                         {"PlatformTableDate", std::string("2026-12-15")}});
    auto log =
        std::make_unique<THERMAL_LOG>(bmc::airmover::thermalLogName, bmc::airmover::thermalLogSize);
    auto* segment = static_cast<const char*>(log->base());
    ASSERT_NE(segment, nullptr);
    input(0, "700\n");
    input(1, "700\n");
    input(2, "100\n");
    input(3, "110\n");
    const auto out = create({{"Fan_0", fan(0, "Fan 0")},
                             {"Fan_1", fan(1, "Fan 1")},
                             {"Fan_2", fan(2, "Fan 2")},
                             {"Fan_3", fan(3, "Fan 3")},
                             {"Fan_4", fan(4, "Fan 4")}},
                            std::move(log));
    EXPECT_EQ(std::string(segment + 38928), longName.substr(0, 127));
    EXPECT_EQ(std::string(segment + 39056), "T1");
    EXPECT_EQ(segment[39184], '\0') << "a key of the wrong type leaves its slot";
    EXPECT_EQ(std::string(segment + 39312), "2026-12-15");
    EXPECT_THAT(out, HasSubstr("PlatformOwner has the wrong type"));

    // Standard 2, Gold 2: Gold.
    EXPECT_EQ(app.onLoop([&] { return app.daemon->fanTypeState().systemFanType; }),
              bmc::airmover::gold);
    input(0, "100\n");
    input(1, "100\n");
    EXPECT_EQ(check("Fan_0_Gold"), std::make_pair(1.0, uint8_t{1}));
    EXPECT_EQ(check("Fan_1_Gold"), std::make_pair(3.0, uint8_t{1}));

    app.release();
    ::shm_unlink(("/" + bmc::coolshare::boardIpcName(bmc::airmover::thermalLogName)).c_str());
    ::sem_unlink(("/" + bmc::coolshare::boardIpcName(bmc::coolshare::semaphoreName)).c_str());
}

} // namespace
