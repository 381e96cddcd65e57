/*
 * Exercises the I2C calls against devices that exist only as files: a test writes a JSON
 * description, and for some EEPROMs a memory image, then makes transfers and compares the return
 * code and the bytes read. What a device remembers between transfers, such as an EEPROM's address
 * pointer, a multiplexer's open channels or a register device's last command, carries from one
 * call to the next, so the order of calls within a test matters. Two tests start child processes
 * to show that this state, the pins and the bus are shared between processes.
 */
#include "platformtest/board.hpp"
#include "quori2c.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

// The pin access library, as the I2C library finds it in the program: pins
// are files under the path root, so that every process sees the same
// levels, and a write takes a while, so that a select that is not guarded
// by the bus lock gets overtaken.
namespace {
std::string pinFile(const char* name)
{
    // The root is read at each call, so the pins follow whatever BMC_SYSROOT holds at that moment.
    // It must be set, since a string cannot be built from the null that getenv would return. SEL0
    // becomes <root>/pins/SEL0.
    return std::string(std::getenv("BMC_SYSROOT")) + "/pins/" + name;
}
} // namespace

extern "C" int BMC_WriteToPin(const char* name, int value, void (*)(void*))
{
    // This name fails before any file is touched, which gives the tests a pin whose selection
    // cannot succeed.
    if (std::string(name) == "BROKEN_SEL") {
        return -1;
    }
    // Opening an output file does not create its directory, so the first write on a new board
    // needs this.
    std::filesystem::create_directories(std::filesystem::path(pinFile(name)).parent_path());
    // The temporary stream is closed at the end of this statement, so the level is already visible
    // to other processes while the sleep runs.
    std::ofstream(pinFile(name)) << value;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

extern "C" int BMC_ReadPin(const char* name)
{
    std::ifstream in(pinFile(name));
    int value = -1;
    in >> value;
    // The stream has to be tested, because a failed number parse stores 0 in value, which would
    // pass for a low level. Reaching the end of the file right after the digits is no failure, so
    // a file holding just 1 still gives 1.
    return in ? value : -1;
}

namespace {

using bmc::platformtest::TempBoard;

// A board with I2C bus 22 and a few devices on it.
class I2cBoard : public ::testing::Test
{
protected:
    // The address is only the stem of a file name here. A test can therefore add a suffix to it to
    // describe a second device at the same address.
    void describe(int bus, const std::string& address, const std::string& json)
    {
        board.write("/run/bmcsim/i2c/" + std::to_string(bus) + "/" + address + ".json", json);
    }
    void memory(int bus, const std::string& address, const std::string& content)
    {
        board.write("/run/bmcsim/i2c/" + std::to_string(bus) + "/" + address + ".mem", content);
    }

    // The test framework builds a new fixture object for each test, so pointers, channels and pin
    // levels left by one test are not seen by the next.
    TempBoard board;
};

struct BadCall
{
    const char* what;
    uint8_t address;
    uint32_t writeCount;
    // False passes a null pointer while the count stays as given; the same holds for readBuffer.
    bool writeBuffer;
    uint32_t readCount;
    bool readBuffer;
    int result; // -EINVAL with a message, or -ENXIO in silence
};

// A reserved address is one where no device can answer: it fails like an
// absent device, without a message, so that a caller walking a table with
// unfilled (all-zero) records does not flood the log.
const BadCall badCalls[] = {
    {"bit 0 set", 0xA1, 1, true, 1, true, -EINVAL},
    {"7-bit address given", 0x51, 1, true, 1, true, -EINVAL},
    {"reserved low", 0x0E, 1, true, 1, true, -ENXIO},
    {"general call", 0x00, 1, true, 1, true, -ENXIO},
    {"reserved high", 0xF0, 1, true, 1, true, -ENXIO},
    {"write too long", 0xA0, 8193, true, 1, true, -EINVAL},
    {"read too long", 0xA0, 1, true, 8193, true, -EINVAL},
    {"nothing", 0xA0, 0, true, 0, true, -EINVAL},
    {"no write buffer", 0xA0, 1, false, 1, true, -EINVAL},
    {"no read buffer", 0xA0, 1, true, 1, false, -EINVAL},
};

TEST_F(I2cBoard, BadCallsAreRefused)
{
    // With a device present at 0xa0, the refusals for that address come from the arguments and not
    // from an absent device.
    describe(22, "0xa0", R"({"type": "eeprom"})");
    // Both buffers are larger than the 8193 bytes of the longest request, so even a call that was
    // wrongly let through would stay inside them.
    std::vector<uint8_t> w(9000), r(9000);
    for (const auto& c : badCalls) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        EXPECT_EQ(BMC_I2C_ReadWrite_RS(22, c.address, c.writeCount,
                                       c.writeBuffer ? w.data() : nullptr, c.readCount,
                                       c.readBuffer ? r.data() : nullptr),
                  c.result);
        // Checks both directions: -ENXIO must leave standard error empty, and -EINVAL must have
        // written something there.
        EXPECT_EQ(testing::internal::GetCapturedStderr().empty(), c.result == -ENXIO);
    }
    EXPECT_EQ(BMC_I2C_Read(22, 0xA0, 0, r.data()), -EINVAL);
    EXPECT_EQ(BMC_I2C_Write(22, 0xA0, 1, nullptr), -EINVAL);
    // The cast gives both list elements one type; a bare nullptr beside a string literal would not
    // let the list's type be deduced.
    for (const char* pin : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(BMC_I2C_ReadWrite_RS_GPIOMux(22, 0xA0, 1, w.data(), 1, r.data(), pin, 0, "B", 0),
                  -EINVAL);
    }
    // The bad name is passed as the second pin, with a good first one, so the check has to cover
    // both names.
    const std::string longName(256, 'P');
    EXPECT_EQ(BMC_I2C_ReadWrite_RS_GPIOMux(22, 0xA0, 1, w.data(), 1, r.data(), "A", 0,
                                           longName.c_str(), 0),
              -EINVAL);
}

TEST_F(I2cBoard, MissingBusesAndSilentDevicesFail)
{
    // Describing devices is also what makes bus 22 exist. Bus 23 has none, hence -ENODEV there,
    // against -ENXIO for an unanswered address on a bus that exists.
    describe(22, "0xa2", R"({"type": "eeprom", "present": false})");
    describe(22, "0xa4", R"(not json)");
    describe(22, "0xa6", R"({"type": "toaster"})");
    uint8_t b = 0;
    EXPECT_EQ(BMC_I2C_Read(23, 0xA0, 1, &b), -ENODEV);
    EXPECT_EQ(BMC_I2C_Read(22, 0xA0, 1, &b), -ENXIO) << "nothing described";
    EXPECT_EQ(BMC_I2C_Read(22, 0xA2, 1, &b), -ENXIO) << "not present";
    EXPECT_EQ(BMC_I2C_Read(22, 0xA4, 1, &b), -EIO) << "bad description";
    EXPECT_EQ(BMC_I2C_Read(22, 0xA6, 1, &b), -EIO) << "unknown type";
}

TEST_F(I2cBoard, OneByteOffsetEepromReadsFromTheOffsetWritten)
{
    std::string data;
    for (int i = 0; i < 256; ++i) {
        // Each offset holds a different value, so a read from the wrong place shows: offset 0
        // holds 0x5A and offset 1 holds 0x5B.
        data.push_back(static_cast<char>(i ^ 0x5A));
    }
    describe(22, "0xa0", R"({"type": "eeprom", "offset_bytes": 1, "size": 256})");
    memory(22, "0xa0", data);

    // Reading byte 0 again and again gives the same byte.
    const uint8_t zero[2] = {0, 0};
    for (int i = 0; i < 8; ++i) {
        uint8_t b = 0;
        ASSERT_EQ(BMC_I2C_ReadWrite_RS(22, 0xA0, 1, zero, 1, &b), 0);
        EXPECT_EQ(b, 0x5A);
    }
    std::vector<uint8_t> image(512);
    ASSERT_EQ(BMC_I2C_ReadWrite_RS(22, 0xA0, 1, zero, 256, image.data()), 0);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 256), data);

    // A two-byte offset write stores its second byte as data: this device
    // is not writable, so nothing changes; a long read wraps around.
    ASSERT_EQ(BMC_I2C_ReadWrite_RS(22, 0xA0, 2, zero, 512, image.data()), 0);
    // The first zero sets the pointer to 0 and the second, taken as data, moves it to 1, so the
    // read begins with 1 ^ 0x5A = 0x5B.
    EXPECT_EQ(image[0], 0x5B) << "read starts after the byte the write passed";
    const uint8_t at = 0x10;
    uint8_t b = 0;
    ASSERT_EQ(BMC_I2C_ReadWrite(22, 0xA0, 1, &at, 1, &b), 0);
    EXPECT_EQ(b, 0x10 ^ 0x5A);
}

