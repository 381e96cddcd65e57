#include "gatectl.h"
#include "platformtest/board.hpp"

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bmc::platformtest::inChild;
using bmc::platformtest::TempBoard;

// Writes bytes into a state file of the simulated CPLD, as the simulator
// does (the file must exist: the library makes it on first use).
void poke(const TempBoard& board, const std::string& file, off_t offset, std::vector<uint8_t> bytes)
{
    const int fd = ::open(board.at("/run/bmcsim/cpld/" + file).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

struct NumberCase
{
    const char* call;
    int number;
    bool ok;
};

// Pins are 1-1764, groups 1767-1896; a number of one kind is refused by the
// calls of the other, and the table's markers are no registers.
const NumberCase numbers[] = {
    {"bit", 0, false},      {"bit", 1, true},      {"bit", 1764, true},
    {"bit", 1765, false},   {"bit", 1767, false},  {"bit", -5, false},
    {"byte", 17, true},     {"byte", 1766, false}, {"byte", INT_MAX, false},
    {"group", 1767, true},  {"group", 1896, true}, {"group", 1766, false},
    {"group", 1897, false}, {"group", 17, false},  {"group", INT_MIN, false},
};

int readAs(const std::string& call, int number, uint16_t& value)
{
    if (call == "group") {
        return cpld_read_group(number, &value);
    }
    auto b = static_cast<uint8_t>(value);
    const int rc = call == "bit" ? cpld_read_bit(number, &b) : cpld_read_byte(number, &b);
    value = b;
    return rc;
}

int writeAs(const std::string& call, int number, int value)
{
    if (call == "group") {
        return cpld_write_group(number, value);
    }
    return call == "bit" ? cpld_write_bit(number, value) : cpld_write_byte(number, value);
}

TEST(CpldNumbers, OnlyNumbersOfTheRightKindAreServed)
{
    TempBoard board;
    for (const auto& c : numbers) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.number));
        const uint16_t untouched = std::string(c.call) == "group" ? 0xBEEF : 0xEF;
        uint16_t value = untouched;
        const int r = readAs(c.call, c.number, value);
        const int w = writeAs(c.call, c.number, 1);
        if (c.ok) {
            EXPECT_EQ(r, CPLD_OK);
            EXPECT_EQ(value, 0);
            EXPECT_EQ(w, CPLD_OK);
        } else {
            EXPECT_EQ(r, CPLD_EINVAL);
            EXPECT_EQ(value, untouched);
            EXPECT_EQ(w, CPLD_EINVAL);
        }
    }
    EXPECT_EQ(cpld_read_bit(1, nullptr), CPLD_EINVAL);
    EXPECT_EQ(cpld_read_byte(1, nullptr), CPLD_EINVAL);
    EXPECT_EQ(cpld_read_group(1767, nullptr), CPLD_EINVAL);
}

TEST(CpldValues, BitsBytesAndGroupsKeepWhatIsWritten)
{
    TempBoard board;
    uint8_t b = 0;
    uint16_t g = 0;

    // A byte register holding 200 reads as 200.
    ASSERT_EQ(cpld_write_byte(17, 200), CPLD_OK);
    ASSERT_EQ(cpld_read_byte(17, &b), CPLD_OK);
    EXPECT_EQ(b, 200);

    // A pin's bit is bit 0 of its byte; a bit write of any non-zero value
    // sets it and leaves the other bits.
    ASSERT_EQ(cpld_write_byte(222, 0xF0), CPLD_OK);
    ASSERT_EQ(cpld_write_bit(222, 5), CPLD_OK);
    ASSERT_EQ(cpld_read_byte(222, &b), CPLD_OK);
    EXPECT_EQ(b, 0xF1);
    ASSERT_EQ(cpld_read_bit(222, &b), CPLD_OK);
    EXPECT_EQ(b, 1);
    ASSERT_EQ(cpld_write_bit(222, 0), CPLD_OK);
    ASSERT_EQ(cpld_read_byte(222, &b), CPLD_OK);
    EXPECT_EQ(b, 0xF0);

    // A byte write out of range is refused and changes nothing.
    for (int bad : {256, -1, INT_MAX, INT_MIN}) {
        EXPECT_EQ(cpld_write_byte(17, bad), CPLD_EINVAL) << bad;
    }
    ASSERT_EQ(cpld_read_byte(17, &b), CPLD_OK);
    EXPECT_EQ(b, 200);

    // Groups take the low 16 bits of the value.
    ASSERT_EQ(cpld_write_group(1893, 0x12345), CPLD_OK);
    ASSERT_EQ(cpld_read_group(1893, &g), CPLD_OK);
    EXPECT_EQ(g, 0x2345);
    ASSERT_EQ(cpld_write_group(1893, -1), CPLD_OK);
    ASSERT_EQ(cpld_read_group(1893, &g), CPLD_OK);
    EXPECT_EQ(g, 0xFFFF);

    // Pins, groups and raw registers are separate stores.
    ASSERT_EQ(cpld_read(&b, 17), CPLD_OK);
    EXPECT_EQ(b, 0);
    ASSERT_EQ(cpld_read_byte(16, &b), CPLD_OK);
    EXPECT_EQ(b, 0);
}

