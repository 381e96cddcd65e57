// The card sensors: the EEPROM probe and its fallbacks against simulated
// EEPROMs behind the bus multiplexer, the 512-byte dumps, the OCP slot's
// power and presence, the boot storage card's kind pins, and the refresh
// calls to the FRU device service.

#include "fru_device.hpp"
#include "fru_sensors.hpp"
#include "pin_sensors.hpp"
#include "sensor_fixture.hpp"
#include "sundry_board.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <pinmap/pinmap.hpp>
#include <string>
#include <thread>
#include <vector>

using bmc::sundryprobe::testing::Board;
using bmc::sundryprobe::testing::FakeFruDevice;
using bmc::sundryprobe::testing::SensorTest;
using bmc::sundryprobe::testing::service;
using bmc::sundryprobe::testing::stateIface;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr int fruBus = 7;
const DiscreteSensorProperties ocpRow{0x25, 0x6F, 0x0B, 0x01, 0x0000, 0x0000, 0x0003};
const DiscreteSensorProperties kavoRow{0x25, 0x6F, 0x07, 0x01, 0x0000, 0x0000, 0x0003};

// Bytes that differ from one address to the next, so that a device with
// two-byte offsets shows it.
std::string pattern(std::size_t n, int seed)
{
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>((i * 7 + seed) % 251);
    }
    return out;
}

// The count is given explicitly because a string built from a literal would end at the first null
// byte. It stands for the part of an image that no device filled.
std::string zeros(std::size_t n)
{
    return std::string(n, '\0');
}

// The transfer of a card whose select pins are FM_MUX_SEL0_N = 1 and
// FM_MUX_SEL1_N = 0.
bmc::sundryprobe::FruTransfer ocpTransfer()
{
    return bmc::sundryprobe::FruLink{fruBus, "FM_MUX_SEL0_N", 1, "FM_MUX_SEL1_N", 0}.transfer();
}