TEST_F(I2cBoard, TwoByteOffsetEepromFollowsItsAddressCounter)
{
    std::string data;
    for (int i = 0; i < 8192; ++i) {
        // Neighbouring bytes differ by 7 modulo 256, so the difference between two reads tells how
        // far the pointer moved.
        data.push_back(static_cast<char>(i * 7));
    }
    describe(22, "0xa2", R"({"type": "eeprom", "offset_bytes": 2, "size": 8192})");
    memory(22, "0xa2", data);

    // One offset byte sets only the high byte, so each probe reads the byte
    // after the last one.
    const uint8_t zero[2] = {0, 0};
    uint8_t first = 0, next = 0;
    ASSERT_EQ(BMC_I2C_ReadWrite_RS(22, 0xA2, 1, zero, 1, &first), 0);
    ASSERT_EQ(BMC_I2C_ReadWrite_RS(22, 0xA2, 1, zero, 1, &next), 0);
    EXPECT_NE(first, next);
    // The cast keeps the difference modulo 256, so it is still 7 when the values wrap, as from 252
    // to 3.
    EXPECT_EQ(static_cast<uint8_t>(next - first), 7);

    std::vector<uint8_t> image(512);
    ASSERT_EQ(BMC_I2C_ReadWrite_RS(22, 0xA2, 2, zero, 512, image.data()), 0);
    EXPECT_EQ(std::string(image.begin(), image.end()), data.substr(0, 512));

    // The pointer is the device's, whichever process reads next.
    ASSERT_EQ(bmc::platformtest::inChild([] {
                  // The parent's 512-byte read from offset 0 left the pointer at 512, and the
                  // child must continue there.
                  uint8_t b = 0;
                  return BMC_I2C_Read(22, 0xA2, 1, &b) == 0 && b == static_cast<uint8_t>(512 * 7)
                             ? 0
                             : 1;
              }),
              0);
    uint8_t b = 0;
    ASSERT_EQ(BMC_I2C_Read(22, 0xA2, 1, &b), 0);
    // The child's one-byte read moved the pointer on to 513, and 513 * 7 = 3591 is 7 in one byte.
    EXPECT_EQ(b, static_cast<uint8_t>(513 * 7));
}