// Each board root has its own CPLD, however often the root changes in one
// process.
TEST(CpldValues, FollowTheBoardRoot)
{
    TempBoard first;
    uint8_t b = 0;
    ASSERT_EQ(cpld_write_byte(17, 7), CPLD_OK);
    {
        TempBoard second;
        ASSERT_EQ(cpld_read_byte(17, &b), CPLD_OK);
        EXPECT_EQ(b, 0);
        ASSERT_EQ(cpld_write_byte(17, 9), CPLD_OK);
    }
    ASSERT_EQ(cpld_read_byte(17, &b), CPLD_OK);
    EXPECT_EQ(b, 7);
}

TEST(CpldValues, AreSharedBetweenProcesses)
{
    TempBoard board;
    ASSERT_EQ(inChild([] { return cpld_write_group(1803, 2) == CPLD_OK ? 0 : 1; }), 0);
    uint16_t g = 0;
    ASSERT_EQ(cpld_read_group(1803, &g), CPLD_OK);
    EXPECT_EQ(g, 2);

    ASSERT_EQ(cpld_write_bit(340, 1), CPLD_OK);
    EXPECT_EQ(inChild([] {
                  uint8_t b = 0;
                  return cpld_read_bit(340, &b) == CPLD_OK && b == 1 ? 0 : 1;
              }),
              0);
}

TEST(CpldValues, ConcurrentReadModifyWritesFromManyProcessesLoseNothing)
{
    TempBoard board;
    // Eight processes each own one bit of register 5 (and of the byte of
    // pin 900) and flip it many times, ending with it set.
    std::vector<pid_t> pids;
    for (int bit = 0; bit < 8; ++bit) {
        pids.push_back(bmc::platformtest::startChild([bit] {
            const auto m = static_cast<uint8_t>(1u << bit);
            for (int i = 0; i < 200; ++i) {
                const uint8_t v = (i % 2 == 0) ? m : 0;
                if (cpld_rmw(m, v, 5) != CPLD_OK) {
                    return 1;
                }
            }
            return cpld_rmw(m, m, 5) == CPLD_OK ? 0 : 1;
        }));
    }
    for (pid_t pid : pids) {
        ASSERT_EQ(bmc::platformtest::waitChild(pid), 0);
    }
    uint8_t reg = 0;
    ASSERT_EQ(cpld_read(&reg, 5), CPLD_OK);
    EXPECT_EQ(reg, 0xFF);
}

