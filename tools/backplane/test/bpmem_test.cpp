/*
 * Checks the helpers for guarded memory, files, bounded strings and time. Guarded blocks are
 * examined through the raw bytes around them, and the running total is compared before and after a
 * call to find memory not given back. File cases write their input to a temporary board and
 * compare return value, bytes and log lines. The time cases swap in their own clock or sleep and
 * hand back a null pointer at the end, so that later tests do not run on the substitute. Whatever
 * is expected to abort runs in a child process.
 */
#include "bplog.hpp"
#include "bpmem.hpp"
#include "platformtest/board.hpp"
#include "support.hpp"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bmc::bptest::Env;
using bmc::bptest::texts;
using bmc::platformtest::TempBoard;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(BpMem, GuardedBlocksAreZeroedFramedAndCounted)
{
    const std::string longName(100, 'n');
    // Size 0 still gives a block, with the end guard right at its start. Size 13 puts that guard
    // at an unaligned address, which is why it is read with memcpy below.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{4096}}) {
        SCOPED_TRACE(size);
        const int before = QuorBpMemTotal();
        auto* p = static_cast<uint8_t*>(QuorBpMemMalloc(size, longName.c_str(), 321));
        ASSERT_NE(p, nullptr);
        // Each block costs 80 bytes beyond the size asked for: the header in front and the guard
        // word behind.
        EXPECT_EQ(QuorBpMemTotal(), before + static_cast<int>(size) + 80);
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_EQ(p[i], 0);
        }
        BpMemHeaderT header;
        // The header ends directly before the pointer given to the caller.
        std::memcpy(&header, p - sizeof header, sizeof header);
        EXPECT_EQ(header.guard, 0x12345678u);
        EXPECT_EQ(header.size, size);
        // The 100-character name is cut to 63, with a terminator after it.
        EXPECT_EQ(std::string(header.name), longName.substr(0, 63));
        EXPECT_EQ(header.line, 321);
        uint32_t trailer = 0;
        std::memcpy(&trailer, p + size, sizeof trailer);
        EXPECT_EQ(trailer, 0x12345678u) << "right after the caller's last byte";
        // Overwrites the caller's bytes to their full extent. If this reached a guard, the free
        // below would stop the process.
        std::memset(p, 0xEE, size);
        QuorBpMemFree(p, "test", 1);
        EXPECT_EQ(QuorBpMemTotal(), before);
    }
    // Freeing a null pointer is accepted and does not stop the process.
    QuorBpMemFree(nullptr, "test", 2);
}

// One kind of damage to a block, the log level it happens under and the ERROR lines it must
// produce.
struct Damage
{
    const char* what;
    const char* level; // LOG_LEVEL of the child
    bool start;        // the header's guard, else the trailer's
    std::vector<std::string> errors;
};