TEST_F(I2cBoard, WritableEepromKeepsWhatIsWritten)
{
    describe(22, "0xa4",
             R"({"type": "eeprom", "offset_bytes": 2, "size": 1024, "writable": true})");
    // The first two bytes are the offset, high byte first: 0x0100 is 256, so 0xDE lands at 256 and
    // 0xAD at 257.
    const uint8_t write[] = {0x01, 0x00, 0xDE, 0xAD};
    ASSERT_EQ(BMC_I2C_Write(22, 0xA4, sizeof write, write), 0);
    // Starting at 255, one byte before the written pair, and reading four bytes shows both
    // neighbours untouched. No memory image was given, and such bytes read as 0xFF.
    const uint8_t at[] = {0x00, 0xFF};
    std::array<uint8_t, 4> back{};
    ASSERT_EQ(BMC_I2C_ReadWrite_RS(22, 0xA4, 2, at, 4, back.data()), 0);
    EXPECT_EQ(back, (std::array<uint8_t, 4>{0xFF, 0xDE, 0xAD, 0xFF}));
}

TEST_F(I2cBoard, RegisterDevicesAnswerPerCommand)
{
    describe(5, "0xc0", R"({"type": "registers", "registers": {"0x8d": "1a00", "0x00": "07"}})");
    const uint8_t temperature = 0x8D;
    std::array<uint8_t, 4> r{};
    ASSERT_EQ(BMC_I2C_ReadWrite(5, 0xC0, 1, &temperature, 2, r.data()), 0);
    EXPECT_EQ(r[0], 0x1A);
    EXPECT_EQ(r[1], 0x00);
    // The register holds two bytes; a longer read is filled up with 0xFF and still succeeds.
    ASSERT_EQ(BMC_I2C_ReadWrite(5, 0xC0, 1, &temperature, 4, r.data()), 0);
    EXPECT_EQ(r, (std::array<uint8_t, 4>{0x1A, 0x00, 0xFF, 0xFF}));
    // A read alone answers the last command.
    ASSERT_EQ(BMC_I2C_Read(5, 0xC0, 1, r.data()), 0);
    EXPECT_EQ(r[0], 0x1A);
    // The device is there but has no such register, so the result is -EIO and not the -ENXIO of an
    // absent device.
    const uint8_t unknown = 0x42;
    EXPECT_EQ(BMC_I2C_ReadWrite(5, 0xC0, 1, &unknown, 2, r.data()), -EIO);
}