// Threads of one process share the kept state files: each must still be
// kept out of the others' read-modify-writes, and a reading thread must not
// open them to another process. Two processes of four writers each, every
// writer owning one bit of register 5, and a reader beside them.
TEST(CpldValues, ConcurrentReadModifyWritesFromThreadsLoseNothing)
{
    TempBoard board;
    const auto process = [](int firstBit) {
        return bmc::platformtest::startChild([firstBit] {
            std::atomic<bool> writing{true};
            std::atomic<int> lost{0};
            std::thread reader([&writing] {
                uint8_t other = 0;
                while (writing) {
                    cpld_read(&other, 6);
                }
            });
            std::vector<std::thread> writers;
            for (int bit = firstBit; bit < firstBit + 4; ++bit) {
                writers.emplace_back([bit, &lost] {
                    const auto m = static_cast<uint8_t>(1u << bit);
                    for (int i = 0; i <= 400; ++i) {
                        const uint8_t v = (i % 2 == 0) ? m : 0;
                        uint8_t reg = 0;
                        if (cpld_rmw(m, v, 5) != CPLD_OK || cpld_read(&reg, 5) != CPLD_OK ||
                            (reg & m) != v) {
                            ++lost;
                        }
                    }
                });
            }
            for (auto& w : writers) {
                w.join();
            }
            writing = false;
            reader.join();
            return lost == 0 ? 0 : 1;
        });
    };
    const pid_t low = process(0);
    const pid_t high = process(4);
    EXPECT_EQ(bmc::platformtest::waitChild(low), 0);
    EXPECT_EQ(bmc::platformtest::waitChild(high), 0);
    uint8_t reg = 0;
    ASSERT_EQ(cpld_read(&reg, 5), CPLD_OK);
    EXPECT_EQ(reg, 0xFF);
}

struct RmwCase
{
    int address;
    uint8_t before;
    uint8_t mask;
    uint8_t value;
    uint8_t after;
};

// Interrupt latch bits are cleared by writing 1; every other bit takes the
// value written.
const RmwCase rmwCases[] = {
    {17, 0x81, 0x01, 0x01, 0x80}, // latch cleared, other bit kept
    {17, 0x80, 0x01, 0x01, 0x80}, // clearing a clear latch
    {17, 0x01, 0x01, 0x00, 0x01}, // writing 0 to a latch changes nothing
    {17, 0x00, 0x80, 0x80, 0x80}, // a plain bit of a latch register
    {43, 0x10, 0x10, 0x10, 0x00}, {48, 0x0C, 0x08, 0x08, 0x04}, {62, 0x02, 0x02, 0x02, 0x00},
    {63, 0xFF, 0xAA, 0xAA, 0x55}, {72, 0x1A, 0x08, 0x08, 0x12}, {72, 0x12, 0x02, 0x02, 0x10},
    {47, 0x00, 0x08, 0x08, 0x08}, // plain register: the bit is set
    {5, 0xF0, 0x0F, 0x05, 0xF5},  {5, 0xFF, 0xF0, 0x00, 0x0F},  {255, 0x00, 0xFF, 0xFF, 0xFF},
};

TEST(CpldRegisters, ReadModifyWriteHonoursTheInterruptLatches)
{
    TempBoard board;
    uint8_t scratch = 0;
    ASSERT_EQ(cpld_read(&scratch, 0), CPLD_OK); // makes the register file
    for (const auto& c : rmwCases) {
        SCOPED_TRACE(testing::Message()
                     << "register " << c.address << " before 0x" << std::hex << int(c.before)
                     << " mask 0x" << int(c.mask) << " value 0x" << int(c.value));
        poke(board, "registers", c.address, {c.before});
        ASSERT_EQ(cpld_rmw(c.mask, c.value, c.address), CPLD_OK);
        uint8_t after = 0;
        ASSERT_EQ(cpld_read(&after, c.address), CPLD_OK);
        EXPECT_EQ(after, c.after);
    }
    for (int bad : {-1, 256, INT_MAX}) {
        EXPECT_EQ(cpld_rmw(1, 1, bad), CPLD_EINVAL);
        EXPECT_EQ(cpld_read(&scratch, bad), CPLD_EINVAL);
    }
    EXPECT_EQ(cpld_read(nullptr, 17), CPLD_EINVAL);
}

