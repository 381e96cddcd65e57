// The attribute files as the services keep them (the text and its zero
// byte, replaced whole, read up to the first line's end) and the power-on
// request without a host state service to ask.

#include "cfgattr.h"
#include "platformtest/board.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

using bmc::platformtest::TempBoard;

constexpr const char* file = "/var/lib/cpld-update/JobID";

TEST(Attributes, ReadTheFirstLineAndItsWholeLength)
{
    struct Case
    {
        const char* name;
        std::string content;
        int size;
        int result;
        std::string text;
        int length;
    };
    const Case cases[] = {
        {"text and its zero byte", std::string("JID_1\0", 6), 32, 0, "JID_1", 5},
        {"a line end", "JID_2\nmore\n", 32, 0, "JID_2", 5},
        {"empty", "", 32, 0, "", 0},
        {"longer than the buffer", std::string(40, 'a'), 32, 0, std::string(31, 'a'), 40},
        {"a buffer of one byte", "abc", 1, 0, "", 3},
        {"no buffer size", "abc", 0, 1, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempBoard board;
        board.write(file, c.content);
        char buffer[64] = "untouched";
        int size = c.size;
        EXPECT_EQ(GetAttribute(file, buffer, &size, 0), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(buffer), c.text);
            EXPECT_EQ(size, c.length);
        } else {
            EXPECT_STREQ(buffer, "untouched");
        }
    }
}

TEST(Attributes, OnlyARegularFileIsRead)
{
    TempBoard board;
    char buffer[32] = {};
    int size = sizeof(buffer);
    EXPECT_EQ(GetAttribute(file, buffer, &size, 0), 1) << "missing";
    board.write("/srv/other", "planted");
    std::filesystem::create_directories(board.at("/var/lib/cpld-update"));
    std::filesystem::create_symlink(board.at("/srv/other"), board.at(file));
    EXPECT_EQ(GetAttribute(file, buffer, &size, 0), 1) << "a link";
    std::filesystem::remove(board.at(file));
    ASSERT_EQ(::mkfifo(board.at(file).c_str(), 0600), 0);
    EXPECT_EQ(GetAttribute(file, buffer, &size, 0), 1) << "a FIFO, without waiting on it";
    EXPECT_EQ(GetAttribute(file, buffer, &size, 1), 1) << "unknown flags";
}

TEST(Attributes, AreWrittenWhole)
{
    TempBoard board;
    std::filesystem::create_directories(board.at("/var/lib/cpld-update"));
    EXPECT_EQ(SetAttribute(file, "JID_1"), 0);
    EXPECT_EQ(board.read(file), std::string("JID_1\0", 6));
    EXPECT_EQ(SetAttribute(file, ""), 0);
    EXPECT_EQ(board.read(file), std::string("\0", 1));

    // A link in its place is replaced, the file it names left alone.
    board.write("/srv/other", "keep");
    std::filesystem::remove(board.at(file));
    std::filesystem::create_symlink(board.at("/srv/other"), board.at(file));
    EXPECT_EQ(SetAttribute(file, "JID_2"), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(board.at(file)));
    EXPECT_EQ(board.read("/srv/other"), "keep");
    char buffer[32] = {};
    int size = sizeof(buffer);
    ASSERT_EQ(GetAttribute(file, buffer, &size, 0), 0);
    EXPECT_STREQ(buffer, "JID_2");

    EXPECT_EQ(SetAttribute("/no/such/dir/JobID", "x"), 1);
    EXPECT_EQ(SetAttribute(file, nullptr), 1);
}

// Without a host state service: the state cannot be read, so the host is
// asked to power on, and each request that is not taken is tried again.
TEST(PowerOn, TriesAsOftenAsItIsTold)
{
    TempBoard board;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + board.at("/no-bus")).c_str(), 1);
    ::setenv("BMC_TIME_SCALE", "0.001", 1);
    EXPECT_EQ(check_host_and_turn_on(3), 1);
    board.write("/run/bmcsim/mgmtengine/stuck", "");
    EXPECT_EQ(check_host_and_turn_on(3), 0) << "a request taken: the host is on its way on";
    ::unsetenv("BMC_TIME_SCALE");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

    std::istringstream calls(board.read("/run/bmcsim/mgmtengine/calls.jsonl"));
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(calls, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& l : lines) {
        EXPECT_EQ(l["control"], 1);
    }
    EXPECT_EQ(lines[3]["host"], "stuck");
}

} // namespace