TEST_F(I2cBoard, DevicesBehindAMultiplexerAnswerOnlyOnTheirChannel)
{
    describe(26, "0xe4", R"({"type": "mux", "channels": 4})");
    describe(26, "0xa0", R"({"type": "eeprom", "behind": {"mux": "0xe4", "channel": 1}})");
    // JSON has no hexadecimal numbers, so the multiplexer's address is either a string or a
    // decimal number; 228 is 0xe4.
    describe(26, "0xa2", R"({"type": "eeprom", "behind": {"mux": 228, "channel": 3}})");
    uint8_t b = 0;
    ASSERT_EQ(BMC_I2C_Read(26, 0xE4, 1, &b), 0);
    EXPECT_EQ(b, 0) << "no channel selected at first";
    EXPECT_EQ(BMC_I2C_Read(26, 0xA0, 1, &b), -ENXIO);

    // The byte written is a mask with one bit per channel: channel 1 is 1 << 1 = 0x02, and channel
    // 3 below is 1 << 3 = 0x08.
    const uint8_t channel1 = 0x02;
    ASSERT_EQ(BMC_I2C_Write(26, 0xE4, 1, &channel1), 0);
    EXPECT_EQ(BMC_I2C_Read(26, 0xA0, 1, &b), 0);
    EXPECT_EQ(BMC_I2C_Read(26, 0xA2, 1, &b), -ENXIO);

    const uint8_t channel3 = 0x08;
    // A write replaces the whole mask, so opening channel 3 also closes channel 1 and the device
    // at 0xa0 falls silent again.
    ASSERT_EQ(BMC_I2C_Write(26, 0xE4, 1, &channel3), 0);
    EXPECT_EQ(BMC_I2C_Read(26, 0xA0, 1, &b), -ENXIO);
    EXPECT_EQ(BMC_I2C_Read(26, 0xA2, 1, &b), 0);
    ASSERT_EQ(BMC_I2C_Read(26, 0xE4, 1, &b), 0);
    EXPECT_EQ(b, 0x08);
}