TEST(CpldFailures, AnInjectedFailureFailsOnlyThatRegister)
{
    TempBoard board;
    ASSERT_EQ(cpld_write_byte(340, 0x01), CPLD_OK);
    ASSERT_EQ(cpld_write_group(1893, 0x0101), CPLD_OK);
    uint8_t b = 0;
    ASSERT_EQ(cpld_read(&b, 17), CPLD_OK);
    uint8_t mark = 0;
    ASSERT_EQ(cpld_read_bit(1, &mark), CPLD_OK); // makes the failure marks

    poke(board, "fail", 340, {1});
    poke(board, "fail", 1893, {1});
    poke(board, "fail-registers", 17, {1});

    b = 0x77;
    EXPECT_EQ(cpld_read_bit(340, &b), CPLD_EIO);
    EXPECT_EQ(cpld_read_byte(340, &b), CPLD_EIO);
    EXPECT_EQ(b, 0x77) << "failed read touched the buffer";
    EXPECT_EQ(cpld_write_bit(340, 0), CPLD_EIO);
    uint16_t g = 0x7777;
    EXPECT_EQ(cpld_read_group(1893, &g), CPLD_EIO);
    EXPECT_EQ(g, 0x7777);
    EXPECT_EQ(cpld_write_group(1893, 0), CPLD_EIO);
    EXPECT_EQ(cpld_read(&b, 17), CPLD_EIO);
    EXPECT_EQ(cpld_rmw(1, 1, 17), CPLD_EIO);

    // Neighbours still work.
    EXPECT_EQ(cpld_read_bit(341, &b), CPLD_OK);
    EXPECT_EQ(cpld_read(&b, 18), CPLD_OK);

    // Cleared again, the register answers with what it held before.
    poke(board, "fail", 340, {0});
    poke(board, "fail", 1893, {0});
    ASSERT_EQ(cpld_read_byte(340, &b), CPLD_OK);
    EXPECT_EQ(b, 0x01);
    ASSERT_EQ(cpld_read_group(1893, &g), CPLD_OK);
    EXPECT_EQ(g, 0x0101);
}

TEST(CpldBuffers, BufferFormsWorkOnTheCallersImage)
{
    TempBoard board;
    ASSERT_EQ(cpld_write_byte(17, 0x4F), CPLD_OK);
    ASSERT_EQ(cpld_write_group(1896, 0xABCD), CPLD_OK);

    std::vector<uint8_t> image(CPLD_BUF_SIZE, 0xEE);
    EXPECT_EQ(cpld_read_buf(image.data(), image.size() - 1), CPLD_EINVAL);
    EXPECT_EQ(image[0], 0xEE);
    ASSERT_EQ(cpld_read_buf(image.data(), image.size()), CPLD_OK);

    uint8_t b = 0;
    uint16_t g = 0;
    ASSERT_EQ(cpld_read_byte_from_buf(17, image.data(), &b), CPLD_OK);
    EXPECT_EQ(b, 0x4F);
    ASSERT_EQ(cpld_read_bit_from_buf(17, image.data(), &b), CPLD_OK);
    EXPECT_EQ(b, 1);
    ASSERT_EQ(cpld_read_group_from_buf(1896, image.data(), &g), CPLD_OK);
    EXPECT_EQ(g, 0xABCD);

    // Writes to the image stay in the image.
    ASSERT_EQ(cpld_write_bit_to_buf(17, 0, image.data()), CPLD_OK);
    ASSERT_EQ(cpld_read_byte_from_buf(17, image.data(), &b), CPLD_OK);
    EXPECT_EQ(b, 0x4E);
    ASSERT_EQ(cpld_write_byte_to_buf(18, 0x99, image.data()), CPLD_OK);
    ASSERT_EQ(cpld_write_group_to_buf(1767, 0x10203, image.data()), CPLD_OK);
    ASSERT_EQ(cpld_read_group_from_buf(1767, image.data(), &g), CPLD_OK);
    EXPECT_EQ(g, 0x0203);
    ASSERT_EQ(cpld_read_byte(17, &b), CPLD_OK);
    EXPECT_EQ(b, 0x4F);
    ASSERT_EQ(cpld_read_byte(18, &b), CPLD_OK);
    EXPECT_EQ(b, 0);

    // Bad numbers, values and pointers are refused without touching memory.
    const std::vector<uint8_t> before = image;
    EXPECT_EQ(cpld_write_byte_to_buf(2047, 1, image.data()), CPLD_EINVAL);
    EXPECT_EQ(cpld_write_group_to_buf(2047, 1, image.data()), CPLD_EINVAL);
    EXPECT_EQ(cpld_write_bit_to_buf(-1, 1, image.data()), CPLD_EINVAL);
    EXPECT_EQ(cpld_write_byte_to_buf(18, 300, image.data()), CPLD_EINVAL);
    EXPECT_EQ(image, before);
    EXPECT_EQ(cpld_read_byte_from_buf(1765, image.data(), &b), CPLD_EINVAL);
    EXPECT_EQ(cpld_read_group_from_buf(1897, image.data(), &g), CPLD_EINVAL);
    EXPECT_EQ(cpld_read_bit_from_buf(17, nullptr, &b), CPLD_EINVAL);
    EXPECT_EQ(cpld_read_bit_from_buf(17, image.data(), nullptr), CPLD_EINVAL);
    EXPECT_EQ(cpld_write_byte_to_buf(17, 1, nullptr), CPLD_EINVAL);
    EXPECT_EQ(cpld_read_buf(nullptr, CPLD_BUF_SIZE), CPLD_EINVAL);
}

