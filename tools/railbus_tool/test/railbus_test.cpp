// railbus_tool's numbers, its bounded input and its menu, on a board of the
// test's own (the power and PMBus stand-ins under a temporary path root).

#include "platformtest/power.hpp"
#include "railbus.hpp"
#include "testing/capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using bmc::platformtest::PowerBoard;

// One row: a text and its upper bound, parsed as hexadecimal when `hex` is set, else as decimal. A
// nullopt `value` means that the parser must refuse the text.
struct NumberCase
{
    const char* text;
    bool hex;
    unsigned max;
    std::optional<unsigned> value;
};

// The bound is inclusive in both bases: under 5, "5" passes and "6" fails; under 128, hexadecimal
// "80" (128) passes and "81" (129) fails. The twenty-digit row exceeds even 64 bits, so an
// overflow has to end in refusal too, while leading zeros do no harm.
const NumberCase numberCases[] = {
    {"0", false, 5, 0u},
    {"5", false, 5, 5u},
    {"6", false, 5, std::nullopt},
    {"261", false, 5, std::nullopt}, // not 5 by wrapping
    {"128", false, 128, 128u},
    {"300", false, 128, std::nullopt},
    {"", false, 5, std::nullopt},
    {"-1", false, 5, std::nullopt},
    {"+1", false, 5, std::nullopt},
    {"1 ", false, 5, std::nullopt},
    {"abc", false, 5, std::nullopt},
    {"99999999999999999999", false, 5, std::nullopt},
    {"0xda", true, 255, 0xDAu},
    {"DA", true, 255, 0xDAu},
    {"0X0b", true, 255, 0x0Bu},
    {"0x", true, 255, std::nullopt},
    {"0x100", true, 255, std::nullopt},
    {"0x1g", true, 255, std::nullopt},
    {"000000ff", true, 255, 0xFFu},
    {"80", true, 128, 0x80u},
    {"81", true, 128, std::nullopt},
};

TEST(RailbusNumbers, AreWholeAndInRange)
{
    for (const auto& c : numberCases) {
        const auto value = c.hex ? bmc::railbus::parseHex(c.text, c.max)
                                 : bmc::railbus::parseDecimal(c.text, c.max);
        // The quotes around the text make an empty string or a trailing blank visible in a failure
        // message.
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
}

// The tool with `input` as its standard input, its output collected.
class Session
{
public:
    // The input is copied into a member because fmemopen reads straight from that buffer, which
    // must live as long as `in_`.
    explicit Session(const std::string& input) : input_(input)
    {
        // The size leaves out the terminating NUL, so the tool meets the end of the input right
        // after the last character.
        in_ = ::fmemopen(input_.data(), input_.size(), "r");
        // The stream stores the buffer's address and length through these two pointers, so both
        // members must stay in place while it is open.
        out_ = ::open_memstream(&text_, &length_);
        tool_ = std::make_unique<bmc::railbus::Tool>(in_, out_);
    }
    // The tool goes first because it only borrows the streams. The text is freed last, since
    // closing `out_` may still write to it or move it.
    ~Session()
    {
        tool_.reset();
        std::fclose(in_);
        std::fclose(out_);
        std::free(text_);
    }
    bmc::railbus::Tool& tool() { return *tool_; }
    // Returns everything written since the session began. The flush is needed because `text_` and
    // `length_` are only brought up to date by a flush or a close, and the copy stays valid if
    // later output moves the buffer.
    std::string output()
    {
        std::fflush(out_);
        return std::string(text_, length_);
    }

private:
    std::string input_;
    std::FILE* in_;
    std::FILE* out_;
    char* text_ = nullptr;
    std::size_t length_ = 0;
    std::unique_ptr<bmc::railbus::Tool> tool_;
};

TEST(RailbusUntaint, TakesTheFirstWordOfOneLine)
{
    // 600 characters exceed both the 256 bytes of `word` and the largest size `untaint` accepts,
    // so the cut and the discarding of the line's rest are both exercised.
    const std::string longLine = std::string(600, 'x') + " tail\nnext\n";
    Session s("  first second\n\n" + longLine + "abcdef\nlast");
    char word[256];
    EXPECT_EQ(s.tool().untaint(word, 512), 0); // too large a buffer: nothing read
    // Getting "first" here also proves that the refused call before it consumed no input.
    EXPECT_EQ(s.tool().untaint(word, sizeof word), 1);
    EXPECT_STREQ(word, "first");
    EXPECT_EQ(s.tool().untaint(word, sizeof word), 0); // an empty line
    EXPECT_EQ(s.tool().untaint(word, sizeof word), 1);
    EXPECT_EQ(std::string(word), std::string(255, 'x')); // cut to the buffer
    EXPECT_EQ(s.tool().untaint(word, sizeof word), 1);
    EXPECT_STREQ(word, "next"); // the rest of the long line went with it
    char small[4];
    // A size of 4 leaves room for three characters and the terminator. The "def" left over must go
    // with its line, or the next call would return it instead of "last".
    EXPECT_EQ(s.tool().untaint(small, sizeof small), 1);
    EXPECT_STREQ(small, "abc");
    // A last line without a newline still yields its word; the end of the input is reported by the
    // following call.
    EXPECT_EQ(s.tool().untaint(word, sizeof word), 1);
    EXPECT_STREQ(word, "last");
    EXPECT_EQ(s.tool().untaint(word, sizeof word), EOF);
}

// Each test gets a fresh board, so the recorded calls start out empty. PSU 0 answers command 0xda
// with four bytes, and the directory for the debug marker exists.
class RailbusMenu : public ::testing::Test
{
protected:
    void SetUp() override
    {
        board.settings({{"presence", {1, 1, 0, 0, 0, 0}}});
        // The four bytes are the ASCII codes of "ABCD", so one read can be checked both as
        // hexadecimal and as text.
        board.write("/run/bmcsim/power/pmbus/0.json", R"({"0xda": "41424344"})");
        std::filesystem::create_directories(board.at("/var/run"));
    }

    // The search resumes one character after each hit, so overlapping hits count separately: "aaa"
    // holds "aa" twice.
    static std::size_t count(const std::string& text, const std::string& part)
    {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos;
             at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    PowerBoard board;
};

TEST_F(RailbusMenu, WritesTheClearedBufferOfTheGivenLength)
{
    // The answers are option 2, PSU 0, command 1, length 3, then Exit. No prompt asks for data,
    // which is why three zero bytes are expected on the bus.
    Session s("2\n0\n1\n3\n100\n");
    s.tool().menu();
    const auto writes = board.calls("PMBus_req_block");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]["psu"], 0);
    EXPECT_EQ(writes[0]["command"], 1);
    EXPECT_EQ(writes[0]["write"], "000000");
    const std::string out = s.output();
    EXPECT_NE(out.find("Writing to PSU\nEnter PSU (0 based!): Enter PMBus Cmd: "
                       "Enter Write Len: \nWriting 3 bytes to PSU 0 with command code 1\n"
                       "\n\nCompleted last cmd option 2\n"),
              std::string::npos)
        << out;
}

