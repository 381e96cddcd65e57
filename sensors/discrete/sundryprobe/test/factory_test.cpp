// The factory: the fifteen indexes of the configuration object read one by
// one, each from a fresh set of values, each checked against the keys its
// kind needs; the kind chosen by the exact Name; a later index of the same
// Name taking over from the earlier sensor.

#include "fru_device.hpp"
#include "pin_sensors.hpp"
#include "sensor_fixture.hpp"
#include "sundry_board.hpp"
#include "sundryprobe.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

using bmc::discrete::testing::FakeConfigManager;
using bmc::discrete::testing::FakeProperties;
using bmc::sundryprobe::testing::Board;
using bmc::sundryprobe::testing::FakeFruDevice;
using bmc::sundryprobe::testing::SensorTest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The object path that holds both the base interface and the index interfaces; create() hands the
// same path to createSensors.
const std::string configPath = "/xyz/openbmc_project/inventory/system/board/SundryProbes";
constexpr int fruBus = 7;

// Byte i is (7i + 1) mod 251, so neighbours always differ: the bytes start 1, 8, 15 and byte 36
// wraps from 253 to 2. Varied bytes matter because the offset probe takes a run of equal bytes for
// a one-byte device.
std::string pattern(std::size_t n)
{
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>((i * 7 + 1) % 251);
    }
    return out;
}

// A complete set of OCP keys, so that a test can spoil a single one and know which key caused the
// refusal. The address is the seven-bit form: 0x50 here is the EEPROM that the board simulates at
// 0xA0. The select levels 1 and 0 match the channel on which the tests place that EEPROM.
FakeProperties ocpConfig(uint64_t bus, uint64_t address)
{
    return {{"Name", std::string("OCP_Pres")},
            {"cpldPin", std::string("OCP1_PRSNT")},
            {"Bus", bus},
            {"Address", address},
            {"gpioPin", std::string("FM_MUX_SEL0_N")},
            {"gpioPin1", std::string("FM_MUX_SEL1_N")},
            {"gpioCtrlData0", uint64_t{1}},
            {"gpioCtrlData1", uint64_t{0}}};
}

// A test sets up the board and the indexes, calls create() once they are in place, and then checks
// the captured text, paths() and the values on the bus. createSensors, the walk over the sensors
// and the daemon's end run inside loop.onLoop, so the sensors are not touched from two threads at
// once.
class Factory : public SensorTest
{
protected:
    Factory()
    {
        hw.bus(fruBus);
        // The dumps are written below the board's own root; without this directory a card could be
        // read but its dump file not created.
        std::filesystem::create_directories(hw.path() + "/etc/fru");
        config.addInterface(configPath, bmc::sundryprobe::configInterface,
                            {{"Name", std::string("SundryProbes")}});
    }
    // The daemon goes here, on the loop, while the board, the configuration and the FRU service
    // still exist; members are destroyed only after this body. A test that has already reset the
    // daemon loses nothing, as resetting an empty pointer does nothing.
    ~Factory() override
    {
        loop.onLoop([&] {
            daemon.reset();
            return 0;
        });
    }

    // Each index is an interface of its own on the shared path. An index that is not added stays
    // absent, which the factory reports as not configured.
    void index(unsigned i, const FakeProperties& properties)
    {
        config.addInterface(configPath, bmc::sundryprobe::indexInterface(i), properties);
    }
    // Runs the factory; what it printed on standard output and standard
    // error.
    void create()
    {
        // Replaces the pointer on the test's thread, so an earlier daemon must have been reset on
        // the loop before create() is called again.
        daemon = std::make_unique<SundryProbeDaemon>();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // onLoop hands back the lambda's result, so the factory has finished before the captures
        // are closed below.
        loop.onLoop([&] {
            daemon->createSensors(loop.io, *server, loop.conn, configPath);
            return 0;
        });
        err = ::testing::internal::GetCapturedStderr();
        out = ::testing::internal::GetCapturedStdout();
    }
    // Gives "Name path" for each sensor, in the container's order and not in the order of
    // creation. The strings are copied on the loop, so the caller holds nothing that belongs to a
    // sensor.
    std::vector<std::string> paths()
    {
        return loop.onLoop([&] {
            std::vector<std::string> found;
            for (const auto& [name, s] : daemon->allSensors()) {
                found.push_back(name + " " + s->sensorPath());
            }
            return found;
        });
    }
    static int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        // The search resumes one character after the last hit, so overlapping matches count too:
        // "aa" is found twice in "aaa".
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    // Declared first and so destroyed last: the FRU service below looks up dump files under this
    // board's root.
    Board hw;
    FakeConfigManager config;
    FakeFruDevice fru;
    std::unique_ptr<SundryProbeDaemon> daemon;
    std::string out;
    std::string err;
};