TEST(CpldSlotControllers, AnswerFromTheirReplyTable)
{
    TempBoard board;
    uint8_t reply = 0;
    // Every link starts with no card.
    for (uint8_t link : {1, 5, 32}) {
        ASSERT_EQ(CpldTallywireVexoPlusCmd(4, link, &reply), CPLD_OK);
        EXPECT_EQ(reply, 0x1E) << int(link);
        ASSERT_EQ(CpldTallywireVexoPlusCmd(2, link, &reply), CPLD_OK);
        EXPECT_EQ(reply, 0) << int(link);
    }
    poke(board, "tallywire", 256 * 5 + 4, {0x02});
    poke(board, "tallywire", 256 * 5 + 2, {0x08});
    ASSERT_EQ(CpldTallywireVexoPlusCmd(4, 5, &reply), CPLD_OK);
    EXPECT_EQ(reply, 0x02);
    ASSERT_EQ(CpldTallywireVexoPlusCmd(2, 5, &reply), CPLD_OK);
    EXPECT_EQ(reply, 0x08);

    poke(board, "tallywire-fail", 5, {1});
    reply = 0x55;
    EXPECT_EQ(CpldTallywireVexoPlusCmd(4, 5, &reply), CPLD_EIO);
    EXPECT_EQ(reply, 0x55);
    EXPECT_EQ(CpldTallywireVexoPlusCmd(4, 6, &reply), CPLD_OK);

    for (uint8_t link : {0, 33, 255}) {
        EXPECT_EQ(CpldTallywireVexoPlusCmd(4, link, &reply), CPLD_EINVAL) << int(link);
    }
    EXPECT_EQ(CpldTallywireVexoPlusCmd(4, 1, nullptr), CPLD_EINVAL);
}

uint32_t sentCount(const TempBoard& board, int link, int command)
{
    const std::string counts = board.read("/run/bmcsim/cpld/tallywire-count");
    const std::size_t at = 4 * (256 * static_cast<std::size_t>(link) + command);
    if (counts.size() < at + 4) {
        return 0;
    }
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) {
        n = (n << 8) | static_cast<uint8_t>(counts[at + i]);
    }
    return n;
}

TEST(CpldTallywire, PolicySetShowsInTheQueryAndEveryCommandIsCounted)
{
    TempBoard board;
    uint8_t reply = 0;
    ASSERT_EQ(CpldTallywireVexoPlusCmd(4, 9, &reply), CPLD_OK);
    poke(board, "tallywire", 256 * 9 + 2, {0x1B});
    uint8_t set = 0;
    ASSERT_EQ(CpldTallywireVexoPlusCmd(10, 9, &set), CPLD_OK);
    ASSERT_EQ(CpldTallywireVexoPlusCmd(2, 9, &reply), CPLD_OK);
    EXPECT_EQ(reply, 0x0B); // bits 3-4 now hold policy 1, the rest kept
    ASSERT_EQ(CpldTallywireVexoPlusCmd(2, 8, &reply), CPLD_OK);
    EXPECT_EQ(reply, 0) << "another link's policy is untouched";

    poke(board, "tallywire-fail", 9, {1});
    EXPECT_EQ(CpldTallywireVexoPlusCmd(10, 9, &set), CPLD_EIO);
    EXPECT_EQ(CpldTallywireVexoPlusCmd(4, 9, &reply), CPLD_EIO);
    EXPECT_EQ(CpldTallywireVexoPlusCmd(4, 33, &reply), CPLD_EINVAL);

    EXPECT_EQ(sentCount(board, 9, 4), 2u);
    EXPECT_EQ(sentCount(board, 9, 10), 2u);
    EXPECT_EQ(sentCount(board, 9, 2), 1u);
    EXPECT_EQ(sentCount(board, 8, 2), 1u);
    EXPECT_EQ(sentCount(board, 8, 4), 0u);
}