TEST_F(I2cBoard, DevicesSharingAnAddressAnswerOneAtATime)
{
    // One EEPROM at 0xa0 behind each of two multiplexers.
    describe(22, "0xe0", R"({"type": "mux"})");
    describe(22, "0xe4", R"({"type": "mux"})");
    describe(22, "0xa0", R"({"type": "eeprom", "behind": {"mux": "0xe0", "channel": 0}})");
    memory(22, "0xa0", "first");
    // The suffix keeps this description apart from the first one's file; the device still answers
    // at 0xa0.
    describe(22, "0xa0-e4c2", R"({"type": "eeprom", "behind": {"mux": "0xe4", "channel": 2}})");
    memory(22, "0xa0-e4c2", "second");
    const uint8_t none = 0x00, ch0 = 0x01, ch2 = 0x04, zero = 0;
    std::array<uint8_t, 5> r{};

    ASSERT_EQ(BMC_I2C_ReadWrite_RS(22, 0xA0, 1, &zero, 5, r.data()), -ENXIO);
    ASSERT_EQ(BMC_I2C_Write(22, 0xE0, 1, &ch0), 0);
    ASSERT_EQ(BMC_I2C_ReadWrite_RS(22, 0xA0, 1, &zero, 5, r.data()), 0);
    EXPECT_EQ(std::string(r.begin(), r.end()), "first");

    // Both channels open: two devices answer at once and garble the transfer.
    ASSERT_EQ(BMC_I2C_Write(22, 0xE4, 1, &ch2), 0);
    EXPECT_EQ(BMC_I2C_ReadWrite_RS(22, 0xA0, 1, &zero, 5, r.data()), -EIO);

    // Each multiplexer keeps its own mask, so 0xe4 still has channel 2 open and closing 0xe0
    // leaves just the second EEPROM.
    ASSERT_EQ(BMC_I2C_Write(22, 0xE0, 1, &none), 0);
    ASSERT_EQ(BMC_I2C_ReadWrite_RS(22, 0xA0, 1, &zero, 5, r.data()), 0);
    // Five of the six bytes of "second" were asked for.
    EXPECT_EQ(std::string(r.begin(), r.begin() + 5), "secon");
}
TEST_F(I2cBoard, TheGpioMuxFormSelectsByItsTwoPins)
{
    describe(9, "0x90", R"({"type": "registers", "registers": {"0": "21"},
                            "pins": {"SEL0": 1, "SEL1": 0}})");
    describe(9, "0x92", R"({"type": "registers", "registers": {"0": "2f"},
                            "pins": {"SEL0": 0, "SEL1": 1}})");
    const uint8_t reg = 0;
    std::array<uint8_t, 2> r{};
    ASSERT_EQ(BMC_I2C_ReadWrite_RS_GPIOMux(9, 0x90, 1, &reg, 2, r.data(), "SEL0", 1, "SEL1", 0), 0);
    EXPECT_EQ(r[0], 0x21);
    // The pins keep the selected levels after the transfer; they are not put back.
    EXPECT_EQ(BMC_ReadPin("SEL0"), 1);
    EXPECT_EQ(BMC_ReadPin("SEL1"), 0);
    // The levels are those of the device at 0x90, so 0x92 is not connected and counts as absent.
    EXPECT_EQ(BMC_I2C_ReadWrite_RS_GPIOMux(9, 0x92, 1, &reg, 2, r.data(), "SEL0", 1, "SEL1", 0),
              -ENXIO);
    // A non-zero level counts as 1.
    ASSERT_EQ(BMC_I2C_ReadWrite_RS_GPIOMux(9, 0x92, 1, &reg, 2, r.data(), "SEL0", 0, "SEL1", 7), 0);
    EXPECT_EQ(r[0], 0x2F);
    // A pin that cannot be set gives -EIO, which a caller can tell from the -ENXIO of a device
    // that does not answer.
    EXPECT_EQ(
        BMC_I2C_ReadWrite_RS_GPIOMux(9, 0x92, 1, &reg, 2, r.data(), "SEL0", 0, "BROKEN_SEL", 1),
        -EIO);
}

