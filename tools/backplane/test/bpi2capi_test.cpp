/*
 * Drives bpI2CApi against simulated devices described by JSON files under a temporary board, and
 * checks the bytes that reach them, the transfer counts and the exact log lines. The fixture
 * writes the bus layout and the parameter file, creates the log at DEBUG and installs a sleep that
 * records each pause. A test changes a device by rewriting its JSON, even while a handle is open,
 * and reads the outcome from the .mem and .state files beside it. Recorded pauses and the usage
 * count of a bus live outside the handles, so tests clear the former before counting again and
 * check that the latter returns to 0.
 */
#include "bmci2c/i2cdev.hpp"
#include "bpi2capi.hpp"
#include "bplog.hpp"
#include "bpparms.hpp"
#include "platformtest/board.hpp"
#include "support.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using bmc::bptest::Env;
using bmc::bptest::texts;
using bmc::platformtest::TempBoard;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The backplane of planar 0: pout 1 on bus 12, pout 3 on a bus without a
// node, pout 4 on bus 255 (none); a SEP at 7-bit 0x63 of bus 12 with 2-byte
// offsets, and behind the mux at 0x70 channel 2 a drive at 0x6A.
class Backplane : public ::testing::Test
{
protected:
    // The members are initialised before this body runs, so LOG_LEVEL is already DEBUG when the
    // log is created and picks its level from it.
    Backplane()
    {
        QuorBpLogCreate(nullptr, 0);
        // The list belongs to no fixture, so pauses from an earlier test would otherwise turn up
        // in this test's comparisons.
        bmc::bptest::sleeps().clear();
        bpSetSleep(bmc::bptest::notedSleep);
    }
    // Takes the recording sleep out again, so that it does not outlive the fixture.
    ~Backplane() override { bpSetSleep(nullptr); }

    // Returns a value just so that it can initialise laidOut_; that places the call between the
    // construction of board and that of parms.
    bool layOut()
    {
        board.write(bpParmsFile, R"([{"planarId": 0, "bpi2cCfg": [
            {"pout": 1, "bus": 12, "speed": 100},
            {"pout": 3, "bus": 13, "speed": 100},
            {"pout": 4, "bus": 255, "speed": 100}]}])");
        sep(R"({"type": "eeprom", "offset_bytes": 2, "size": 65536, "writable": true})");
        device("0xe0", R"({"type": "mux", "channels": 4})");
        // Register 0x08 yields the two bytes 0x2A 0x17. The drive is reachable while channel 2 of
        // the mux is selected, which is mask 1 << 2 = 0x04.
        device("0xd4", R"({"type": "registers", "registers": {"0x08": "2a17", "0x00": "01"},
                           "behind": {"mux": "0xe0", "channel": 2}})");
        return true;
    }

    // Files are named by the 8-bit form of an address, the 7-bit one shifted left by one: 0x63
    // becomes 0xc6, 0x70 becomes 0xe0 and 0x6A becomes 0xd4. The calls and log messages use the
    // 7-bit form, so both appear in the tests.
    void device(const std::string& address, const std::string& json)
    {
        board.write("/run/bmcsim/i2c/12/" + address + ".json", json);
    }
    void sep(const std::string& json) { device("0xc6", json); }
    // An offset beyond the end of the file makes substr throw, and a range that crosses the end
    // comes back shorter than n.
    std::string memory(std::size_t at, std::size_t n)
    {
        return board.read("/run/bmcsim/i2c/12/0xc6.mem").substr(at, n);
    }
    // The transfers a device answered (its state file's second word).
    uint32_t transfers(const std::string& address)
    {
        const std::string s = board.read("/run/bmcsim/i2c/12/" + address + ".state");
        // Takes the low two bytes of a little-endian word, so 03 00 at positions 4 and 5 is 3. The
        // casts keep a byte of 0x80 or more from being sign-extended into the result. A state file
        // shorter than two words counts as no transfers.
        return s.size() < 8 ? 0 : static_cast<uint8_t>(s[4]) | static_cast<uint8_t>(s[5]) << 8;
    }
    // The first state byte is the mask of selected channels, 0x04 for channel 2. An empty state
    // file counts as nothing selected.
    uint8_t muxChannels()
    {
        const std::string s = board.read("/run/bmcsim/i2c/12/0xe0.state");
        return s.empty() ? 0 : static_cast<uint8_t>(s[0]);
    }

    // Declaration order matters from here to parms: board must exist before layOut writes to it,
    // and the parameter file must be written before parms is constructed.
    TempBoard board;
    Env level_{"LOG_LEVEL", "DEBUG"};
    bool laidOut_ = layOut();
    BpParms parms{0};
};