TEST_F(Factory, OnlyTheConfiguredIndexesMakeSensorsInIndexOrder)
{
    hw.setPin("BMC_INTRUDED_COVER_STATUS", 0);
    index(0, {{"Name", std::string("Intrusion")},
              {"cpldPin", std::string("BMC_INTRUDED_COVER_STATUS")}});
    index(1, {{"Name", std::string("CMOS_Battery")}});
    index(5, ocpConfig(fruBus, 0x50));
    // 0xA0 is the configured 0x50 shifted left by one; the levels 1 and 0 are those that ocpConfig
    // selects.
    hw.eeprom(fruBus, 0xA0, 2, 512, 1, 0, pattern(512));
    hw.adc(0, "700\n");
    create();
    // Fifteen indexes less the three configured ones, 0, 1 and 5, leave twelve messages.
    EXPECT_EQ(count(err, "misc Properties were not configured\n"), 12);
    EXPECT_THAT(out, HasSubstr("Name:OCP_Pres\ngpioPin:FM_MUX_SEL0_N\ngpioPin1:FM_MUX_SEL1_N\n"
                               "busNumber:7\nbusAddress:160\ngpioPinCtrlData0:1\n"
                               "gpioPinCtrlData1:0\ncpldName:OCP1_PRSNT\n"));
    const auto intrusion = out.find("Intrusion : Enabled");
    const auto battery = out.find("CMOS_Battery : Enabled");
    const auto ocp = out.find("OCP_Pres : Enabled");
    // One assertion is enough for three searches: a missing line gives npos, the largest value,
    // and then one of the comparisons below fails.
    ASSERT_NE(ocp, std::string::npos);
    EXPECT_LT(intrusion, battery);
    EXPECT_LT(battery, ocp);
    const std::string root = bmc::sundryprobe::sensorRoot;
    EXPECT_THAT(paths(), ::testing::ElementsAre("CMOS_Battery " + root + "CMOS_Battery",
                                                "Intrusion " + root + "Intrusion",
                                                "OCP_Pres " + root + "OCP_Pres"));
    // Each polled once at creation.
    EXPECT_EQ(value(root + "Intrusion"), 0.0);
    // The raw 700 is a level of 175 (a quarter of it), which is in the good range, state 4.
    EXPECT_EQ(value(root + "CMOS_Battery"), 4.0);
    // The EEPROM answers, yet the value is 2 for absent: presence comes from the OCP1_PRSNT group,
    // which this test never raises.
    EXPECT_EQ(value(root + "OCP_Pres"), 2.0);
    EXPECT_EQ(client.get<uint8_t>(bmc::sundryprobe::testing::service, root + "OCP_Pres",
                                  bmc::sundryprobe::testing::propsIface, "EntityId"),
              0x0B);
}

// Each case configures its indexes from 0 upwards, runs the factory and compares the names made
// and the reason printed. The limits are tested at the first value outside them: bus 256 and
// address 0x80.
TEST_F(Factory, AnIndexIsReadFromItsOwnKeysOnly)
{
    struct Case
    {
        const char* name;
        std::vector<FakeProperties> indexes;
        // An empty list means that no sensor at all may be made, as the comparison is for
        // equality.
        std::vector<std::string> sensors; // names in the container
        std::string printed;
    };
    const std::vector<Case> cases{
        {"lower_case_name",
         {{{"Name", std::string("intrusion")}, {"cpldPin", std::string("X")}}},
         {},
         "no sensor is named \"intrusion\""},
        {"trailing_space",
         {{{"Name", std::string("Intrusion ")}, {"cpldPin", std::string("X")}}},
         {},
         "no sensor is named \"Intrusion \""},
        {"missing_cpld_pin", {{{"Name", std::string("LOM_Pres")}}}, {}, "cpldPin is missing"},
        // The first index's pin is not handed on.
        {"no_inherited_pin",
         {{{"Name", std::string("LOM_Pres")}, {"cpldPin", std::string("LOM_PRES_N")}},
          {{"Name", std::string("TPM_Presence1")}}},
         {"LOM_Pres"},
         "SundryProbe1 skipped: cpldPin is missing"},
        // Nor its Name.
        {"no_inherited_name",
         {{{"Name", std::string("LOM_Pres")}, {"cpldPin", std::string("LOM_PRES_N")}},
          {{"cpldPin", std::string("TPM_MODULE_PRES_N")}}},
         {"LOM_Pres"},
         "SundryProbe1 skipped: Name is missing"},
        {"wrong_type",
         {{{"Name", std::string("LOM_Pres")}, {"cpldPin", uint64_t{797}}}},
         {},
         "cpldPin has the wrong type"},
        {"name_of_wrong_type", {{{"Name", uint64_t{1}}}}, {}, "Name has the wrong type"},
        {"bus_above_255", {ocpConfig(256, 0x50)}, {}, "Bus 256 is above 255"},
        {"address_above_7f", {ocpConfig(fruBus, 0x80)}, {}, "Address 128 is above 0x7F"},
        {"ocp_missing_select_pin",
         {[] {
             // Takes one key from a set that is otherwise complete, so the message can only be
             // about gpioPin1.
             auto c = ocpConfig(fruBus, 0x50);
             c.erase("gpioPin1");
             return c;
         }()},
         {},
         "gpioPin1 is missing"},
        {"battery_enable_pin_without_levels",
         {{{"Name", std::string("CMOS_Battery")}, {"gpioPin", std::string("CMOS_BAT_MEAS_EN")}}},
         {},
         "gpioCtrlData0 is missing; gpioCtrlData1 is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned i = 0; i < c.indexes.size(); ++i) {
            index(i, c.indexes[i]);
        }
        create();
        std::vector<std::string> names;
        for (const auto& p : paths()) {
            // paths() puts a space between name and path, so the text before the first space is
            // the Name. This holds because no sensor made in these cases has a space in its Name.
            names.push_back(p.substr(0, p.find(' ')));
        }
        EXPECT_EQ(names, c.sensors);
        EXPECT_THAT(err, HasSubstr(c.printed));
        // The sensors go on the loop before their configuration is cleared, and before the next
        // create() assigns a new daemon.
        loop.onLoop([&] {
            daemon.reset();
            return 0;
        });
        // Clearing also removes the base interface that the constructor added, so it is put back
        // for the next case.
        config.clear();
        config.addInterface(configPath, bmc::sundryprobe::configInterface,
                            {{"Name", std::string("SundryProbes")}});
    }
}