TEST_F(I2cBoard, NoTransferOfAnotherProcessComesBetweenSelectionAndTransfer)
{
    describe(9, "0x90", R"({"type": "registers", "registers": {"0": "21"},
                            "pins": {"SEL0": 1, "SEL1": 0}})");
    describe(9, "0x92", R"({"type": "registers", "registers": {"0": "2f"},
                            "pins": {"SEL0": 0, "SEL1": 1}})");
    auto reader = [](uint8_t address, uint8_t l0, uint8_t l1, uint8_t expected) {
        // Captured by value, because the returned function runs after the parameters of reader are
        // gone.
        return [=] {
            const uint8_t reg = 0;
            for (int i = 0; i < 40; ++i) {
                std::array<uint8_t, 2> r{};
                if (BMC_I2C_ReadWrite_RS_GPIOMux(9, address, 1, &reg, 2, r.data(), "SEL0", l0,
                                                 "SEL1", l1) != 0 ||
                    r[0] != expected) {
                    // A select by another process before this transfer would show here: with SEL0
                    // at 0 and SEL1 at 1, the device at 0x90 does not answer and the call fails.
                    return 1;
                }
            }
            return 0;
        };
    };
    std::vector<pid_t> pids;
    // Three readers for each of the two opposite selections are started before any is waited for,
    // so that they compete for the bus.
    for (int i = 0; i < 3; ++i) {
        pids.push_back(bmc::platformtest::startChild(reader(0x90, 1, 0, 0x21)));
        pids.push_back(bmc::platformtest::startChild(reader(0x92, 0, 1, 0x2F)));
    }
    for (pid_t pid : pids) {
        EXPECT_EQ(bmc::platformtest::waitChild(pid), 0);
    }
}

TEST_F(I2cBoard, AFlakyDeviceFailsEveryNthTransferItAnswers)
{
    describe(5, "0xc0", R"({"type": "registers", "registers": {"0x8d": "1a00"}, "flaky": 2})");
    const uint8_t temperature = 0x8D;
    std::array<uint8_t, 2> r{};
    std::vector<int> results;
    for (int i = 0; i < 4; ++i) {
        results.push_back(BMC_I2C_ReadWrite(5, 0xC0, 1, &temperature, 2, r.data()));
    }
    // With flaky set to 2, the second and the fourth transfer fail.
    EXPECT_EQ(results, (std::vector<int>{0, -EIO, 0, -EIO}));
    // The count is the state file's second word; the first keeps the
    // selected command.
    const std::string state = board.read("/run/bmcsim/i2c/5/0xc0.state");
    ASSERT_EQ(state.size(), 8u);
    // Compared as a char on both sides: where char is signed, the plain number 0x8D would not
    // equal this byte.
    EXPECT_EQ(state[0], '\x8d');
    // The low byte of the count comes first. It is 4, so the two failed transfers were counted as
    // well.
    EXPECT_EQ(state[4], 4);
}

TEST_F(I2cBoard, AKernelAdapterIsUsedWhenTheBusHasOne)
{
    // A character device at /dev/i2c-3 takes the transfer to the kernel;
    // /dev/null is one, and refuses I2C_RDWR.
    describe(3, "0xa0", R"({"type": "eeprom"})");
    std::filesystem::create_directories(board.at("/dev"));
    std::filesystem::create_symlink("/dev/null", board.at("/dev/i2c-3"));
    uint8_t b = 0;
    // The simulated EEPROM described at this address would have answered with 0, so this error
    // shows that the adapter node takes precedence over the description.
    EXPECT_EQ(BMC_I2C_Read(3, 0xA0, 1, &b), -ENOTTY);
}

} // namespace