TEST_F(RailbusMenu, ReadsAndShowsTheValue)
{
    Session s("1\n0\nda\n4\n");
    s.tool().menu();
    const std::string out = s.output();
    EXPECT_NE(out.find("Reading 4 bytes from PSU 0 with command code da\n"
                       "Data: 0x41 0x42 0x43 0x44 \nPSU-0 Value = ABCD\n"),
              std::string::npos)
        << out;
    // The end of the input leaves the menu as Exit does.
    const std::string exit = "Exiting Test\n\n\nCompleted last cmd option 100\n";
    // The output has to end with this text, option number 100 included, although the input never
    // contained a 100.
    EXPECT_EQ(out.substr(out.size() - exit.size()), exit);
}

// `input` is a whole session and `refusal` a piece of text its output must contain.
struct RefusalCase
{
    const char* input;
    const char* refusal;
};

// Each input stops at the refused answer. 261 would become 5 if cut to a byte, and lengths are
// hexadecimal, so "81" means 129 and is one too many. In the last row the PSU prompt itself meets
// the end of the input, which counts as a bad number.
const RefusalCase refusalCases[] = {
    {"1\n6\n", "Enter PSU (0 based!): Invalid Bus number \n\nCompleted last cmd option 1\n"},
    {"1\n261\n", "Invalid Bus number \n\nCompleted last cmd option 1\n"},
    {"1\nzero\n", "Invalid Bus number \n\nCompleted last cmd option 1\n"},
    {"1\n0\n0x100\n", "Invalid PMBus Cmd \n\nCompleted last cmd option 1\n"},
    {"1\n0\nda\n81\n", "Invalid Read Len \n\nCompleted last cmd option 1\n"},
    {"2\n6\n", "Invalid Bus number \n\nCompleted last cmd option 2\n"},
    {"2\n0\n1\n0x81\n", "Invalid Write Len \n\nCompleted last cmd option 2\n"},
    {"10\n6\n", "Enter PSU (0 based): \nInvalid Bus number \n\nCompleted last cmd option 10\n"},
    {"11\n-1\n", "Invalid Bus number \n\nCompleted last cmd option 11\n"},
    {"1\n", "Invalid Bus number \n\nCompleted last cmd option 1\n"}, // input ends
};

