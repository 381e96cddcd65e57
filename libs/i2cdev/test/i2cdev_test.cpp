/*
 * Checks the I2C device calls against simulated buses laid out as files under a temporary board
 * root, and in one test against a character device. A test writes a device's JSON description into
 * its bus's directory, opens the bus node and sends message lists through the fixture, which hands
 * back result and errno. The directory has to exist before the open, since it makes the node
 * exist. A description rewritten while the descriptor is open takes effect on the next transfer.
 */
#include "bmci2c/i2cdev.hpp"
#include "platformtest/board.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bmc::platformtest::TempBoard;

// Device files are named by the 8-bit address, twice the 7-bit address that the messages carry:
// 0xc6 here is 0x63 in an i2c_msg, and 0xe0 is 0x70.
class I2cDevBoard : public ::testing::Test
{
protected:
    void describe(int bus, const std::string& address, const std::string& json)
    {
        board.write("/run/bmcsim/i2c/" + std::to_string(bus) + "/" + address + ".json", json);
    }
    void memory(int bus, const std::string& address, const std::string& content)
    {
        board.write("/run/bmcsim/i2c/" + std::to_string(bus) + "/" + address + ".mem", content);
    }
    // Second word of the device's state file: the transfers it answered.
    uint32_t transfers(int bus, const std::string& address)
    {
        const std::string s =
            board.read("/run/bmcsim/i2c/" + std::to_string(bus) + "/" + address + ".state");
        // A state of fewer than two words counts as no transfers, which keeps the byte accesses
        // below in range.
        if (s.size() < 8) {
            return 0;
        }
        // The word is little-endian: bytes 03 00 00 00 give 3. Going through uint8_t keeps values
        // from 0x80 up from being sign-extended, and the top byte is widened first because
        // shifting it by 24 as an int could reach the sign bit.
        return static_cast<uint8_t>(s[4]) | static_cast<uint8_t>(s[5]) << 8 |
               static_cast<uint8_t>(s[6]) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(s[7])) << 24;
    }

    // One I2C_RDWR of the messages; its result, errno in `error`.
    int rdwr(int fd, std::vector<i2c_msg> msgs, int& error)
    {
        i2c_rdwr_ioctl_data data{msgs.data(), static_cast<__u32>(msgs.size())};
        errno = 0;
        const int rc = bmc::i2cdev::ioctl(fd, I2C_RDWR, &data);
        error = errno;
        return rc;
    }

    TempBoard board;
};

// Byte i is i * 3 + 1 modulo 256. As 3 is odd, 256 bytes hold each value once, so data read from a
// wrong offset cannot match: offset 0x10 gives 0x31, 0x34, 0x37, 0x3A.
std::string pattern(std::size_t n)
{
    std::string data;
    for (std::size_t i = 0; i < n; ++i) {
        data.push_back(static_cast<char>(i * 3 + 1));
    }
    return data;
}

TEST_F(I2cDevBoard, AWriteThenReadIsOneExchangeWithTheDevice)
{
    // The SEP's register image behind 2-byte offsets, 7-bit address 0x63.
    describe(12, "0xc6", R"({"type": "eeprom", "offset_bytes": 2, "size": 256})");
    memory(12, "0xc6", pattern(256));
    const int fd = bmc::i2cdev::open("/dev/i2c-12", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(bmc::i2cdev::simulated(fd));

    uint8_t offset[2] = {0x00, 0x10};
    std::array<uint8_t, 4> r{};
    int error = 0;
    EXPECT_EQ(rdwr(fd, {{0x63, I2C_M_STOP, 2, offset}, {0x63, I2C_M_STOP | I2C_M_RD, 4, r.data()}},
                   error),
              2);
    EXPECT_EQ(std::string(r.begin(), r.end()), pattern(256).substr(0x10, 4));
    EXPECT_EQ(transfers(12, "0xc6"), 1u) << "the pair is one transfer";

    // A read alone goes on from the device's pointer; a zero-length read
    // message still reaches the device.
    EXPECT_EQ(rdwr(fd, {{0x63, I2C_M_RD, 4, r.data()}}, error), 1);
    // The first read took four bytes from 0x10, which leaves the pointer at 0x14.
    EXPECT_EQ(std::string(r.begin(), r.end()), pattern(256).substr(0x14, 4));
    EXPECT_EQ(rdwr(fd, {{0x63, 0, 2, offset}, {0x63, I2C_M_RD, 0, r.data()}}, error), 2);
    EXPECT_EQ(transfers(12, "0xc6"), 3u);
    EXPECT_EQ(bmc::i2cdev::close(fd), 0);
    EXPECT_FALSE(bmc::i2cdev::simulated(fd));
}

TEST_F(I2cDevBoard, MessagesToSeveralDevicesGoInOrderUnderOneCall)
{
    describe(7, "0xe0", R"({"type": "mux", "channels": 4})");
    describe(7, "0xd4", R"({"type": "registers", "registers": {"0x08": "2a17"},
                            "behind": {"mux": "0xe0", "channel": 2}})");
    const int fd = bmc::i2cdev::open("/dev/i2c-7", O_RDWR);
    ASSERT_GE(fd, 0);
    // 0x04 is bit 2, which selects the multiplexer's channel 2, the one the registers device sits
    // behind; 0 selects none.
    uint8_t channel = 0x04, command = 0x08, none = 0;
    std::array<uint8_t, 2> r{};
    int error = 0;
    // Order decides the result: the drive at 0x6A answers its command and read only between the
    // message that opens the channel and the one that closes it.
    EXPECT_EQ(rdwr(fd,
                   {{0x70, 0, 1, &channel},
                    {0x6A, 0, 1, &command},
                    {0x6A, I2C_M_RD, 2, r.data()},
                    {0x70, 0, 1, &none}},
                   error),
              4);
    EXPECT_EQ(r, (std::array<uint8_t, 2>{0x2A, 0x17}));
    // The multiplexer was set back: the drive does not answer now.
    EXPECT_EQ(rdwr(fd, {{0x6A, 0, 1, &command}, {0x6A, I2C_M_RD, 2, r.data()}}, error), -1);
    EXPECT_EQ(error, ENXIO);
    bmc::i2cdev::close(fd);
}