// The container keeps the configured Name, KAVO, while the object path ends in the kind found from
// the pins.
TEST_F(Factory, TheBootCardIsNamedAfterItsKind)
{
    hw.eeprom(fruBus, 0xA2, 1, 256, 0, 1, pattern(256));
    // Levels 1 and 0 on the first pair of pins give the modular kind whatever the second pair
    // reads, so the other two pins need no setting.
    ASSERT_TRUE(hw.setPin("KAVO_TYPE_0", 1));
    ASSERT_TRUE(hw.setPin("KAVO_TYPE_1", 0));
    index(3, {{"Name", std::string("KAVO")},
              {"cpldPin", std::string("KAVO_TYPE_0")},
              {"cpldPin1", std::string("KAVO_TYPE_1")},
              {"cpldPin2", std::string("MODULAR_KAVO_TYPE_0")},
              {"cpldPin3", std::string("MODULAR_KAVO_TYPE_1")},
              {"Bus", uint64_t{fruBus}},
              {"Address", uint64_t{0x51}},
              {"gpioPin", std::string("FM_MUX_SEL0_N")},
              {"gpioPin1", std::string("FM_MUX_SEL1_N")},
              {"gpioCtrlData0", uint64_t{0}},
              {"gpioCtrlData1", uint64_t{1}}});
    create();
    EXPECT_THAT(paths(), ::testing::ElementsAre(std::string("KAVO ") +
                                                bmc::sundryprobe::sensorRoot + "KAVO_MODULAR"));
    EXPECT_EQ(value(std::string(bmc::sundryprobe::sensorRoot) + "KAVO_MODULAR"), 1.0);
    // The EEPROM holds 256 bytes, but a dump is always filled up to 512.
    EXPECT_EQ(hw.read("/etc/fru/kavo_fru.bin").size(), 512u);
}

// A second index of the same Name replaces the first sensor; the first one's
// dump goes with it, and a new card that cannot be read leaves none.
TEST_F(Factory, AReplacedOcpSensorLeavesNoDump)
{
    hw.eeprom(fruBus, 0xA0, 2, 512, 1, 0, pattern(512));
    // With the card present the first sensor asks for a refresh twice: when made and at its first
    // poll.
    ASSERT_TRUE(hw.setGroup("OCP1_PRSNT", 1));
    index(2, ocpConfig(fruBus, 0x50));
    index(4, ocpConfig(8, 0x50)); // a bus with nothing on it
    // The bus exists but no device answers, so the second read ends with -6, which is -ENXIO.
    hw.bus(8);
    create();
    EXPECT_EQ(count(out, "OCP_Pres : Enabled"), 2);
    EXPECT_THAT(out, HasSubstr("~OCPSensor: Dump path is: /etc/fru/ocp0_fru.bin\n"
                               " Removing the OCP FRU files \n"));
    EXPECT_THAT(out, HasSubstr("error in refreshing OCP FRU device-6"));
    EXPECT_FALSE(hw.exists("/etc/fru/ocp0_fru.bin"));
    EXPECT_EQ(paths().size(), 1u);
    // The value is 1 although the new card could not be read, because presence follows the pin
    // group and not the dump.
    EXPECT_EQ(value(std::string(bmc::sundryprobe::sensorRoot) + "OCP_Pres"), 1.0);
    // The first sensor's refresh requests still go out, to a service that
    // finds no dump, and touch no sensor.
    for (int i = 0; i < 500 && fru.calls().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& [method, size] : fru.calls()) {
        EXPECT_EQ(method, "ReadOcpFru");
        // Both sensors are created within one loop callback, and the requests leave only when the
        // loop runs again. By then the first sensor has removed its dump, so the service notes -1.
        EXPECT_EQ(size, -1);
    }
    // Exactly two: the second sensor, having no dump, asks for nothing.
    EXPECT_EQ(fru.calls().size(), 2u);
}

} // namespace