// Builds a string that may hold zero bytes and bytes above 0x7F, which a string literal would make
// awkward, for comparison with memory().
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

TEST_F(Backplane, TheSepFrameIsTheOffsetThenTheData)
{
    bpI2CApi api(parms, 0, 1);
    EXPECT_TRUE(api.isOpen());
    const uint8_t data[] = {0xAA, 0xBB};
    ASSERT_EQ(api.sepWriteRead(0x1234, 2, data, 0, nullptr), 0);
    EXPECT_EQ(memory(0x1234, 2), bytes({0xAA, 0xBB}));
    // The read comes back from the offset written.
    uint8_t back[3] = {};
    // Starts one byte before the data, at an address not yet written, which reads as 0xFF. A read
    // that ignored or shifted the offset would not give FF AA BB.
    ASSERT_EQ(api.sepWriteRead(0x1233, 0, nullptr, 3, back), 0);
    EXPECT_EQ(std::string(back, back + 3), bytes({0xFF, 0xAA, 0xBB}));

    // With one offset byte only its low byte goes first.
    sep(R"({"type": "eeprom", "offset_bytes": 1, "size": 256, "writable": true})");
    // The handle was made before this change, so the next write also shows that the offset size is
    // looked up at the time of the call. 0x1234 is then sent as 0x34 alone.
    parms.i2c_get_info(0, 1)->offsetSize = 1;
    ASSERT_EQ(api.sepWriteRead(0x1234, 2, data, 0, nullptr), 0);
    EXPECT_EQ(memory(0x34, 2), bytes({0xAA, 0xBB}));
}