struct Refused
{
    const char* what;
    __u16 address;
    __u16 flags;
    __u16 length;
    bool buffer;
    int error;
};

// Only 0x63 has a device, so 0x50 finds nobody. The rows for 0x63 break one rule each, 8193 bytes
// being one over the limit, so an absent device cannot be the cause of their errors.
const Refused refused[] = {
    {"nobody at the address", 0x50, 0, 1, true, ENXIO},
    {"reserved address", 0x03, 0, 1, true, ENXIO},
    {"not a 7-bit address", 0x150, 0, 1, true, EINVAL},
    {"ten-bit address", 0x50, I2C_M_TEN, 1, true, EINVAL},
    {"too long", 0x63, 0, 8193, true, EINVAL},
    {"no buffer", 0x63, 0, 1, false, EFAULT},
};

TEST_F(I2cDevBoard, BadMessagesAndSilentDevicesFailTheCall)
{
    describe(12, "0xc6", R"({"type": "eeprom", "offset_bytes": 2})");
    const int fd = bmc::i2cdev::open("/dev/i2c-12", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> buffer(9000);
    int error = 0;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            rdwr(fd, {{c.address, c.flags, c.length, c.buffer ? buffer.data() : nullptr}}, error),
            -1);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(rdwr(fd, {}, error), -1);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(rdwr(fd, std::vector<i2c_msg>(43, {0x63, I2C_M_RD, 1, buffer.data()}), error), -1);
    EXPECT_EQ(error, EINVAL) << "more messages than the kernel takes";
    EXPECT_EQ(bmc::i2cdev::ioctl(fd, I2C_SLAVE, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(transfers(12, "0xc6"), 0u) << "nothing reached the device";

    board.write("/run/bmcsim/i2c/12/0xc6.json", R"({"type": "eeprom", "present": false})");
    EXPECT_EQ(rdwr(fd, {{0x63, I2C_M_RD, 1, buffer.data()}}, error), -1);
    EXPECT_EQ(error, ENXIO);
    bmc::i2cdev::close(fd);
}

TEST_F(I2cDevBoard, AFlakyDeviceFailsEveryNthTransfer)
{
    // Every third transfer is refused: of the seven reads below, the third and the sixth fail,
    // giving ooxooxo.
    describe(12, "0xc6", R"({"type": "eeprom", "offset_bytes": 2, "flaky": 3})");
    const int fd = bmc::i2cdev::open("/dev/i2c-12", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t b = 0;
    std::string outcome;
    int error = 0;
    for (int i = 0; i < 7; ++i) {
        outcome += rdwr(fd, {{0x63, I2C_M_RD, 1, &b}}, error) == 1 ? 'o' : 'x';
        if (outcome.back() == 'x') {
            EXPECT_EQ(error, EIO);
        }
    }
    EXPECT_EQ(outcome, "ooxooxo");
    EXPECT_EQ(transfers(12, "0xc6"), 7u) << "the failed ones count too";

    // An unusable description is noticed at the transfer and gives the same EIO as a refusal, so
    // the message on standard error is what tells the two apart.
    describe(12, "0xc6", R"({"type": "eeprom", "flaky": "often"})");
    testing::internal::CaptureStderr();
    EXPECT_EQ(rdwr(fd, {{0x63, I2C_M_RD, 1, &b}}, error), -1);
    EXPECT_EQ(error, EIO);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\"flaky\" must be a number"),
              std::string::npos);
    bmc::i2cdev::close(fd);
}

TEST_F(I2cDevBoard, AShortTransferDeviceTakesOnlyTheFirstMessage)
{
    describe(12, "0xc6", R"({"type": "eeprom", "offset_bytes": 2, "short_transfer": true})");
    memory(12, "0xc6", pattern(256));
    const int fd = bmc::i2cdev::open("/dev/i2c-12", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t offset[2] = {0x00, 0x10};
    // Filled with a value that the pattern does not hold at 0x10 to 0x13, so a read that did
    // happen would show.
    std::array<uint8_t, 4> r{0xEE, 0xEE, 0xEE, 0xEE};
    int error = 0;
    // The write sets the pointer; the read after it never happens.
    EXPECT_EQ(rdwr(fd, {{0x63, I2C_M_STOP, 2, offset}, {0x63, I2C_M_STOP | I2C_M_RD, 4, r.data()}},
                   error),
              1);
    EXPECT_EQ(r, (std::array<uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE})) << "the buffer is untouched";
    EXPECT_EQ(transfers(12, "0xc6"), 1u);
    // A call of one message is whole.
    EXPECT_EQ(rdwr(fd, {{0x63, I2C_M_RD, 4, r.data()}}, error), 1);
    // Data from 0x10 shows that the short call's write had set the pointer and that its dropped
    // read had not moved it on to 0x14.
    EXPECT_EQ(std::string(r.begin(), r.end()), pattern(256).substr(0x10, 4));

    describe(12, "0xc6", R"({"type": "eeprom", "short_transfer": 1})");
    testing::internal::CaptureStderr();
    EXPECT_EQ(rdwr(fd, {{0x63, I2C_M_RD, 1, r.data()}}, error), -1);
    EXPECT_EQ(error, EIO);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("\"short_transfer\" must be true or false"),
        std::string::npos);
    bmc::i2cdev::close(fd);
}