TEST_F(RailbusMenu, RefusedAnswersTransferNothing)
{
    for (const auto& c : refusalCases) {
        Session s(c.input);
        s.tool().menu();
        EXPECT_NE(s.output().find(c.refusal), std::string::npos) << c.input << s.output();
    }
    // The rows share one board, so a single transfer or slot change by any of them fails these
    // checks.
    EXPECT_TRUE(board.calls("PMBus_req_block").empty());
    EXPECT_TRUE(board.calls("power_enable_PSU_slot").empty());
    EXPECT_TRUE(board.calls("power_disable_PSU_slot").empty());
}

TEST_F(RailbusMenu, ChoicesWithoutAnEntryAndWordsThatAreNoNumber)
{
    // 7, 1234 and 100 each print a completion line but "abc" does not, which makes three; the
    // prompt appears once for each of the four lines read.
    Session s("7\n12345\n  abc  def\n100 and more\n9\n");
    s.tool().menu();
    const std::string out = s.output();
    // Starting each expected text with the end of the menu ties the reply to the prompt directly
    // before it.
    const std::string menuEnd = " 100 : Exit                        \n\nEnter option: ";
    EXPECT_NE(out.find(menuEnd + "\n\nCompleted last cmd option 7\n"), std::string::npos);
    // "%4s": the first four characters are the choice, the line's rest goes.
    EXPECT_NE(out.find(menuEnd + "\n\nCompleted last cmd option 1234\n"), std::string::npos);
    EXPECT_NE(out.find(menuEnd + "\nNot an option: abc\n"), std::string::npos);
    EXPECT_EQ(count(out, "Completed last cmd option"), 3u);
    EXPECT_EQ(count(out, "Enter option: "), 4u); // 9 was never read
    EXPECT_TRUE(board.calls("psu_group_control_read").empty());
}

TEST_F(RailbusMenu, SlotsAndTheInsertRemoveCheck)
{
    // Slot 3 is disabled, the status shown, the slot enabled again and the check run. With six
    // slots on the mask is 0x3F; clearing bit 3 takes away 8 and gives 0x37, which the status must
    // report as well.
    Session s("11\n3\n9\n10\n3\n8\n100\n");
    s.tool().menu();
    const std::string out = s.output();
    EXPECT_NE(out.find("Disabling PSU 3 [0x37]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PSU Enable/Disable RC:0 Data:0x37\n"), std::string::npos);
    EXPECT_NE(out.find("Enabling  PSU 3 [0x3F]\n"), std::string::npos);
    EXPECT_NE(out.find("Check for PSU Insert/Remove\n"), std::string::npos);
    EXPECT_EQ(board.calls("PowerPSUMgmtInit").size(), 1u);
    EXPECT_EQ(board.calls("PowerPSUMgmtPSUCheck").size(), 1u);
}

TEST_F(RailbusMenu, TheDebugMarkerIsOnBetween98And99AndGoneAtExit)
{
    const std::string marker =
        board.at("/var/run/libi2cdebugserial" + std::to_string(::getpid()) + ".log");
    const std::string kept = board.at("/var/run/kept.log");
    bmc::testing::CapturedOutput err(2);
    {
        // The same one-byte read is made once with the marker on and once after 99. The final 98
        // turns it on again, so that the end of the input has something to remove.
        Session s("98\n1\n0\nda\n1\n99\n1\n0\nda\n1\n98\n");
        EXPECT_EQ(s.tool().markerPath(), marker);
        // The marker as the tool makes it, under a second name that outlives it.
        board.write("/var/run/libi2cdebugserial" + std::to_string(::getpid()) + ".log", "");
        // A hard link shares the file itself, so its contents can still be read after the marker's
        // own name is removed.
        ASSERT_EQ(::link(marker.c_str(), kept.c_str()), 0);
        s.tool().menu();
        // Checked while the session still exists, so the removal is the work of `menu` and not of
        // the tool's destructor.
        EXPECT_FALSE(std::filesystem::exists(marker)); // removed when the input ended
    }
    // The PMBus library's line of the read made while it was on, only that,
    // on standard error; the marker holds none.
    EXPECT_EQ(err.text(), "PMBus_req_block PSU 0 command 0xda read 1: 41 status 0x00\n");
    EXPECT_EQ(board.read("/var/run/kept.log"), "");
    // Both reads reached the board, so the single line on standard error is due to the marker and
    // not to a lost transfer.
    EXPECT_EQ(board.calls("PMBus_req_block").size(), 2u);

    // A marker that cannot be made is not on: 99 then removes nothing.
    std::filesystem::remove_all(board.at("/var/run"));
    Session s("98\n99\n");
    s.tool().menu();
    const std::string out = s.output();
    EXPECT_NE(out.find("could not be created"), std::string::npos) << out;
    EXPECT_EQ(out.find("could not be removed"), std::string::npos) << out;
}

} // namespace