TEST(BpMem, ADamagedGuardStopsTheProcess)
{
    // The total of 90 is the 10 bytes asked for plus 80 of framing. At critical level the two
    // lines are suppressed, but the process has to stop just the same.
    const Damage cases[] = {
        {"one byte past the end",
         "ERROR",
         false,
         {"MEM GUARD FAIL: END, TOTAL      90, freer:7", "Assert: 0"}},
        {"one byte before the start",
         "DEBUG",
         true,
         {"MEM GUARD FAIL: START, TOTAL      90, freer:7", "Assert: 0"}},
        {"lines not shown at CRITICAL", nullptr, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = bmc::bptest::inChild([&c] {
            ::setenv("BMC_TIME_SCALE", "0.001", 1);
            if (c.level != nullptr) {
                ::setenv("LOG_LEVEL", c.level, 1);
            } else {
                ::unsetenv("LOG_LEVEL");
            }
            // Comes after the environment is set, since the level is taken from LOG_LEVEL at this
            // point.
            QuorBpLogCreate("bptest", 0);
            auto* p = static_cast<uint8_t*>(QuorBpMemMalloc(10, "maker", 3));
            if (c.start) {
                *(p - sizeof(BpMemHeaderT)) ^= 0x01; // the header's guard word
            } else {
                // Index 10 is the first byte past the block and so the first of the end guard.
                // None of the bytes of 0x12345678 is 0, so the store changes the guard in either
                // byte order.
                p[10] = 0;
            }
            // The damage is found here, when the block is freed, so the message names the freer
            // and not the maker.
            QuorBpMemFree(p, "freer", 7);
            return 0;
        });
        EXPECT_EQ(r.status, -SIGABRT);
        std::vector<std::string> errors;
        for (const auto& t : texts(r.stderrText, "ERROR")) {
            // Leaves out the lines that the creation of the log wrote about its level.
            if (t.rfind("BpLogLevel", 0) != 0) {
                errors.push_back(t);
            }
        }
        EXPECT_EQ(errors, c.errors) << r.stderrText;
        // This text comes from the assertion itself and not from the log, so it is expected in the
        // case without log lines too.
        EXPECT_NE(r.stderrText.find("Assertion `0' failed."), std::string::npos);
    }
}

TEST(BpMem, FilesExistWhenTheyCanBeExaminedUnderTheBoard)
{
    TempBoard board;
    board.write("/etc/present", "");
    EXPECT_EQ(QuorBpMemIsFileExist("/etc/present"), 1);
    // A directory counts as existing, not just a regular file.
    EXPECT_EQ(QuorBpMemIsFileExist("/etc"), 1);
    EXPECT_EQ(QuorBpMemIsFileExist("/etc/absent"), 0);
    const auto r = bmc::bptest::inChild([] {
        ::setenv("BMC_TIME_SCALE", "0.001", 1);
        // A null path is a caller's error that aborts, unlike a path that does not exist, which
        // gives 0.
        QuorBpMemIsFileExist(nullptr);
        return 0;
    });
    EXPECT_EQ(r.status, -SIGABRT);
}

// One file content and what reading it must give. The result is the number of bytes stored, or -1
// when something in the file is not a hexadecimal number.
struct HexCase
{
    const char* what;
    std::string content;
    int max;
    int result;
    std::vector<uint8_t> bytes;
    std::vector<std::string> debug;  // the log lines after "<path> has been opened."
    std::vector<std::string> errors; // ERROR texts
};

TEST(BpMem, HexFilesLoadTheirNumbers)
{
    // 60 numbers of three characters each make 180 characters before the last one. 7f therefore
    // lies well past 127, and finding it as byte 61 shows that the rest of a long line is neither
    // lost nor split inside a number.
    const std::string longLine = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) {
            s += "00 ";
        }
        return s + "7f\n";
    }();
    const std::string loaded = "/tmp/hex has been loaded. ";
    // Numbers may have a 0x or 0X prefix, and of a larger value the low byte is kept: 1ff gives
    // ff. A colon or a point starts a comment up to the end of the line, so "12.34 56" gives 12
    // alone. Input beyond the room given is cut and reported at DEBUG, while one bad number fails
    // the whole file. The zero byte case passes its length, because the literal would otherwise
    // end at that byte, which the message shows as a question mark.
    const HexCase cases[] = {
        {"comment after a colon",
         "01 02: two bytes\n03\n",
         8,
         3,
         {1, 2, 3},
         {loaded + "3 bytes."},
         {}},
        {"truncated",
         "1 2 3 4 5",
         4,
         4,
         {1, 2, 3, 4},
         {"DEBUG _parseHex: warning: input truncated to 4 bytes.", loaded + "4 bytes."},
         {}},
        {"the low byte",
         "1ff 0x0A 0Xb\tC\r\nd",
         8,
         5,
         {0xff, 0x0a, 0x0b, 0x0c, 0x0d},
         {loaded + "5 bytes."},
         {}},
        {"a point starts a comment",
         "12.34 56\n78\n",
         8,
         2,
         {0x12, 0x78},
         {loaded + "2 bytes."},
         {}},
        {"a line longer than 127 characters",
         longLine,
         80,
         61,
         [] {
             std::vector<uint8_t> v(60, 0);
             v.push_back(0x7f);
             return v;
         }(),
         {loaded + "61 bytes."},
         {}},
        {"no numbers", "  \n: only a comment\n", 8, 0, {}, {"/tmp/hex, has zero bytes."}, {}},
        {"empty", "", 8, 0, {}, {"/tmp/hex, has zero bytes."}, {}},
        {"not hexadecimal", "01 zz 03", 8, -1, {}, {}, {"/tmp/hex: not a hexadecimal number: zz"}},
        {"a sign", "-1", 8, -1, {}, {}, {"/tmp/hex: not a hexadecimal number: -1"}},
        {"a prefix alone", "0x", 8, -1, {}, {}, {"/tmp/hex: not a hexadecimal number: 0x"}},
        {"a zero byte",
         std::string("01\0 02", 6),
         8,
         -1,
         {},
         {},
         {"/tmp/hex: not a hexadecimal number: 01?"}},
    };
    TempBoard board;
    Env level("LOG_LEVEL", "DEBUG");
    QuorBpLogCreate(nullptr, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.write("/tmp/hex", c.content);
        // Larger than the greatest max, 80, and filled with a pattern, so that the byte just past
        // the room given can be checked in each case.
        std::vector<uint8_t> dst(100, 0xA5);
        const int before = QuorBpMemTotal();
        CaptureStderr();
        const int n = QuorBpMemFileRead(dst.data(), "/tmp/hex", c.max);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(n, c.result);
        // The total must be back where it was after a refused file as well as after a loaded one.
        EXPECT_EQ(QuorBpMemTotal(), before);
        if (n > 0) {
            EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + n), c.bytes);
        }
        EXPECT_EQ(dst[static_cast<std::size_t>(c.max)], 0xA5) << "nothing past the room given";
        // The lines without their stamps and line numbers.
        std::vector<std::string> lines;
        // Reduces a prefix to level and function name, so that stamps and source line numbers do
        // not matter.
        for (const auto& line : bmc::bptest::lines(std::regex_replace(
                 err, std::regex("[0-9:.]+ (DEBUG|ERROR) ([A-Za-z_]+)\\.[0-9]+: "), "$1 $2: "))) {
            // Messages that start on a line of their own leave a bare prefix behind; it is dropped
            // here, as are ERROR lines, which are compared separately.
            if (!line.empty() && line.find("DEBUG QuorBpMemFileRead: ") != 0 &&
                line.find("ERROR ") != 0) {
                lines.push_back(line);
            }
        }
        // Stops the test if nothing was written, since front() of an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "/tmp/hex has been opened.");
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.debug);
        EXPECT_EQ(texts(err, "ERROR"), c.errors);
    }
}

