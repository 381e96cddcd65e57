// The bounded copy and append against the BSD contract (result, cut, the
// bytes past the end left alone), the size check that stops a write past the
// buffer, and the diagnostic output.

#include "textkit.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// The value the calls read as "buffer size not known": the comparison of size with dstsize is then
// skipped.
constexpr std::size_t unknownSize = static_cast<std::size_t>(-1);

TEST(Strlcpy, CopiesAtMostSizeMinusOneAndTerminates)
{
    struct Case
    {
        const char* src;
        std::size_t size;
        const char* expected;
    };
    // Size 8 is tried on both sides of its limit: seven characters fit with their terminator,
    // eight are the first to be cut. Size 1 leaves room for the terminator alone.
    const Case cases[] = {
        {"abc", 8, "abc"},
        {"abcdefg", 8, "abcdefg"},
        {"abcdefgh", 8, "abcdefg"},
        {"abcdefghijk", 8, "abcdefg"},
        {"", 8, ""},
        {"abc", 1, ""},
    };
    for (const auto& c : cases) {
        char dst[16];
        // A fill other than zero makes stray bytes visible, a second terminator among them.
        std::memset(dst, 'X', sizeof dst);
        // The result is the source's length, not the count copied: "abcdefghijk" gives 11 although
        // seven characters arrive.
        EXPECT_EQ(__builtin__strlcpy_chk(dst, c.src, c.size, sizeof dst, "test", 1),
                  std::strlen(c.src))
            << c.src << " in " << c.size;
        EXPECT_STREQ(dst, c.expected) << c.src << " in " << c.size;
        // Nothing written past the terminator.
        const std::size_t end = std::strlen(c.expected) + 1;
        EXPECT_EQ(std::string(dst + end, sizeof dst - end), std::string(sizeof dst - end, 'X'));
    }

    // Size 0 writes nothing, not even the terminator.
    char untouched[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(__builtin__strlcpy_chk(untouched, "abc", 0, sizeof untouched, "test", 1), 3u);
    EXPECT_EQ(std::string(untouched, 4), "XXXX");
    // A size equal to the buffer, and an unknown buffer size, are accepted.
    char exact[4];
    EXPECT_EQ(__builtin__strlcpy_chk(exact, "abcdef", sizeof exact, sizeof exact, "test", 1), 6u);
    EXPECT_STREQ(exact, "abc");
    // With (size_t)-1 as the buffer size, the caller's size 4 is the only bound left.
    EXPECT_EQ(__builtin__strlcpy_chk(exact, "xy", sizeof exact, unknownSize, "test", 1), 2u);
    EXPECT_STREQ(exact, "xy");
}

TEST(Strlcat, AppendsWithinSize)
{
    struct Case
    {
        const char* initial;
        const char* src;
        std::size_t size;
        const char* expected;
        std::size_t result;
    };
    // In the second row two characters are used, so 8 - 2 - 1 = 5 more fit: "cdefg" goes in and
    // the result is 2 + 6 = 8, which is not below size and so tells of the cut. In the last row
    // size 3 leaves no room: only the terminator is written again, and the result is still 4.
    const Case cases[] = {
        {"ab", "cd", 8, "abcd", 4},
        {"ab", "cdefgh", 8, "abcdefg", 8},
        {"abcdefg", "h", 8, "abcdefg", 8},
        {"", "abc", 8, "abc", 3},
        {"ab", "", 8, "ab", 2},
        {"ab", "cd", 3, "ab", 4},
    };
    for (const auto& c : cases) {
        char dst[16];
        std::memset(dst, 'X', sizeof dst);
        // Copied after the fill, so that the bytes behind the initial string's terminator are
        // still 'X'.
        std::strcpy(dst, c.initial);
        EXPECT_EQ(__builtin__strlcat_chk(dst, c.src, c.size, sizeof dst, "test", 1), c.result)
            << c.initial << "+" << c.src << " in " << c.size;
        EXPECT_STREQ(dst, c.expected) << c.initial << "+" << c.src << " in " << c.size;
        const std::size_t end = std::strlen(c.expected) + 1;
        EXPECT_EQ(std::string(dst + end, sizeof dst - end), std::string(sizeof dst - end, 'X'));
    }

    // No terminator within size: nothing is written, size + strlen(src).
    char unterminated[8];
    std::memset(unterminated, 'Y', sizeof unterminated);
    // The search for a terminator stops at size 4, not at the buffer's 8 bytes, hence 4 + 3 = 7.
    EXPECT_EQ(__builtin__strlcat_chk(unterminated, "abc", 4, sizeof unterminated, "test", 1), 7u);
    EXPECT_EQ(std::string(unterminated, 8), "YYYYYYYY");
    EXPECT_EQ(__builtin__strlcat_chk(unterminated, "abc", 0, sizeof unterminated, "test", 1), 3u);
    EXPECT_EQ(std::string(unterminated, 8), "YYYYYYYY");
}

TEST(CheckedSizeDeathTest, ASizeBeyondTheBufferEndsTheProgramNamingTheCaller)
{
    // This style runs the test binary anew for each death check instead of going on in a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char dst[8] = "";
    // "abc" would fit; the size of 9 for an 8-byte buffer is enough to end the program.
    EXPECT_DEATH(__builtin__strlcpy_chk(dst, "abc", 9, sizeof dst, "debugCapUnblockReq", 42),
                 "debugCapUnblockReq:42: __builtin__strlcpy_chk: size larger than the "
                 "destination buffer");
    EXPECT_DEATH(__builtin__strlcat_chk(dst, "abc", 16, sizeof dst, "cpldUpdateTrigger", 7),
                 "cpldUpdateTrigger:7: __builtin__strlcat_chk: size larger");
    EXPECT_DEATH(__builtin__strlcpy_chk(dst, nullptr, 8, sizeof dst, "caller", 3),
                 "caller:3: __builtin__strlcpy_chk: missing string");
    // The size check is off here, so only the null check can stop the call.
    EXPECT_DEATH(__builtin__strlcat_chk(nullptr, "abc", 8, unknownSize, "caller", 4),
                 "caller:4: __builtin__strlcat_chk: missing string");
}

TEST(PrintLogs, FormatsToStandardErrorInOneWrite)
{
    testing::internal::CaptureStderr();
    // 13 characters of label, 10 of value and the line end make 24.
    EXPECT_EQ(printLogs("serviceTag = %s\n", "SIM0000001"), 24);
    // Outside text is an argument: its '%' stays text.
    EXPECT_EQ(printLogs("%s :Error making DBus call: %s ", "getMacAddress", "100% %n"), 47);
    // Longer than the 1024-byte stack buffer of printLogs, so this takes the path through the
    // heap; two brackets and a line end bring 5000 to 5003.
    const std::string longText(5000, 'q');
    EXPECT_EQ(printLogs("[%s]\n", longText.c_str()), 5003);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "serviceTag = SIM0000001\ngetMacAddress :Error making DBus call: 100% %n [" +
                  longText + "]\n");
    // A null format is refused before anything is formatted or written.
    EXPECT_EQ(printLogs(nullptr), -1);
}

} // namespace
