// The pin-read sensors: the reading rule of every class, step by step on a
// simulated board, with failing reads; the intrusion latch and its SEL
// entries; the CMOS battery's latches and its ADC reads.

#include "pin_sensors.hpp"
#include "sensor_fixture.hpp"
#include "sundry_board.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

using bmc::sundryprobe::testing::Board;
using bmc::sundryprobe::testing::SensorTest;
using bmc::sundryprobe::testing::service;
using bmc::sundryprobe::testing::stateIface;
using ::testing::HasSubstr;

namespace {

const DiscreteSensorProperties presenceRow{0x25, 0x6F, 0x07, 0x01, 0x0000, 0x0000, 0x0003};

// Makes a sensor of one of the pin-read classes.
using Make = std::function<std::shared_ptr<DiscreteSensor>(
    const std::string& path, const std::string& cpldName, boost::asio::io_context& io,
    bmc::dbus::ObjectServer& server)>;

// Hides the class behind one function type so that tables can hold them side by side. It suits
// classes whose constructor takes exactly these arguments in this order; the battery, with its
// enable pin and levels, is built directly. The returned function creates the sensor, so call it
// on the loop.
template <typename S>
Make make()
{
    return [](const std::string& path, const std::string& cpldName, boost::asio::io_context& io,
              bmc::dbus::ObjectServer& server) {
        return std::make_shared<S>("Test Sensor", path, 1, cpldName, presenceRow, io, server);
    };
}

// What the board holds before one poll, and what the sensor shows after it.
struct Step
{
    std::map<std::string, int> pins;  // pins and groups set
    std::vector<std::string> failing; // pins and groups whose reads fail
    // Used by the right control panel's sensor: 921 to 1023 shows 2 and 0 to 920 shows 1, while -5
    // and 1024, outside the range, show 0. Text that is no number, or a missing file, keeps the
    // last value.
    std::optional<std::string> adc1;  // channel 1's text (none: no file)
    // After a failed read this is the previous value for most classes. FailSafe, TPMPresence,
    // DIMMVSHORT and LOMPRES show their own code, 255.
    double value;                     // Value after the poll
    // Left empty, the check passes on whatever was printed, since an empty text is found in each
    // string.
    std::string printed = "";         // among what the poll printed
};

struct ClassCase
{
    const char* name;
    Make make;
    const char* cpldName;
    // The value straight after creation and before a poll: 0 for the presences that start unknown,
    // 1 for the rest.
    double initial;
    std::vector<Step> steps;
};

// A group, not a pin. At 0x80 the gate is open: the intrusion cable follows SERIAL_PECI_PRESENT
// and the RIO VGA cable reads its own pin. At 0x40 or 0x00 it is closed: the first follows
// INTRUSION_CABLE_DET_N and the second repeats its stored reading.
const std::string gate = "RIO_1_GSB";
const std::string cable = "INTRUSION_CABLE_DET_N";
// Serves two classes: the serial cable reads it whatever the gate says, the intrusion cable only
// through an open gate.
const std::string pinA = "SERIAL_PECI_PRESENT";
// Read as a group by RIOStatus, which turns its two top bits into a value: 0xC0 gives 8, 0x00
// gives 4, 0x40 gives 2 and 0x80 gives 1.
const std::string group = "KAVO_PRES";

// A failing read keeps what the sensor showed where the class has no code
// of its own for it: each such step follows a reading that the old
// behaviour (1, 8 or a stored 255) would have changed.
const std::vector<ClassCase> classCases{
    {"IntrusionCable",
     make<IntrusionCableSensor>(),
     "SERIAL_PECI_PRESENT",
     1.0,
     {
         {{{gate, 0x80}, {pinA, 0}, {cable, 1}}, {}, {}, 2.0},
         {{{gate, 0x80}, {pinA, 1}, {cable, 0}}, {}, {}, 1.0},
         {{{gate, 0x40}, {pinA, 1}, {cable, 0}}, {}, {}, 2.0},
         {{{gate, 0xC0}, {cable, 1}}, {}, {}, 1.0},
         {{{gate, 0x00}, {cable, 0}}, {}, {}, 2.0},
         // A gate that cannot be read counts as closed.
         {{{cable, 1}}, {gate}, {}, 1.0},
         {{{gate, 0x80}, {pinA, 0}}, {}, {}, 2.0},
         {{}, {pinA}, {}, 2.0, "Read failed for Intrusion Cable sensor!"},
         {{{gate, 0x00}, {cable, 0}}, {}, {}, 2.0},
         {{}, {cable}, {}, 2.0, "Read failed for Intrusion Cable sensor!"},
     }},
    {"SerialCable",
     make<SerialCableSensor>(),
     "SERIAL_PECI_PRESENT",
     1.0,
     {
         {{{pinA, 0}, {gate, 0x80}}, {}, {}, 2.0},
         {{}, {pinA}, {}, 2.0, "Read failed for Serial Cable sensor!"},
         {{{pinA, 1}}, {gate}, {}, 1.0},
     }},
    {"RIOVGACable",
     make<RIOVGACableSensor>(),
     "VGA_CBL_PRES",
     1.0,
     {
         // Never read through an open gate: the stored 0.
         {{{gate, 0x00}}, {}, {}, 0.0},
         {{{gate, 0x80}, {"VGA_CBL_PRES", 1}}, {}, {}, 1.0},
         {{{gate, 0x40}, {"VGA_CBL_PRES", 0}}, {}, {}, 1.0},
         {{{gate, 0x80}, {"VGA_CBL_PRES", 0}}, {}, {}, 0.0},
         {{}, {"VGA_CBL_PRES"}, {}, 0.0, "Read failed for RIO VGA Cable sensor!"},
         // The failed read stored nothing.
         {{{gate, 0x00}}, {}, {}, 0.0},
     }},
    {"RIOStatus",
     make<RIOStatusSensor>(),
     "KAVO_PRES",
     1.0,
     {
         {{{group, 0xC0}}, {}, {}, 8.0},
         {{{group, 0x00}}, {}, {}, 4.0},
         {{}, {group}, {}, 4.0, "Read failed for RIO Status sensor!"},
         {{{group, 0x40}}, {}, {}, 2.0},
         {{{group, 0x80}}, {}, {}, 1.0},
     }},
    {"VGACable",
     make<VGACableSensor>(),
     "FRONT_VGA_CBL_PRES_N",
     1.0,
     {
         {{{"FRONT_VGA_CBL_PRES_N", 0}}, {}, {}, 0.0},
         {{}, {"FRONT_VGA_CBL_PRES_N"}, {}, 0.0, "Read failed for VGA Cable sensor!"},
         {{{"FRONT_VGA_CBL_PRES_N", 1}}, {}, {}, 1.0},
     }},
    {"FailSafe",
     make<FailSafeSensor>(),
     "FAILSAFE",
     1.0,
     {
         {{{"FAILSAFE", 0}}, {}, {}, 0.0},
         // The class's own failure code.
         {{}, {"FAILSAFE"}, {}, 255.0},
         {{{"FAILSAFE", 1}}, {}, {}, 1.0},
     }},
    // The presences start unknown (no state) until they are read.
    {"CPLeftPresence",
     make<CPLeftPresenceSensor>(),
     "LFT_CP_PRES_N",
     0.0,
     {
         {{{"LFT_CP_PRES_N", 0}}, {}, {}, 2.0},
         {{}, {"LFT_CP_PRES_N"}, {}, 2.0, "Read failed for CP Left Presence sensor!"},
         {{{"LFT_CP_PRES_N", 1}}, {}, {}, 1.0},
     }},
    {"CPRightPresence",
     make<CPRightPresenceSensor>(),
     "RGT_CP_PRES_N",
     0.0,
     {
         {{}, {}, "921\n", 2.0},
         {{}, {}, "abc\n", 2.0, "error reading sysFSEntry"},
         {{}, {}, std::nullopt, 2.0, "Unable to open"},
         {{}, {}, "920\n", 1.0},
         {{}, {}, "1023\n", 2.0},
         {{}, {}, "-5\n", 0.0},
         {{}, {}, "0\n", 1.0},
         {{}, {}, "1024\n", 0.0},
     }},
    {"TPMPresence",
     make<TPMPresenceSensor>(),
     "TPM_MODULE_PRES_N",
     0.0,
     {
         {{{"TPM_MODULE_PRES_N", 1}}, {}, {}, 1.0},
         {{}, {"TPM_MODULE_PRES_N"}, {}, 255.0, "Read failed for TPM Presence sensor!"},
         {{{"TPM_MODULE_PRES_N", 0}}, {}, {}, 2.0},
     }},
    {"DIMMVSHORT",
     make<DIMMVSHORTSensor>(),
     "DIMM_VR_SHORT_DET",
     1.0,
     {
         {{{"DIMM_VR_SHORT_DET", 1}}, {}, {}, 2.0},
         {{{"DIMM_VR_SHORT_DET", 0}}, {}, {}, 1.0},
         {{}, {"DIMM_VR_SHORT_DET"}, {}, 255.0, "Read failed for DIMM VSHORT sensor!"},
     }},
    {"LOMPRES",
     make<LOMPRESSensor>(),
     "LOM_PRES_N",
     1.0,
     {
         {{{"LOM_PRES_N", 0}}, {}, {}, 2.0},
         {{}, {"LOM_PRES_N"}, {}, 255.0, "Read failed for LOM Presence sensor!"},
         {{{"LOM_PRES_N", 1}}, {}, {}, 1.0},
     }},
};

class PinSensors : public SensorTest
{
protected:
    // Failures are lifted only for the pins that the step names, and set after the levels, so a
    // pin in both lists ends up failing with its new level. An assertion that fails here leaves
    // this helper but not the calling test.
    void apply(Board& hw, const Step& step)
    {
        for (const auto& [name, level] : step.pins) {
            hw.fail(name, false);
            // Groups and pins have different setters on the board; a new group in the tables must
            // be added here too.
            const bool isGroup = name == gate || name == group;
            ASSERT_TRUE(isGroup ? hw.setGroup(name, level) : hw.setPin(name, level)) << name;
        }
        for (const auto& name : step.failing) {
            hw.fail(name);
        }
        // Runs in each step, so a step without a text takes channel 1's file away again.
        hw.adc(1, step.adc1);
    }
};

// For each class: a new board, a sensor made but not yet polled, its initial value, and then the
// steps in order. The order counts, since a failed read is judged by the value that the step
// before it left.
TEST_F(PinSensors, EachClassReadsItsInputByItsRule)
{
    for (const auto& c : classCases) {
        SCOPED_TRACE(c.name);
        Board hw;
        // This reading belongs to the class and outlives the sensors, so without the reset the
        // first step, a closed gate that expects 0, would depend on the tests run before.
        bmc::sundryprobe::RIOVGACableRule::lastGated = 0;
        const std::string path = std::string(bmc::sundryprobe::sensorRoot) + c.name;
        loop.onLoop([&] {
            sensor = c.make(path, c.cpldName, loop.io, *server);
            return 0;
        });
        EXPECT_EQ(value(path), c.initial);
        int n = 0;
        for (const auto& step : c.steps) {
            // Adds the step's number to a failure message, as the steps have no names.
            SCOPED_TRACE("step " + std::to_string(n++));
            apply(hw, step);
            const std::string printed = poll();
            EXPECT_EQ(value(path), step.value);
            EXPECT_THAT(printed, HasSubstr(step.printed));
        }
        // The sensor must go before the board, which ends with this turn of the loop.
        release();
    }
}

// A control-panel presence whose input cannot be read shows as unknown
// (Enabled 0, no state), not as "present", until a read succeeds.
TEST_F(PinSensors, APresenceNeverReadIsUnknownUntilItIsRead)
{
    struct Case
    {
        const char* name;
        Make make;
        const char* cpldName;
        Step failing;
        Step good;
    };
    const std::vector<Case> cases{
        {"CPLeftPresence",
         make<CPLeftPresenceSensor>(),
         "LFT_CP_PRES_N",
         {{}, {"LFT_CP_PRES_N"}, {}, 0.0},
         {{{"LFT_CP_PRES_N", 1}}, {}, {}, 1.0}},
        {"CPRightPresence",
         make<CPRightPresenceSensor>(),
         "RGT_CP_PRES_N",
         {{}, {}, std::nullopt, 0.0},
         {{}, {}, "0\n", 1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board hw;
        const std::string path = std::string(bmc::sundryprobe::sensorRoot) + c.name;
        // Applied before the sensor exists, so it has had no good reading to fall back on.
        apply(hw, c.failing);
        loop.onLoop([&] {
            sensor = c.make(path, c.cpldName, loop.io, *server);
            return 0;
        });
        auto enabled = [&] { return client.get<uint8_t>(service, path, stateIface, "Enabled"); };
        auto asserted = [&] { return client.get<uint16_t>(service, path, stateIface, "Asserted"); };
        EXPECT_EQ(enabled(), 0);
        EXPECT_EQ(value(path), 0.0);
        EXPECT_EQ(asserted(), 0);
        poll();
        EXPECT_EQ(enabled(), 0) << "a failed read changes nothing";
        EXPECT_EQ(value(path), 0.0);

        // For the left panel this names the failing pin and so makes it readable; for the right
        // panel it brings back the file of channel 1.
        apply(hw, c.good);
        poll();
        EXPECT_EQ(enabled(), 1);
        EXPECT_EQ(value(path), c.good.value);
        // Value 1 asserts offset 0, which is the lowest bit.
        EXPECT_EQ(asserted(), 0x0001);
        release();
    }
}

// The first sensor reads 0 and then 1 through the open gate. When the gate closes, the second
// sensor, never polled before, must show that 1.
TEST_F(PinSensors, TheStoredGatedReadingIsSharedByTheClass)
{
    Board hw;
    bmc::sundryprobe::RIOVGACableRule::lastGated = 0;
    const std::string first = std::string(bmc::sundryprobe::sensorRoot) + "RIO_VGA_1";
    const std::string second = std::string(bmc::sundryprobe::sensorRoot) + "RIO_VGA_2";
    std::shared_ptr<DiscreteSensor> other;
    loop.onLoop([&] {
        sensor = make<RIOVGACableSensor>()(first, "VGA_CBL_PRES", loop.io, *server);
        other = make<RIOVGACableSensor>()(second, "VGA_CBL_PRES", loop.io, *server);
        return 0;
    });
    ASSERT_TRUE(hw.setGroup(gate, 0x80));
    ASSERT_TRUE(hw.setPin("VGA_CBL_PRES", 0));
    poll();
    EXPECT_EQ(value(first), 0.0);
    ASSERT_TRUE(hw.setPin("VGA_CBL_PRES", 1));
    poll();
    ASSERT_TRUE(hw.setGroup(gate, 0x00));
    // The pin goes back to 0 so that the 1 expected below can only come from the stored reading.
    ASSERT_TRUE(hw.setPin("VGA_CBL_PRES", 0));
    onLoopCapturing([&] { other->pollSensor(); });
    EXPECT_EQ(value(second), 1.0) << "the first sensor's gated reading";
    // This sensor is held by the test and not by the fixture, so it has to be destroyed on the
    // loop here.
    loop.onLoop([&] {
        other.reset();
        return 0;
    });
}

// The intrusion latch: a detection clears the latch and makes the identify
// button a 15 s power button hold; the value asserts offset 0 once.
TEST_F(PinSensors, AnIntrusionClearsTheLatchAndIsLoggedOnce)
{
    Board hw;
    // Unlike presenceRow, this one has event masks with offset 0 set, and the SEL entries below
    // depend on them.
    const DiscreteSensorProperties intrusionRow{0x05, 0x6F, 0x07, 0x01, 0x0001, 0x0001, 0x0001};
    const std::string path = std::string(bmc::sundryprobe::sensorRoot) + "Intrusion";
    loop.onLoop([&] {
        sensor = std::make_shared<IntrusionSensor>(
            "Intrusion", path, 1, "BMC_INTRUDED_COVER_STATUS", intrusionRow, loop.io, *server);
        return 0;
    });
    EXPECT_EQ(value(path), 0.0);

    struct Poll
    {
        int status;
        double value;
        // With -1 the pin must still have the 0 that was set before the poll.
        int latchAfter; // the latch clear pin after the poll (-1: not written)
        int holdAfter;
        bool intruded;
    };
    // The second intruded poll repeats the first: the latch is cleared again, but the value does
    // not change and nothing new is logged.
    const std::vector<Poll> polls{
        {1, 1.0, 1, 1, true},
        {1, 1.0, 1, 1, true},
        {0, 0.0, -1, 0, false},
    };
    for (const auto& p : polls) {
        ASSERT_TRUE(hw.setPin("BMC_INTRUDED_COVER_STATUS", p.status));
        ASSERT_TRUE(hw.setPin("BMC_INTRUDED_COVER_LATCH_CLEAR", 0));
        // Set to the opposite of what is expected, so the check passes only if the poll itself
        // drove the pin. A poll that expects 1 starts from 0.
        ASSERT_TRUE(hw.setPin("ID_BTN_AS_PWRBTN_HOLD_15_SEC", 1 - p.holdAfter));
        const std::string printed = poll();
        EXPECT_EQ(value(path), p.value);
        EXPECT_EQ(hw.pin("BMC_INTRUDED_COVER_LATCH_CLEAR"), p.latchAfter < 0 ? 0 : p.latchAfter);
        EXPECT_EQ(hw.pin("ID_BTN_AS_PWRBTN_HOLD_15_SEC"), p.holdAfter);
        EXPECT_EQ(printed.find("System Intruded") != std::string::npos, p.intruded) << printed;
    }
    const std::string sensorPath = " Intrusion " + path;
    // Three polls give two entries, one for the change to 1 and one for the change back. They
    // differ in a single byte, 6f against ef: the top bit is what IPMI event records use to mark a
    // deassertion.
    EXPECT_THAT(hw.selLines(),
                ::testing::ElementsAre("0100020000000020000005016f00ffff" + sensorPath,
                                       "010002000000002000000501ef00ffff" + sensorPath));
}

TEST_F(PinSensors, AFailedIntrusionReadShowsItsOwnCode)
{
    Board hw;
    const DiscreteSensorProperties intrusionRow{0x05, 0x6F, 0x07, 0x01, 0x0001, 0x0001, 0x0001};
    const std::string path = std::string(bmc::sundryprobe::sensorRoot) + "Intrusion";
    loop.onLoop([&] {
        sensor = std::make_shared<IntrusionSensor>(
            "Intrusion", path, 1, "BMC_INTRUDED_COVER_STATUS", intrusionRow, loop.io, *server);
        return 0;
    });
    hw.fail("BMC_INTRUDED_COVER_STATUS");
    // Starts at 1 so that the 0 checked below shows that a failed read also releases the hold.
    ASSERT_TRUE(hw.setPin("ID_BTN_AS_PWRBTN_HOLD_15_SEC", 1));
    poll();
    EXPECT_EQ(value(path), 255.0);
    EXPECT_EQ(hw.pin("ID_BTN_AS_PWRBTN_HOLD_15_SEC"), 0) << "no intrusion seen";
}

// 4 is good, 5 low, 2 failed, 3 failed and low. From a fresh state 163 or less fails and stays so
// until the level is above 165; 166 or less is low until above 168, but a battery that has already
// failed does not turn low as well. In the first case 165 is low, 162 adds the failure, 167 ends
// the failure but not the low state, and 170 ends both.
TEST(BatteryLatches, StatesFollowTheLevelWithHysteresisFromAFreshState)
{
    struct Case
    {
        const char* name;
        std::vector<int> levels;
        std::vector<int> states;
    };
    const std::vector<Case> cases{
        {"good_low_failed_low_good", {175, 165, 162, 167, 170}, {4, 5, 3, 5, 4}},
        {"failed_stays_failed_until_above_165", {160, 165, 166, 167}, {2, 2, 5, 5}},
        {"failed_then_good", {160, 169}, {2, 4}},
        {"straight_to_good_above_166", {167, 255}, {4, 4}},
        {"low_band_edges", {164, 168, 169, 166, 163}, {5, 5, 4, 5, 3}},
        {"failed_and_low_recovers", {164, 150, 165, 168, 169}, {5, 3, 3, 5, 4}},
        {"zero", {0}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New latches for each case, because the same level gives different states after different
        // histories: 167 is good at first but low after 165.
        bmc::sundryprobe::BatteryLatches latches;
        std::vector<int> states;
        for (int level : c.levels) {
            states.push_back(bmc::sundryprobe::batteryState(static_cast<uint8_t>(level), latches));
        }
        EXPECT_EQ(states, c.states);
    }
}

// The battery through the ADC: raw readings, failed reads and the enable
// pin, which reads its disable level after every poll.
TEST_F(PinSensors, TheBatteryIsReadThroughTheAdcWithItsEnablePin)
{
    Board hw;
    // The latches are static and shared by the class, so they are reset to keep an earlier test's
    // battery from deciding the first states.
    CMOSBATSensor::latches = {};
    const DiscreteSensorProperties batteryRow{0x29, 0x6F, 0x07, 0x01, 0x0003, 0x0003, 0x0007};
    const std::string path = std::string(bmc::sundryprobe::sensorRoot) + "CMOS_Battery";
    loop.onLoop([&] {
        sensor =
            std::make_shared<CMOSBATSensor>("CMOS_Battery", path, 1, "KAVO_PRES",
                                            "CMOS_BAT_MEAS_EN", 1, 0, batteryRow, loop.io, *server);
        return 0;
    });
    EXPECT_EQ(value(path), 4.0);

    struct Poll
    {
        std::optional<std::string> raw;
        double value;
        const char* printed;
    };
    // A failed read leaves the latches as they were: 664 after the failures
    // still finds the battery failed (166 with the fail latch set: 5).
    const std::vector<Poll> polls{
        {"640\n", 2.0, ""},
        {"1024\n", 255.0, "CMOS Sensor reading at index 0 failed"},
        {"700\n", 4.0, ""},
        {"640\n", 2.0, ""},
        {"-5\n", 255.0, "CMOS Sensor reading at index 0 failed"},
        {"abc\n", 255.0, "CMOS Sensor reading at index 0 failed"},
        {std::nullopt, 255.0, "CMOS Sensor reading at index 0 failed"},
        {"664\n", 5.0, ""},
        {"1023\n", 4.0, ""},
    };
    for (const auto& p : polls) {
        SCOPED_TRACE(p.raw ? *p.raw : "no file");
        hw.adc(0, p.raw);
        // Put at the enable level by hand before each poll, so the 0 found afterwards must have
        // been written by the poll, also when the ADC read failed.
        ASSERT_TRUE(hw.setPin("CMOS_BAT_MEAS_EN", 1));
        const std::string printed = poll();
        EXPECT_EQ(value(path), p.value);
        EXPECT_THAT(printed, HasSubstr(p.printed));
        EXPECT_EQ(hw.pin("CMOS_BAT_MEAS_EN"), 0) << "the disable level";
    }
}

TEST_F(PinSensors, ABatteryWithoutEnablePinDrivesNoPin)
{
    Board hw;
    CMOSBATSensor::latches = {};
    const DiscreteSensorProperties batteryRow{0x29, 0x6F, 0x07, 0x01, 0x0003, 0x0003, 0x0007};
    const std::string path = std::string(bmc::sundryprobe::sensorRoot) + "CMOS_Battery";
    loop.onLoop([&] {
        // The pin name is empty while the levels 1 and 0 are still passed; the missing name alone
        // must keep the sensor from driving a pin.
        sensor = std::make_shared<CMOSBATSensor>("CMOS_Battery", path, 1, "", "", 1, 0, batteryRow,
                                                 loop.io, *server);
        return 0;
    });
    // Set to 1 because a sensor that did drive the pin would leave its disable level, 0.
    ASSERT_TRUE(hw.setPin("CMOS_BAT_MEAS_EN", 1));
    hw.adc(0, "660\n");
    poll();
    // 660 is a level of 165, which is low from fresh latches; the battery is read without an
    // enable pin as well.
    EXPECT_EQ(value(path), 5.0);
    EXPECT_EQ(hw.pin("CMOS_BAT_MEAS_EN"), 1);
    // Released before the last check so that the destructor is covered too.
    release();
    EXPECT_EQ(hw.pin("CMOS_BAT_MEAS_EN"), 1) << "nor when it goes";
}

} // namespace