TEST_F(I2cDevBoard, NodesExistWhereTheBusDoesAndNeedWriteAccess)
{
    describe(12, "0xc6", R"({"type": "eeprom"})");
    // Only bus 12 has a directory. The path with 012 must not be taken for it, though the two are
    // equal as numbers.
    for (const char* path : {"/dev/i2c-13", "/dev/i2c-012", "/dev/i2c-256", "/dev/i2c-x",
                             "/dev/i2c-", "/dev/spi-12"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(bmc::i2cdev::open(path, O_RDWR), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    // As the kernel's node is root's, the simulated bus's directory is:
    // another user may not open it for writing.
    std::filesystem::permissions(
        board.root(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec);
    EXPECT_EQ(bmc::platformtest::inChild([] {
                  // The group goes first: once the user id is no longer root's, setgid would be
                  // refused. 2 marks a failure to change ids, 1 a wrong answer from open.
                  if (::setgid(65534) < 0 || ::setuid(65534) < 0) {
                      return 2;
                  }
                  const int rw = bmc::i2cdev::open("/dev/i2c-12", O_RDWR);
                  const int denied = errno;
                  // The read-only open has to succeed, which shows that the refusal came from the
                  // missing write access and not from an unreachable path.
                  const int ro = bmc::i2cdev::open("/dev/i2c-12", O_RDONLY);
                  return rw == -1 && denied == EACCES && ro >= 0 ? 0 : 1;
              }),
              0);
}

// Bus 3 is described as well, with a device at 0x50, so both sides could serve the node and the
// character device must win.
TEST_F(I2cDevBoard, AKernelNodeTakesTheCallsWhenTheBoardHasOne)
{
    // /dev/null is a character device that refuses I2C_RDWR.
    describe(3, "0xa0", R"({"type": "eeprom"})");
    std::filesystem::create_directories(board.at("/dev"));
    // open() uses stat, which follows the link, so the node counts as a character device.
    std::filesystem::create_symlink("/dev/null", board.at("/dev/i2c-3"));
    const int fd = bmc::i2cdev::open("/dev/i2c-3", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(bmc::i2cdev::simulated(fd));
    uint8_t b = 0;
    int error = 0;
    EXPECT_EQ(rdwr(fd, {{0x50, I2C_M_RD, 1, &b}}, error), -1);
    EXPECT_EQ(error, ENOTTY);
    EXPECT_EQ(bmc::i2cdev::close(fd), 0);
}

TEST_F(I2cDevBoard, ACallWaitsForTheBusLock)
{
    describe(12, "0xc6", R"({"type": "eeprom"})");
    const int fd = bmc::i2cdev::open("/dev/i2c-12", O_RDWR);
    ASSERT_GE(fd, 0);
    std::filesystem::create_directories(board.at("/run/quori2c"));
    const int lock = ::open(board.at("/run/quori2c/bus12.lock").c_str(), O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    // flock belongs to the open file, not to the process, so the lock held here blocks the
    // transfer even though both run in one process.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    std::atomic<bool> done{false};
    std::thread t([&] {
        uint8_t b = 0;
        int error = 0;
        rdwr(fd, {{0x63, I2C_M_RD, 1, &b}}, error);
        done = true;
    });
    // A transfer that went on regardless would be done by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    ::flock(lock, LOCK_UN);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(transfers(12, "0xc6"), 1u);
    ::close(lock);
    bmc::i2cdev::close(fd);
}

} // namespace