TEST(BpMem, HexFilesThatCannotBeReadAreRefused)
{
    TempBoard board;
    board.write("/tmp/dir/x", "");
    // One byte above the limit of 1048576, against a file of exactly that size below. The latter
    // is read, holds nothing but spaces and so gives 0 without an error.
    board.write("/tmp/big", std::string((1 << 20) + 1, ' '));
    board.write("/tmp/full", std::string(1 << 20, ' '));
    Env level("LOG_LEVEL", "ERROR");
    QuorBpLogCreate("bptest", 0); // console lines
    uint8_t dst[4];
    // No path at all gives 0 with a message, whereas a path that cannot be read gives -1.
    struct
    {
        const char* path;
        int result;
        const char* error;
    } cases[] = {
        {"", 0, "missing file path."},
        {"/tmp/absent", -1, "No such file or directory,/tmp/absent"},
        {"/tmp/dir", -1, "/tmp/dir is not a regular file of at most 1048576 bytes."},
        {"/tmp/big", -1, "/tmp/big is not a regular file of at most 1048576 bytes."},
        {"/tmp/full", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CaptureStderr();
        EXPECT_EQ(QuorBpMemFileRead(dst, c.path, 4), c.result);
        const auto errors = texts(GetCapturedStderr(), "ERROR");
        EXPECT_EQ(errors, c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    }
    EXPECT_EQ(QuorBpMemFileRead(dst, nullptr, 4), 0);

    // A FIFO is refused at once, not waited on for a writer: the child's
    // alarm ends a read that would block.
    ASSERT_EQ(::mkfifo(board.at("/tmp/fifo").c_str(), 0600), 0);
    const auto r = bmc::bptest::inChild([&dst] {
        ::alarm(5);
        // The child turns the expected refusal into status 0, as -1 itself would not survive as an
        // exit status.
        return QuorBpMemFileRead(dst, "/tmp/fifo", 4) == -1 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << "a negative status is the signal that ended it";
    EXPECT_EQ(
        texts(r.stderrText, "ERROR"),
        (std::vector<std::string>{"/tmp/fifo is not a regular file of at most 1048576 bytes."}));
}

// One bounded copy or append. The result is the length the whole string would have had, so a
// result of at least size tells the caller that it was cut.
struct CopyCase
{
    const char* what;
    bool append;
    std::string initial; // the destination's bytes before (no terminator added)
    const char* src;
    std::size_t size;
    std::size_t result;
    std::string after;
};

TEST(BpMem, BoundedCopyAndAppendTerminateAndTellTheWholeLength)
{
    // A size of 4 leaves room for 3 characters and the terminator, so "abcdef" becomes "abc" and 6
    // is returned. Size 0 leaves the destination untouched. When no terminator lies within the
    // size, the append counts the size as the present length, 2 + 3 = 5, and changes nothing.
    const CopyCase cases[] = {
        {"copy that fits", false, "", "abc", 10, 3, "abc"},
        {"copy cut", false, "", "abcdef", 4, 6, "abc"},
        {"copy into nothing", false, "zz", "abcdef", 0, 6, "zz"},
        {"append that fits", true, std::string("ab\0", 3), "cde", 10, 5, "abcde"},
        {"append cut", true, std::string("ab\0", 3), "cde", 4, 5, "abc"},
        {"append to a full buffer", true, "abcd", "xyz", 2, 5, "abcd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both append variants must behave alike; the copy cases simply run twice.
        for (auto append : {bpStrlcat, bpStrlcatChk}) {
            char dst[16];
            // The zeroed buffer ends the strings whose initial bytes have no terminator, so that
            // reading dst back stays inside the array.
            std::memset(dst, 0, sizeof dst);
            std::memcpy(dst, c.initial.data(), c.initial.size());
            const std::size_t n =
                c.append ? append(dst, c.src, c.size) : bpStrlcpy(dst, c.src, c.size);
            EXPECT_EQ(n, c.result);
            EXPECT_EQ(std::string(dst), c.after);
        }
    }
}

// A monotonic clock that stands still until the test moves it.
timespec fakeNow{};

// Has the signature of clock_gettime and reports success with 0, so time passes for the timers
// when a test assigns fakeNow.
int fakeClock(clockid_t, timespec* ts)
{
    *ts = fakeNow;
    return 0;
}

TEST(BpMem, TimersCountWholeMillisecondsOfTheMonotonicClock)
{
    bpSetClock(fakeClock);
    BpTimerT t{};
    EXPECT_EQ(bpTimerIsRunning(&t), 0);
    fakeNow = {1, 900000000};
    bpTimerStart(&t);
    EXPECT_EQ(bpTimerIsRunning(&t), 1);
    // From 1.9 s to 2.1 s the nanoseconds go down while the seconds go up: 1000 ms - 800 ms = 200
    // ms.
    fakeNow = {2, 100000000};
    EXPECT_EQ(bpTimerElapsedMs(&t), 200);
    fakeNow = {2, 100999999};
    EXPECT_EQ(bpTimerElapsedMs(&t), 200) << "rounded down";
    EXPECT_EQ(bpTimerLapMs(&t), 200);
    fakeNow = {2, 350999999};
    // A lap counts from the previous lap, 2.350999999 - 2.100999999 s = 250 ms, and not from the
    // start, which would give 450.
    EXPECT_EQ(bpTimerLapMs(&t), 250);
    fakeNow = {3, 0};
    // 3.0 s - 1.9 s = 1100 ms, so the laps in between did not move the start.
    EXPECT_EQ(bpTimerElapsedMs(&t), 1100);
    bpTimerStop(&t);
    EXPECT_EQ(bpTimerIsRunning(&t), 0);
    fakeNow = {9, 0};
    EXPECT_EQ(bpTimerElapsedMs(&t), 1100) << "the last reading stays";
    bpSetClock(nullptr);
}

// Returns the error number itself, as clock_nanosleep does, and not -1 with errno.
int interruptedSleep(clockid_t, int, const timespec*, timespec*)
{
    return EINTR;
}

TEST(BpMem, ASleepIsOneCallOfSecondsAndNanoseconds)
{
    std::vector<timespec> asked;
    // The hook is a plain function pointer, so its lambda cannot capture; it reaches the local
    // vector through this static pointer. The vector ends with the test, so the hook must not be
    // called after it.
    static std::vector<timespec>* record = nullptr;
    record = &asked;
    bpSetSleep([](clockid_t clock, int flags, const timespec* t, timespec* rest) {
        EXPECT_EQ(clock, CLOCK_MONOTONIC);
        EXPECT_EQ(flags, 0) << "relative";
        EXPECT_EQ(rest, nullptr);
        record->push_back(*t);
        return 0;
    });
    // 1500 ms has to be split into 1 s and 500000000 ns, because a timespec may not hold a whole
    // second or more in its nanoseconds.
    EXPECT_EQ(bpSleepMs(1500), 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].tv_sec, 1);
    EXPECT_EQ(asked[0].tv_nsec, 500000000);
    EXPECT_EQ(bpSleepMs(0), 0);
    // Zero and negative times are returned unchanged without a sleep.
    EXPECT_EQ(bpSleepMs(-5), -5);
    EXPECT_EQ(asked.size(), 1u) << "no sleep for 0 or less";
    bpSetSleep(interruptedSleep);
    // An interrupted sleep is reported to the caller and not resumed.
    EXPECT_EQ(bpSleepMs(10), EINTR);
    bpSetSleep(nullptr);

    Env scale("BMC_TIME_SCALE", "0.05");
    EXPECT_EQ(bpScaledMs(100), 5);
    // 10 * 0.05 is 0.5 ms, which is raised to 1; a time of 0 stays 0.
    EXPECT_EQ(bpScaledMs(10), 1) << "a pause stays a pause";
    EXPECT_EQ(bpScaledMs(0), 0);
}

} // namespace