TEST_F(Backplane, AWriteMessageHoldsAtMost255Bytes)
{
    bpI2CApi api(parms, 0, 1);
    // One byte longer than the largest accepted write, so that the refused call below still passes
    // a buffer of the length it claims.
    std::vector<uint8_t> data(254, 0x5C);
    // 2 offset bytes and 253 data bytes make exactly 255. The byte after them must still be 0xFF,
    // so nothing extra was written.
    ASSERT_EQ(api.sepWriteRead(0x0100, 253, data.data(), 0, nullptr), 0);
    EXPECT_EQ(memory(0x0100, 254), std::string(253, '\x5C') + '\xFF');
    const uint32_t before = transfers("0xc6");

    CaptureStderr();
    // 2 + 254 = 256 bytes, one too many. The limit in the message, 253, is the room left for data
    // after a 2-byte offset.
    EXPECT_EQ(api.sepWriteRead(0x0100, 254, data.data(), 0, nullptr), -1);
    EXPECT_EQ(texts(GetCapturedStderr(), "ERROR"),
              (std::vector<std::string>{"tx length error, no more than  253"}));
    uint8_t r = 0;
    EXPECT_EQ(api.sepWriteRead(0, 1, nullptr, 0, nullptr), -1) << "data length without data";
    EXPECT_EQ(api.sepWriteRead(0, 0, nullptr, 1, nullptr), -1) << "read length without buffer";
    // The pointer is valid here, which leaves the negative length as the sole reason to refuse.
    EXPECT_EQ(api.sepWriteRead(0, -1, &r, 0, nullptr), -1);
    EXPECT_EQ(transfers("0xc6"), before) << "refused before the bus";

    // A read of nothing still reaches the SEP.
    EXPECT_EQ(api.sepWriteRead(0, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(transfers("0xc6"), before + 1);
}

TEST_F(Backplane, ASilentSepIsTriedThreeTimes)
{
    bpI2CApi api(parms, 0, 1);
    // The device goes silent after the handle is made, so opening the bus succeeds and it is the
    // transfers that fail.
    sep(R"({"type": "eeprom", "offset_bytes": 2, "present": false})");
    uint8_t r[4];
    CaptureStderr();
    EXPECT_EQ(api.sepWriteRead(0, 0, nullptr, 4, r), -1);
    const std::string err = GetCapturedStderr();
    std::vector<std::string> retries;
    for (const auto& t : texts(err, "ERROR")) {
        if (t.rfind("I2C WrRd failed", 0) == 0) {
            retries.push_back(t);
        }
    }
    // Retries are numbered from 0 and the line is written after each failed try, the last one
    // included. That is why three tries give three pauses and not two.
    EXPECT_EQ(retries, (std::vector<std::string>{"I2C WrRd failed -1, sleep 100 ms, retry 0",
                                                 "I2C WrRd failed -1, sleep 100 ms, retry 1",
                                                 "I2C WrRd failed -1, sleep 100 ms, retry 2"}));
    // Three tries with three lines each. The raw newline count also shows that nothing else was
    // written, although the level is DEBUG.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 9) << "ioctl, xfer and retry lines" << err;
    EXPECT_NE(err.find("i2c bus 12 device_addr 0x63 xfer failed (-1)"), std::string::npos);
    EXPECT_EQ(bmc::bptest::sleeps(), (std::vector<long>{100, 100, 100}));

    // A flaky SEP fails once and answers on the retry.
    sep(R"({"type": "eeprom", "offset_bytes": 2, "flaky": 2})");
    bmc::bptest::sleeps().clear();
    // The two calls together need three transfers, two that succeed and one that fails, so a
    // single pause is recorded for both.
    EXPECT_EQ(api.sepWriteRead(0, 0, nullptr, 4, r), 0);
    EXPECT_EQ(api.sepWriteRead(0, 0, nullptr, 4, r), 0);
    EXPECT_EQ(bmc::bptest::sleeps(), (std::vector<long>{100}));
}

TEST_F(Backplane, AShortTransferIsAFailedTransfer)
{
    // The adapter reports 1 of the 2 messages: the offset was written, the
    // registers were never read into the buffer.
    bpI2CApi api(parms, 0, 1);
    sep(R"({"type": "eeprom", "offset_bytes": 2, "size": 65536, "short_transfer": true})");
    uint8_t r[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    CaptureStderr();
    EXPECT_EQ(api.sepWriteRead(0, 0, nullptr, sizeof r, r), -1);
    std::vector<std::string> expected;
    // Each try logs from the inside out: the ioctl result, the failed transfer, then the retry
    // decision.
    for (int n = 0; n < 3; ++n) {
        expected.push_back("ioctl error: 1 of 2 messages transferred");
        expected.push_back("i2c bus 12 device_addr 0x63 xfer failed (-1)");
        expected.push_back("I2C WrRd failed -1, sleep 100 ms, retry " + std::to_string(n));
    }
    EXPECT_EQ(texts(GetCapturedStderr(), "ERROR"), expected);
    EXPECT_EQ(transfers("0xc6"), 3u) << "each try's write reached the SEP";
    EXPECT_EQ(bmc::bptest::sleeps(), (std::vector<long>{100, 100, 100}));

    // The mux's one message is a whole transfer; the drive's short one fails
    // the attempt, and the mux is set back after it.
    device("0xd4", R"({"type": "registers", "registers": {"0x08": "2a17"}, "short_transfer": true,
                       "behind": {"mux": "0xe0", "channel": 2}})");
    // The mux is given as its 7-bit address followed by the channel mask.
    const uint8_t mux[2] = {0x70, 0x04};
    CaptureStderr();
    EXPECT_EQ(api.nvmeWriteRead(mux, 0x08, 0, nullptr, 2, r), -1);
    const auto errors = texts(GetCapturedStderr(), "ERROR");
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "unable to read drive, bus 0xc, 0x70:0x04:0x6a, sleep 100 ms, retry 2"),
              1);
    // find returning 0 means the line starts with "mux", as the set and unset errors do. None may
    // appear, because both mux messages went through.
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& e) { return e.find("mux") == 0; }),
              0);
    EXPECT_EQ(muxChannels(), 0);
}