TEST(CpldOneWire, PayloadsComeFromTheirFiles)
{
    TempBoard board;
    std::array<uint8_t, 8> payload{};
    std::size_t length = 99;
    EXPECT_EQ(cpld_get_one_wire_payloads(2, payload.data(), payload.size(), &length), CPLD_EIO);
    board.write("/run/bmcsim/cpld/onewire/2", std::string("\x01\x02\x03", 3));
    ASSERT_EQ(cpld_get_one_wire_payloads(2, payload.data(), payload.size(), &length), CPLD_OK);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(payload[2], 3);
    EXPECT_EQ(cpld_get_one_wire_payloads(2, payload.data(), 2, &length), CPLD_EINVAL);
    EXPECT_EQ(cpld_get_one_wire_payloads(8, payload.data(), payload.size(), &length), CPLD_EINVAL);
    EXPECT_EQ(cpld_get_one_wire_payloads(-1, payload.data(), payload.size(), &length), CPLD_EINVAL);
}

} // namespace

// The ADC channel behind the select pins holds the selected input's text as
// soon as the pin write returns; a position without an input leaves no file.
TEST(CpldAdcMux, TheChannelFollowsTheSelectPins)
{
    TempBoard board;
    const std::string adc = "/sys/bus/iio/devices/iio:device0/in_voltage2_raw";
    board.write("/run/bmcsim/adc-mux/config", "2 58 59 60\n");
    for (int position : {0, 1, 5, 7}) {
        board.write("/run/bmcsim/adc-mux/" + std::to_string(position),
                    std::to_string(100 * (position + 1)) + "\n");
    }
    board.write(adc, "999\n");

    struct Case
    {
        int pin;
        int level;
        std::optional<std::string> reading; // none: no file
    };
    const Case cases[] = {
        {58, 1, "200\n"},      // position 1
        {60, 1, "600\n"},      // 5
        {59, 1, "800\n"},      // 7
        {58, 0, std::nullopt}, // 6: no input there
        {59, 0, std::nullopt}, // 4
        {60, 0, "100\n"},      // 0
        {61, 1, "100\n"},      // not a select pin: nothing changes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pin) + "=" + std::to_string(c.level));
        ASSERT_EQ(cpld_write_bit(c.pin, c.level), CPLD_OK);
        if (c.reading) {
            EXPECT_EQ(board.read(adc), *c.reading);
        } else {
            EXPECT_FALSE(std::filesystem::exists(board.at(adc)));
        }
    }

    // A failed select write changes no selection.
    ASSERT_EQ(cpld_write_bit(59, 1), CPLD_OK); // position 2: no input
    ASSERT_EQ(cpld_write_bit(58, 1), CPLD_OK); // 3: none either
    board.write("/run/bmcsim/adc-mux/3", "42\n");
    poke(board, "fail", 60, {1});
    EXPECT_EQ(cpld_write_bit(60, 1), CPLD_EIO);
    EXPECT_FALSE(std::filesystem::exists(board.at(adc)));
}

// The configuration is four numbers apart by any white space; anything else
// leaves the channel alone.
TEST(CpldAdcMux, OnlyFourNumbersConfigureTheMultiplexer)
{
    struct Case
    {
        const char* config;
        bool follows;
    };
    const Case cases[] = {
        {"2 58 59 60\n", true},
        {" \t2\n58  +59 60 and more", true},
        {"2 58 59", false},
        {"x 58 59 60", false},
        {"16 58 59 60", false},
        {"-1 58 59 60", false},
        {"2 58 59 99999999999", false},
        {"", false},
    };
    const std::string adc = "/sys/bus/iio/devices/iio:device0/in_voltage2_raw";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        TempBoard board;
        board.write("/run/bmcsim/adc-mux/config", c.config);
        board.write("/run/bmcsim/adc-mux/1", "200\n");
        board.write(adc, "999\n");
        ASSERT_EQ(cpld_write_bit(58, 1), CPLD_OK);
        EXPECT_EQ(board.read(adc), c.follows ? "200\n" : "999\n");
    }
}