// Each case checks detectOffsetWidth alone and then readFruImage, which must come to the same
// verdict and leave the right 512 bytes.
TEST(OffsetWidth, TheProbeTellsTheOffsetBytesFromTheAnswers)
{
    struct Case
    {
        const char* name;
        std::optional<int> offsetBytes; // none: no device
        std::string memory;
        // The level of the first select pin at which the EEPROM answers. The transfer always
        // drives 1, so 0 puts the device on a channel that is not selected.
        int sel0;
        // 0 for one-byte offsets, 1 for two-byte offsets, a negative errno when nothing answers.
        int expected;
        std::string image; // the image read at the address
    };
    const std::string varied = pattern(512, 3);
    const std::vector<Case> cases{
        {"one_byte_offsets", 1, varied.substr(0, 256), 1, 0, varied.substr(0, 256) + zeros(256)},
        {"two_byte_offsets", 2, varied, 1, 1, varied},
        // The same byte eight times: taken for one-byte offsets, 256 read.
        {"two_byte_offsets_uniform", 2, std::string(512, '\x5a'), 1, 0,
         std::string(256, '\x5a') + zeros(256)},
        {"no_device", std::nullopt, "", 1, -ENXIO, zeros(512)},
        // The multiplexer selects another channel.
        {"other_channel", 2, varied, 0, -ENXIO, zeros(512)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board for each case, so that no EEPROM of an earlier case can answer.
        Board hw;
        hw.bus(fruBus);
        if (c.offsetBytes) {
            hw.eeprom(fruBus, 0xA0, *c.offsetBytes, 512, c.sel0, 0, c.memory);
        }
        EXPECT_EQ(bmc::sundryprobe::detectOffsetWidth(ocpTransfer(), 0xA0), c.expected);
        bmc::sundryprobe::FruImage image;
        // Filled with a byte that no expected image ends in, so the zeros found later must have
        // been written by readFruImage, also when the read fails.
        image.fill(0xEE);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The empty fallback list limits the read to 0xA0.
        const int result = bmc::sundryprobe::readFruImage(ocpTransfer(), "OCP", 0xA0, {}, image);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        // The two results count differently: the probe's 0 and 1 are both successes, while the
        // read returns 0 for either width.
        EXPECT_EQ(result == 0, c.expected >= 0);
        EXPECT_EQ(std::string(image.begin(), image.end()), c.image);
    }
}

// The fallbacks are tried as 160, 164, 168, leaving out the configured address. So 0xA4 goes on to
// 160 and then 168, whereas 0xAC, which is not in the list, goes through all three and ends with
// the error of a device that does not answer.
TEST(OffsetWidth, AFailedAddressFallsBackInOrderAndSkipsItself)
{
    struct Case
    {
        const char* name;
        int configured;
        std::vector<int> devices; // addresses that answer
        // Pieces of text that must appear; they are searched for one by one, so their order is not
        // checked.
        std::vector<std::string> printed;
        int result;
    };
    const std::vector<Case> cases{
        {"configured_answers",
         0xA4,
         {0xA4, 0xA0},
         {"OCP FRU Read success with address: 164 with mode :2"},
         0},
        {"a4_tries_a0_then_a8",
         0xA4,
         {0xA8},
         {"OCP FRU Read failed with address: 164\n", "OCP FRU Read retrying with address: 160\n",
          "OCP FRU Read retrying with address: 168\n",
          "OCP FRU Read success with address: 168 with mode :2\n"},
         0},
        {"ac_tries_all_three",
         0xAC,
         {},
         {"OCP FRU Read failed with address: 172\n", "OCP FRU Read retrying with address: 160\n",
          "OCP FRU Read retrying with address: 164\n", "OCP FRU Read retrying with address: 168\n"},
         -ENXIO},
        {"a0_first_fallback_a4",
         0xA0,
         {0xA4},
         {"OCP FRU Read retrying with address: 164\n",
          "OCP FRU Read success with address: 164 with mode :2\n"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board hw;
        hw.bus(fruBus);
        for (int a : c.devices) {
            // The address serves as the seed, which gives each device its own contents.
            hw.eeprom(fruBus, a, 2, 512, 1, 0, pattern(512, a));
        }
        bmc::sundryprobe::FruImage image{};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int result =
            bmc::sundryprobe::readFruImage(ocpTransfer(), "OCP", static_cast<uint8_t>(c.configured),
                                           bmc::sundryprobe::ocpFallbacks, image);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        // The messages are split over standard output and standard error, so both are joined
        // before the search.
        std::string all = out + err;
        for (const auto& line : c.printed) {
            EXPECT_THAT(all, HasSubstr(line));
        }
        // Each address once, the configured one never as a fallback.
        const std::string self = "retrying with address: " + std::to_string(c.configured) + "\n";
        EXPECT_THAT(out, Not(HasSubstr(self)));
        if (c.result == 0 && !c.devices.empty()) {
            // The image starts as zeros, and byte 1 of a device is (7 + address) mod 251: 171 for
            // 0xA4 and 175 for 0xA8. A zero here would mean that nothing was copied.
            EXPECT_NE(image[1], 0) << "the image was read";
        }
    }
}

// A test places EEPROMs on the board, makes one sensor with makeOcp or makeKavo, and polls it
// through the base fixture. What was printed, the dump file and the calls noted by the FRU service
// then show what the sensor did. One board and one service last for the whole test, so calls add
// up over its cases.
class CardSensors : public SensorTest
{
protected:
    CardSensors()
    {
        hw.bus(fruBus);
        std::filesystem::create_directories(hw.path() + "/etc/fru");
    }
    // The sensors go while the board is still the path root.
    ~CardSensors() override { release(); }

    // Creates the sensor on the loop and keeps what it printed. Call release() before making
    // another: the assignment to sensor happens on the test's thread and would destroy the old one
    // there. A caller that keeps the returned pointer also keeps the sensor alive past release().
    // The address is the eight-bit form, 0xA0 and not 0x50.
    std::shared_ptr<OCPSensor> makeOcp(uint64_t address = 0xA0, uint64_t sel0 = 1)
    {
        std::shared_ptr<OCPSensor> made;
        printed = onLoopCapturing([&] {
            made = std::make_shared<OCPSensor>("OCP Pres", ocpPath, 1, "OCP1_PRSNT", fruBus,
                                               address, "FM_MUX_SEL0_N", "FM_MUX_SEL1_N", sel0, 0,
                                               ocpRow, loop.conn, loop.io, *server);
        });
        sensor = made;
        return made;
    }
    // Uses select levels 0 and 1, the reverse of the OCP card, so the two cards sit on different
    // channels of the same bus.
    std::shared_ptr<KAVOPresenceSensor> makeKavo(uint64_t address = 0xA2)
    {
        std::shared_ptr<KAVOPresenceSensor> made;
        printed = onLoopCapturing([&] {
            made = std::make_shared<KAVOPresenceSensor>(
                "KAVO", kavoPath, 1, "KAVO_TYPE_0", "KAVO_TYPE_1", "MODULAR_KAVO_TYPE_0",
                "MODULAR_KAVO_TYPE_1", fruBus, address, "FM_MUX_SEL0_N", "FM_MUX_SEL1_N", 0, 1,
                kavoRow, loop.conn, loop.io, *server);
        });
        sensor = made;
        return made;
    }
    // Waits until the fake has `n` calls (the refresh goes out when the
    // loop next runs); a bounded wait, the calls come at once.
    std::vector<std::pair<std::string, long>> callsAfter(std::size_t n)
    {
        for (int i = 0; i < 500 && fru.calls().size() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A round trip through the loop lets a call too many show.
        loop.onLoop([] { return 0; });
        return fru.calls();
    }

    // Declared before the service so that it is destroyed after it, since the service resolves
    // dump paths under this board.
    Board hw;
    FakeFruDevice fru;
    std::string printed;
    const std::string ocpPath = std::string(bmc::sundryprobe::sensorRoot) + "OCP_Pres";
    const std::string kavoPath = std::string(bmc::sundryprobe::sensorRoot) + "KAVO";
    const std::string ocpDump = "/etc/fru/ocp0_fru.bin";
    const std::string kavoDump = "/etc/fru/kavo_fru.bin";
};

TEST_F(CardSensors, TheOcpCardIsDumpedWhenMadeAndRefreshed)
{
    const std::string memory = pattern(512, 1);
    hw.eeprom(fruBus, 0xA0, 2, 512, 1, 0, memory);
    // A second device on the other channel, with other contents, which must not end up in the OCP
    // dump.
    hw.eeprom(fruBus, 0xA2, 1, 256, 0, 1, pattern(256, 9));
    hw.setGroup("OCP1_PRSNT", 0);
    makeOcp();
    EXPECT_THAT(printed, HasSubstr("OCP Pres : Enabled\n"));
    EXPECT_THAT(printed, HasSubstr("OCPSensor: Dump path is: /etc/fru/ocp0_fru.bin\n"
                                   " OCP FRU file is not present \n"));
    EXPECT_THAT(printed, HasSubstr("OCP FRU Read success with address: 160 with mode :2\n"));
    EXPECT_EQ(hw.read(ocpDump), memory);
    const auto calls = callsAfter(1);
    ASSERT_EQ(calls.size(), 1u);
    // The noted size of 512 shows that the dump was complete before the request reached the
    // service.
    EXPECT_EQ(calls[0], std::make_pair(std::string("ReadOcpFru"), 512L));

    // Absent: no power, no second read.
    printed = poll();
    EXPECT_EQ(value(ocpPath), 2.0);
    EXPECT_EQ(BMC_ReadGroup("OCP1_PWR_EN"), 0);
    EXPECT_EQ(callsAfter(1).size(), 1u);

    // The sensor that goes takes its dump with it.
    printed = onLoopCapturing([&] { sensor.reset(); });
    EXPECT_THAT(printed, HasSubstr("~OCPSensor: Dump path is: /etc/fru/ocp0_fru.bin\n"
                                   " Removing the OCP FRU files \n"));
    EXPECT_FALSE(hw.exists(ocpDump));
}

// The sensor reads the power state first and writes only when that read succeeds and gives 0.
TEST_F(CardSensors, APresentCardIsPoweredAndItsPowerCheckedBack)
{
    struct Case
    {
        const char* name;
        int powerBefore;
        // Makes reads of the power group fail during the poll; it is lifted again afterwards to
        // check the real level.
        bool powerFails;
        int powerAfter;
        std::string printed;
    };
    // The second case starts at 2 and not 1, so that a needless write of 1 would show.
    const std::vector<Case> cases{
        {"off_switched_on", 0, false, 1,
         "Trying to power on OCP\nOCP Powered On with OCP_S0_ONLY\n"
         "read status for ocp_pwr_en : 1\n"},
        {"already_on", 2, false, 2, "OCP already powered on -> 2\n"},
        // A power state that cannot be read is not taken for "off".
        {"power_unreadable", 0, true, 0, "Read failed for OCP power state!\n"},
    };
    hw.eeprom(fruBus, 0xA0, 2, 512, 1, 0, pattern(512, 1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hw.fail("OCP1_PWR_EN", false);
        ASSERT_TRUE(hw.setGroup("OCP1_PWR_EN", c.powerBefore));
        ASSERT_TRUE(hw.setGroup("OCP1_PRSNT", 1));
        hw.fail("OCP1_PWR_EN", c.powerFails);
        makeOcp();
        printed = poll();
        EXPECT_EQ(value(ocpPath), 1.0);
        EXPECT_THAT(printed, HasSubstr(c.printed));
        hw.fail("OCP1_PWR_EN", false);
        EXPECT_EQ(BMC_ReadGroup("OCP1_PWR_EN"), c.powerAfter);
        // Made, then refreshed by the poll.
        EXPECT_EQ(printed.find("OCP FRU Read success"), printed.rfind("OCP FRU Read success"));
        EXPECT_TRUE(hw.exists(ocpDump));
        // The sensor goes before the next case sets new levels; its dump goes with it.
        release();
    }
    // Three cases with two refreshes each. The power state makes no difference, so the unreadable
    // case counts as well.
    const auto calls = callsAfter(6);
    EXPECT_EQ(calls.size(), 6u) << "one refresh when made, one when found present";
}

TEST_F(CardSensors, AFailedPresenceReadNeitherPowersNorRefreshes)
{
    hw.eeprom(fruBus, 0xA0, 2, 512, 1, 0, pattern(512, 1));
    ASSERT_TRUE(hw.setGroup("OCP1_PWR_EN", 0));
    makeOcp();
    // The refresh from creation must have arrived first, or it could be mistaken for one caused by
    // the failed poll.
    ASSERT_EQ(callsAfter(1).size(), 1u);
    // With the dump removed by hand, a new file would prove that the poll had read the card again.
    std::filesystem::remove(hw.path() + ocpDump);
    hw.fail("OCP1_PRSNT");
    printed = poll();
    EXPECT_THAT(printed, HasSubstr("Read failed for OCP Presence sensor!"));
    EXPECT_EQ(BMC_ReadGroup("OCP1_PWR_EN"), 0);
    EXPECT_FALSE(hw.exists(ocpDump));
    EXPECT_EQ(callsAfter(1).size(), 1u);

    // The next try reads it.
    hw.fail("OCP1_PRSNT", false);
    // The failure leaves nothing behind: the next good read publishes 1 and switches the power on.
    ASSERT_TRUE(hw.setGroup("OCP1_PRSNT", 1));
    poll();
    EXPECT_EQ(value(ocpPath), 1.0);
    EXPECT_EQ(BMC_ReadGroup("OCP1_PWR_EN"), 1);
}

// Two ways to end without a dump: the card does not answer (-6, the probe's -ENXIO passed on) or
// the file cannot be written (-1). In both the service must not be called, as it would find no
// file.
TEST_F(CardSensors, ACardThatCannotBeDumpedAsksForNoRefresh)
{
    struct Case
    {
        const char* name;
        bool eeprom;
        bool directory;
        std::vector<std::string> printed;
    };
    const std::vector<Case> cases{
        {"no_eeprom",
         false,
         true,
         {"createOCPFruFile failed: -6\n", "error in refreshing OCP FRU device-6\n"}},
        {"no_directory",
         true,
         false,
         {"dumpOCPFruToFile failed\n", "error in refreshing OCP FRU device-1\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The board is shared by the cases, so the simulated bus is removed and built again to
        // drop an EEPROM left by an earlier one.
        std::filesystem::remove_all(hw.path() + "/run/bmcsim/i2c");
        hw.bus(fruBus);
        if (c.eeprom) {
            hw.eeprom(fruBus, 0xA0, 2, 512, 1, 0, pattern(512, 1));
        }
        // The fixture has already made this directory, so it must be removed for the case that
        // goes without it.
        std::filesystem::remove_all(hw.path() + "/etc/fru");
        if (c.directory) {
            std::filesystem::create_directories(hw.path() + "/etc/fru");
        }
        makeOcp();
        for (const auto& line : c.printed) {
            EXPECT_THAT(printed, HasSubstr(line));
        }
        EXPECT_FALSE(hw.exists(ocpDump));
        release();
    }
    // Checked once after both cases, since the service keeps the calls of the whole test.
    EXPECT_TRUE(callsAfter(0).empty());
}

// The first pair is looked at first: 1 and 0 give kind 2 whatever the others read, even when they
// fail. Otherwise a 1 on the fourth pin gives kind 1, also with a failed first pin. If neither
// decides, a failed read gives -1, and four good reads give 0. So 1,0,1,1 is 2, not 1.
TEST(KavoKind, TheKindFollowsTheFourPins)
{
    struct Case
    {
        // The levels in the order in which kavoKind takes them; -1 stands for a read that failed.
        int a, b, c, d;
        int kind;
    };
    const std::vector<Case> cases{
        {1, 0, 0, 0, 2},   {1, 0, 1, 1, 2},   {0, 0, 0, 1, 1},   {0, 0, 1, 1, 1},
        {1, 1, 1, 0, 0},   {0, 0, 0, 0, 0},   {0, 1, 0, 0, 0},   {-1, 0, 0, 1, 1},
        {1, 0, -1, -1, 2}, {-1, 0, 0, 0, -1}, {0, -1, 0, 0, -1}, {0, 0, -1, 0, -1},
        {0, 0, 0, -1, -1}, {1, 1, 1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << c.b << c.c << c.d);
        EXPECT_EQ(bmc::sundryprobe::kavoKind(c.a, c.b, c.c, c.d), c.kind);
    }
    EXPECT_EQ(bmc::sundryprobe::kavoName(1), "KAVO_MONOLITHIC");
    EXPECT_EQ(bmc::sundryprobe::kavoName(2), "KAVO_MODULAR");
    EXPECT_EQ(bmc::sundryprobe::kavoName(0), "KAVO");
    // A failed read falls back to the plain name, just as kind 0 does.
    EXPECT_EQ(bmc::sundryprobe::kavoName(-1), "KAVO");
}

TEST_F(CardSensors, TheBootCardPollsItsKindAndKeepsItsDump)
{
    const std::string memory = pattern(256, 5);
    hw.eeprom(fruBus, 0xA2, 1, 256, 0, 1, memory);
    // The OCP card answers at the same address on the other channel.
    hw.eeprom(fruBus, 0xA0, 2, 512, 1, 0, pattern(512, 1));
    makeKavo();
    EXPECT_THAT(printed, HasSubstr("KAVOPresenceSensor: Dump path is: /etc/fru/kavo_fru.bin\n"
                                   " KAVO FRU file is not present \n"));
    EXPECT_THAT(printed, HasSubstr("KAVO FRU Read success with address: 162 with mode :1\n"));
    // A device with one-byte offsets yields 256 bytes; the rest of the dump is zeros.
    EXPECT_EQ(hw.read(kavoDump), memory + zeros(256));
    const auto calls = callsAfter(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("ReadKavoFru"), 512L));

    // Pins keep their level from one step to the next, so a step names only what changes.
    struct Step
    {
        std::vector<std::pair<std::string, int>> pins;
        std::vector<std::string> failing;
        double value;
    };
    // Value 1 means a card of either kind and 2 means none. Step 2 clears the first and fourth
    // pins: kind 0, value 2. Step 3 raises the fourth: kind 1, value 1. In step 4 the fourth pin
    // is 0 again but the first fails, which gives -1, so the 1 stays. Step 5 reads all four pins
    // and shows 2.
    const std::vector<Step> steps{
        {{{"KAVO_TYPE_0", 1}, {"KAVO_TYPE_1", 0}}, {}, 1.0},
        {{{"KAVO_TYPE_0", 0}, {"MODULAR_KAVO_TYPE_1", 0}}, {}, 2.0},
        {{{"MODULAR_KAVO_TYPE_0", 0}, {"MODULAR_KAVO_TYPE_1", 1}}, {}, 1.0},
        // A failed read hides the kind: nothing published.
        {{{"MODULAR_KAVO_TYPE_1", 0}}, {"KAVO_TYPE_0"}, 1.0},
        {{{"KAVO_TYPE_0", 0}}, {}, 2.0},
    };
    for (const auto& s : steps) {
        for (const auto& [pin, level] : s.pins) {
            // Naming a pin also ends its failure; this is how the last step makes KAVO_TYPE_0
            // readable again.
            hw.fail(pin, false);
            ASSERT_TRUE(hw.setPin(pin, level)) << pin;
        }
        for (const auto& pin : s.failing) {
            hw.fail(pin);
        }
        poll();
        EXPECT_EQ(value(kavoPath), s.value);
    }
    EXPECT_EQ(callsAfter(1).size(), 1u) << "dumped only when made";
    release();
    // Unlike the OCP sensor, this one leaves its file behind when it is destroyed.
    EXPECT_TRUE(hw.exists(kavoDump)) << "the boot card's dump stays";
}

// A boot card whose kind pins cannot be read shows as unknown (Enabled 0,
// no state), not as "present", until they can.
TEST_F(CardSensors, ABootCardNeverReadIsUnknownUntilItsKindIsRead)
{
    hw.eeprom(fruBus, 0xA2, 1, 256, 0, 1, pattern(256, 5));
    // Set before the sensor is made, so that not even a first reading can succeed.
    hw.fail("KAVO_TYPE_0");
    makeKavo();
    auto enabled = [&] { return client.get<uint8_t>(service, kavoPath, stateIface, "Enabled"); };
    EXPECT_EQ(enabled(), 0);
    EXPECT_EQ(value(kavoPath), 0.0);
    EXPECT_EQ(client.get<uint16_t>(service, kavoPath, stateIface, "Asserted"), 0);
    poll();
    EXPECT_EQ(enabled(), 0);
    EXPECT_EQ(value(kavoPath), 0.0);

    hw.fail("KAVO_TYPE_0", false);
    ASSERT_TRUE(hw.setPin("KAVO_TYPE_0", 0));
    poll();
    EXPECT_EQ(enabled(), 1);
    // With the first pin readable again no pair decides for a card: kind 0, published as 2, and
    // only now is the sensor enabled.
    EXPECT_EQ(value(kavoPath), 2.0);
    release();
}

TEST_F(CardSensors, ABootCardThatDoesNotAnswerTriesNoOtherAddress)
{
    // A device on the right channel at the first address of the OCP fallback list. A boot card
    // that used that list would find it and print "retrying".
    hw.eeprom(fruBus, 0xA0, 1, 256, 0, 1, pattern(256, 5));
    makeKavo(0xA4);
    EXPECT_THAT(printed, HasSubstr("KAVO FRU Read failed with address: 164\n"));
    EXPECT_THAT(printed, Not(HasSubstr("retrying")));
    EXPECT_THAT(printed, HasSubstr("createKAVOFruFile failed: -6\n"
                                   "error in refreshing KAVO FRU device-6\n"));
    EXPECT_FALSE(hw.exists(kavoDump));
    EXPECT_TRUE(callsAfter(0).empty());
}

} // namespace