TEST_F(Backplane, TheBusMayOpenAsDescriptorZero)
{
    // Started with standard input closed, the bus gets descriptor 0.
    const auto r = bmc::bptest::inChild([this] {
        ::close(0);
        uint8_t b[2] = {};
        {
            // POSIX open takes the lowest free descriptor, here 0. The check with simulated(0)
            // makes sure the bus really landed there, and the inner scope destroys the handle
            // before the descriptor is examined. Code that took 0 to mean "not open" would fail
            // one of these steps.
            bpI2CApi api(parms, 0, 1);
            if (!bmc::i2cdev::simulated(0)) {
                return 2;
            }
            if (api.sepWriteRead(0, 0, nullptr, sizeof b, b) != 0) {
                return 3;
            }
        }
        // Closed with the last handle.
        return ::fcntl(0, F_GETFD) < 0 && errno == EBADF ? 0 : 4;
    });
    EXPECT_EQ(r.status, 0) << r.stderrText;
    EXPECT_EQ(texts(r.stderrText, "ERROR"), std::vector<std::string>{});
    EXPECT_EQ(texts(r.stderrText, "CRITICAL"), std::vector<std::string>{});
}

TEST_F(Backplane, TheDriveIsReachedThroughItsMuxChannel)
{
    bpI2CApi api(parms, 0, 1);
    const uint8_t mux[2] = {0x70, 0x04};
    uint8_t r[2] = {};
    ASSERT_EQ(api.nvmeWriteRead(mux, 0x08, 0, nullptr, 2, r), 0);
    EXPECT_EQ(r[0], 0x2A);
    EXPECT_EQ(r[1], 0x17);
    EXPECT_EQ(muxChannels(), 0) << "unset after the transfer";
    EXPECT_TRUE(bmc::bptest::sleeps().empty());

    // Each case breaks one of the three steps of an attempt: select the channel, read the drive,
    // unselect the channel. A silent drive still gets its mux unset. A failed unset fails the
    // attempt although the drive was read, so the drive counts 3 transfers and mask 0x04 stays. A
    // failed set keeps the drive from being addressed at all.
    struct
    {
        const char* what;
        const char* drive;
        const char* mux;
        std::vector<std::string> errors; // of each attempt, after the ioctl and xfer lines
        uint32_t driveTransfers;
        uint8_t channelsLeft;
    } cases[] = {
        {"a silent drive",
         R"({"type": "registers", "registers": {}, "present": false})",
         R"({"type": "mux", "channels": 4})",
         {"unable to read drive, bus 0xc, 0x70:0x04:0x6a, sleep 100 ms, retry 0",
          "unable to read drive, bus 0xc, 0x70:0x04:0x6a, sleep 100 ms, retry 1",
          "unable to read drive, bus 0xc, 0x70:0x04:0x6a, sleep 100 ms, retry 2"},
         0,
         0},
        {"a mux that cannot be unset",
         nullptr,
         R"({"type": "mux", "channels": 4, "flaky": 2})",
         {"mux unset ioctl error", "unable to unset mux, bus 0xc,  0x70:0x4, sleep 100 ms, retry 0",
          "mux unset ioctl error", "unable to unset mux, bus 0xc,  0x70:0x4, sleep 100 ms, retry 1",
          "mux unset ioctl error",
          "unable to unset mux, bus 0xc,  0x70:0x4, sleep 100 ms, retry 2"},
         3,
         0x04},
        {"a mux that cannot be set",
         nullptr,
         R"({"type": "mux", "present": false})",
         {"mux set ioctl error", "unable to set mux, bus 0xc, 0x70:0x04, sleep 100 ms, retry 0",
          "mux set ioctl error", "unable to set mux, bus 0xc, 0x70:0x04, sleep 100 ms, retry 1",
          "mux set ioctl error", "unable to set mux, bus 0xc, 0x70:0x04, sleep 100 ms, retry 2"},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Eight zero bytes reset both state words, so neither a selected channel nor a transfer
        // count carries over from the read above or the previous case.
        board.write("/run/bmcsim/i2c/12/0xe0.state", std::string(8, '\0'));
        device("0xe0", c.mux);
        // A null drive stands for the working one, which leaves the mux as the only fault in that
        // case.
        device("0xd4", c.drive != nullptr ? c.drive
                                          : R"({"type": "registers", "registers": {"0x08": "2a17"},
                                               "behind": {"mux": "0xe0", "channel": 2}})");
        board.write("/run/bmcsim/i2c/12/0xd4.state", std::string(8, '\0'));
        bmc::bptest::sleeps().clear();
        CaptureStderr();
        EXPECT_EQ(api.nvmeWriteRead(mux, 0x08, 0, nullptr, 2, r), -1);
        std::vector<std::string> errors;
        for (const auto& t : texts(GetCapturedStderr(), "ERROR")) {
            // Drops the lines of the lower layers. The test for "ioctl error" looks at the start
            // of the line, so "mux set ioctl error" is kept.
            if (t.rfind("ioctl error", 0) != 0 && t.find("xfer failed") == std::string::npos) {
                errors.push_back(t);
            }
        }
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(muxChannels(), c.channelsLeft)
            << "unset after each transfer, as far as it can be";
        EXPECT_EQ(transfers("0xd4"), c.driveTransfers);
        EXPECT_EQ(bmc::bptest::sleeps(), (std::vector<long>{100, 100, 100}));
    }

    CaptureStderr();
    const std::vector<uint8_t> big(256);
    // The buffer holds 256 bytes, so the length of 255 is what gets refused, not the pointer. A
    // null mux is reported as a tx error too.
    EXPECT_EQ(api.nvmeWriteRead(mux, 0, 255, big.data(), 0, nullptr), -1);
    EXPECT_EQ(api.nvmeWriteRead(mux, 0, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(api.nvmeWriteRead(nullptr, 0, 0, nullptr, 0, nullptr), -1);
    // r has room for two bytes, so a read of 256 has to be refused before anything is stored.
    EXPECT_EQ(api.nvmeWriteRead(mux, 0, 0, nullptr, 256, r), -1);
    EXPECT_EQ(api.nvmeWriteRead(mux, 0, 0, nullptr, 1, nullptr), -1);
    EXPECT_EQ(texts(GetCapturedStderr(), "ERROR"),
              (std::vector<std::string>{"invalid i2c tx parms", "invalid i2c tx parms",
                                        "invalid i2c tx parms", "invalid i2c rx parms",
                                        "invalid i2c rx parms"}));
}

TEST_F(Backplane, HandlesShareTheBusAndEachGivesItUpOnce)
{
    auto first = std::make_unique<bpI2CApi>(parms, 0, 1);
    EXPECT_EQ(bpI2CApi::usage(12), 1);
    auto second = std::make_unique<bpI2CApi>(parms, 0, 1);
    EXPECT_EQ(bpI2CApi::usage(12), 2);

    // Closed by hand, then destroyed: one use given up, not two.
    first->i2cClose(12);
    EXPECT_FALSE(first->isOpen());
    EXPECT_EQ(bpI2CApi::usage(12), 1);
    CaptureStderr();
    uint8_t r = 0;
    // A closed handle refuses transfers by its own state, even though bus 12 is still open in the
    // process.
    EXPECT_EQ(first->i2cWrRd(0x63, 0, nullptr, 1, &r), -1);
    EXPECT_EQ(texts(GetCapturedStderr(), "ERROR"),
              (std::vector<std::string>{"i2cbus 12, not init"}));
    first.reset();
    EXPECT_EQ(bpI2CApi::usage(12), 1);
    uint8_t b[2] = {};
    EXPECT_EQ(second->sepWriteRead(0, 0, nullptr, 2, b), 0) << "the bus stays open for the other";

    CaptureStderr();
    second.reset();
    const auto debug = texts(GetCapturedStderr(), "DEBUG");
    // The usage line shows the count before this handle's use is taken off; at 1 it is the last,
    // so the bus is closed and usage() reads 0 afterwards.
    EXPECT_EQ(debug, (std::vector<std::string>{"bus 12 usage count 1", "bus 12 closed",
                                               "class closed for bus 12"}));
    EXPECT_EQ(bpI2CApi::usage(12), 0);

    // Built and destroyed on several threads at once.
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    // 8 threads make 160 handles in total, so first opens and last closes of the bus can fall
    // between one another. A descriptor closed under another thread's handle would show up as a
    // failed read, a lost count as a usage other than 0 at the end.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, &failed] {
            for (int i = 0; i < 20; ++i) {
                bpI2CApi api(parms, 0, 1);
                uint8_t buf[8];
                if (api.sepWriteRead(i, 0, nullptr, sizeof buf, buf) != 0) {
                    ++failed;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(bpI2CApi::usage(12), 0);
}

// One construction that must throw, with the exact ERROR and CRITICAL lines it leaves behind.
struct Construction
{
    const char* what;
    int pout;
    std::vector<std::string> errors;
    std::vector<std::string> critical;
};

TEST_F(Backplane, AHandleThatCannotBeMadeThrows)
{
    const Construction cases[] = {
        {"no record",
         9,
         {"no i2c config found for specified platformID 0 pout 9"},
         {"error detected in i2c_get_info from JSON config file"}},
        {"no node",
         3,
         {"Error: Could not open /dev/i2c-13, error: No such file or directory"},
         {"i2c class creation failed"}},
        {"bus 255", 4, {}, {"i2c class creation failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStderr();
        // The constructor reports failure by throwing an int. No destructor runs for an object
        // whose constructor threw, so a use counted before the throw would never be given up; the
        // usage check for bus 13 covers that.
        EXPECT_THROW(bpI2CApi(parms, 0, c.pout), int);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(texts(err, "ERROR"), c.errors);
        EXPECT_EQ(texts(err, "CRITICAL"), c.critical);
    }
    EXPECT_EQ(bpI2CApi::usage(13), 0);

    // Another user may not open the bus: the kernel's node is root's.
    std::filesystem::permissions(
        board.root(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec);
    // The board root was opened to other users above, so that the refusal comes from the device
    // node and not from the directory. The identity is changed in a child because it cannot be
    // taken back, and the group goes first since a process that has given up root may no longer
    // change it. Status 2 means that the change failed, 1 that the bus opened after all.
    const auto r = bmc::bptest::inChild([this] {
        if (::setgid(65534) < 0 || ::setuid(65534) < 0) {
            return 2;
        }
        try {
            bpI2CApi api(parms, 0, 1);
        } catch (int) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        texts(r.stderrText, "ERROR"),
        (std::vector<std::string>{"Error: Could not open /dev/i2c-12, error: Permission denied",
                                  "access error, Run as root?"}));
}

} // namespace
