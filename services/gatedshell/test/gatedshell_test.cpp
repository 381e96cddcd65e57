// The gated shell's reading of a line: the words, the command word as the
// IPMI tool's option parser finds it, what the shell does for it, and lines
// too long to hold. The shell itself runs on a pseudo-terminal with the
// board's programs in tests/integration/test_gatedshell.py.

#include "gatedshell.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace gs = bmc::gatedshell;
using Words = std::vector<std::string>;

namespace {

// Gives n distinct words, each with a blank after it: words(3) is "w0 w1 w2 ". The blank at the
// end must not count as a further word, or the 62-word line would be refused.
std::string words(std::size_t n)
{
    std::string line;
    for (std::size_t i = 0; i < n; ++i) {
        line += "w" + std::to_string(i) + " ";
    }
    return line;
}

TEST(SplitLine, RunsOfBlanksTabsAndNewlinesSeparateAtMost62Words)
{
    // A blank line gives an empty list, which is not the same as no value: that is the answer to a
    // line of too many words, and it never equals Words{}.
    EXPECT_EQ(gs::splitLine(""), Words{});
    EXPECT_EQ(gs::splitLine(" \t \n "), Words{});
    EXPECT_EQ(gs::splitLine("sel list"), (Words{"sel", "list"}));
    EXPECT_EQ(gs::splitLine("\t sel  \t list\n"), (Words{"sel", "list"}));
    EXPECT_EQ(gs::splitLine("a\rb"), Words{"a\rb"}) << "only the three separate";
    // The assertion ends the test when no list came back, since the next line dereferences it.
    ASSERT_TRUE(gs::splitLine(words(62)));
    EXPECT_EQ(gs::splitLine(words(62))->size(), 62u);
    EXPECT_FALSE(gs::splitLine(words(63)));
    EXPECT_FALSE(gs::splitLine(words(200)));
}

// A NUL (Ctrl-@) ends the line: a program started with a word would see
// only what comes before it, so nothing after it counts.
TEST(SplitLine, ANulEndsTheLine)
{
    using namespace std::string_literals;
    struct Case
    {
        std::string line;
        Words words;
    };
    // The last case has 80 words behind the NUL, more than a line may hold. Its empty list shows
    // that they do not count towards the limit either.
    const Case cases[] = {
        {"shell\0x"s, {"shell"}},
        {"sel\0 list"s, {"sel"}},
        {"sel list\0 chassis power off"s, {"sel", "list"}},
        {"\0shell"s, {}},
        {"-v\0shell"s, {"-v"}},
        {"\0"s + words(80), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gs::splitLine(c.line), c.words) << ::testing::PrintToString(c.line);
    }
}

// One-command mode reads its line the same way.
TEST(Once, ANulEndsTheCommandLine)
{
    using namespace std::string_literals;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    gs::Shell shell(out);
    // The s suffix keeps the bytes behind the NUL in the string, so they are part of what is
    // passed.
    EXPECT_EQ(shell.once("shell\0x"s), 1) << "refused as \"shell\"";
    EXPECT_EQ(shell.once("-v shell\0 sel"s), 1);
    EXPECT_EQ(shell.once("\0sel list"s), 0) << "an empty line runs nothing";
    std::fclose(out);
}

TEST(CommandWord, TheFirstWordThatIsNoOptionNorAnOptionsArgument)
{
    struct Case
    {
        Words words;
        int index; // -1: none
    };
    // The argument of -I is the rest of its word or, with nothing left there, the next word: "-vI"
    // takes "lanplus" and the command is at index 2, "-vIlanplus" has its own and the command is
    // at index 1. So "-I shell" has no command word. After "--" even "-x" is one.
    const Case cases[] = {
        {{"shell"}, 0},
        {{"sel", "list"}, 0},
        {{"-v", "shell"}, 1},
        {{"-v", "-v", "-c", "shell"}, 3},
        {{"-I", "lanplus", "shell"}, 2},
        {{"-Ilanplus", "shell"}, 1},
        {{"-vI", "lanplus", "shell"}, 2},
        {{"-vIlanplus", "shell"}, 1},
        {{"-H", "10.0.0.1", "-U", "admin", "-P", "secret", "-p", "623", "sel", "list"}, 8},
        {{"-E", "shell"}, 1},
        {{"-e", "~", "shell"}, 2},
        {{"-I", "shell"}, -1},
        {{"-I", "shell", "sel"}, 2},
        {{"--", "shell"}, 1},
        {{"-v", "--", "-x"}, 2},
        {{"--"}, -1},
        {{"-v"}, -1},
        {{"-", "shell"}, 0},
        {{"-Q", "shell"}, 1},
    };
    for (const auto& c : cases) {
        const auto found = gs::commandWord(c.words);
        EXPECT_EQ(found ? static_cast<int>(*found) : -1, c.index)
            << ::testing::PrintToString(c.words);
    }
}

TEST(Decide, TheCommandWordDecidesExactly)
{
    using gs::Action;
    struct Case
    {
        Words words;
        Action action;
    };
    // In "-U shell sel" the word shell is the argument of -U, so sel decides. Letter case counts,
    // and a line without a command word, such as "-h", goes to the IPMI tool.
    const Case cases[] = {
        {{"shell"}, Action::nothing},
        {{"shell", "now"}, Action::nothing},
        {{"-v", "shell"}, Action::nothing},
        {{"-I", "lanplus", "-H", "h", "shell"}, Action::nothing},
        {{"-U", "shell", "sel"}, Action::ipmitool},
        {{"exit"}, Action::exit},
        {{"Exit"}, Action::ipmitool},
        {{"obmc-console-client", "-h"}, Action::console},
        {{"rootshellash"}, Action::capability},
        {{"RootShellAsh"}, Action::ipmitool},
        {{"sel", "list"}, Action::ipmitool},
        {{"-h"}, Action::ipmitool},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gs::decide(c.words), c.action) << ::testing::PrintToString(c.words);
    }
}

TEST(ReadLine, ALineTooLongIsDroppedWholeAndTheNextIsRead)
{
    // The line of 1023 characters is returned whole; the next has 1030 and is dropped. Its "
    // shell" would come back as a command if only the front were dropped. The last line has no
    // newline and is still a line.
    const std::string input = "sel list\n" + std::string(1023, 'a') + "\n" +
                              std::string(1024, 'b') + " shell\n" + "  \nlast";
    std::FILE* in = ::fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    ASSERT_NE(in, nullptr);
    std::string line;
    EXPECT_EQ(gs::readLine(in, line), gs::Read::line);
    EXPECT_EQ(line, "sel list");
    EXPECT_EQ(gs::readLine(in, line), gs::Read::line);
    EXPECT_EQ(line, std::string(1023, 'a'));
    EXPECT_EQ(gs::readLine(in, line), gs::Read::tooLong) << "its tail is not a line of its own";
    EXPECT_EQ(gs::readLine(in, line), gs::Read::line);
    EXPECT_EQ(line, "  ");
    EXPECT_EQ(gs::readLine(in, line), gs::Read::line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(gs::readLine(in, line), gs::Read::end);
    std::fclose(in);
}

} // namespace
