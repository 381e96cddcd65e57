// libjobtool: the words of the job tools' command lines and the payload
// check, on a directory of the test's own.

#include "jobtool/jobtool.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace bmc::jobtool;

TEST(VersionId, OneObjectPathElementOfAtMost64Characters)
{
    struct Case
    {
        std::string id;
        bool valid;
    };
    // The lengths 64 and 65 sit on both sides of the limit. The NUL case gives its length, 3,
    // since a plain literal would end at "a" and be valid. The last case is one accented letter as
    // two UTF-8 bytes.
    const Case cases[] = {
        {"a3d2fe67", true},
        {"A_9", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"", false},
        {"/etc", false},
        {"../x", false},
        {"a/b", false},
        {"a.b", false},
        {"a-b", false},
        {"a b", false},
        {std::string("a\0b", 3), false},
        {"\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validVersionId(c.id), c.valid) << c.id;
        // Each identifier also goes through softwareObjectPath, which has to agree with the check:
        // a path for a valid one, an exception for the rest.
        if (c.valid) {
            EXPECT_EQ(softwareObjectPath(c.id), "/xyz/openbmc_project/software/" + c.id);
        } else {
            EXPECT_THROW(softwareObjectPath(c.id), std::invalid_argument) << c.id;
        }
    }
}

TEST(CommandWord, WholeWordWithoutTheCaseOfAsciiLetters)
{
    EXPECT_TRUE(commandIs("startUpdate", "startUpdate"));
    EXPECT_TRUE(commandIs("STARTUPDATE", "startUpdate"));
    EXPECT_TRUE(commandIs("getjobstatus", "getJobStatus"));
    EXPECT_FALSE(commandIs("getjobstatusx", "getJobStatus"));
    EXPECT_FALSE(commandIs("getjobstatu", "getJobStatus"));
    EXPECT_FALSE(commandIs("", "getJobStatus"));
    // Only ASCII letters fold: '@' is not '`', nor a byte above 127 another.
    EXPECT_FALSE(commandIs("@", "`"));
    // Both pairs are 0x20 apart, like 'A' and 'a', so a fold that merely flipped or set that bit
    // would wrongly make them equal.
    EXPECT_FALSE(commandIs("\xd3", "\xf3"));
}

TEST(Number, WholeDecimalTextsOnly)
{
    struct Case
    {
        std::string text;
        int value;
    };
    // "007" shows that a leading zero does not mean octal. The last two are the ends of int, where
    // the negative one has a magnitude that int itself cannot hold.
    for (const auto& c :
         {Case{"0", 0}, Case{"100", 100}, Case{"-1", -1}, Case{"+7", 7}, Case{"007", 7},
          Case{"2147483647", INT_MAX}, Case{"-2147483648", INT_MIN}}) {
        EXPECT_EQ(toInt(c.text), c.value) << c.text;
    }
    // "1x" would complete a job, "20abc" move it to 20.
    for (const char* text :
         {"", "-", "+", "1x", "20abc", " 20", "20 ", "0x10", "1e2", "abc", "--1", "1.5"}) {
        EXPECT_THROW(toInt(text), std::invalid_argument) << text;
    }
    // The first passes the digit loop and is refused by the final range check. The other two
    // exceed the bound inside the loop; the longest stops at its tenth digit, before long long
    // could overflow.
    for (const char* text : {"2147483648", "-2147483649", "99999999999999999999999"}) {
        EXPECT_THROW(toInt(text), std::out_of_range) << text;
    }
}

TEST(TransportError, TellsTheBusFromThePeer)
{
    // No reply in time and a service that left in the middle of the call
    // may still be carrying it out; the others never reached the service.
    struct Case
    {
        const char* name;
        bool transport;
        bool noAnswer;
    };
    // The rows cover three outcomes: a request that may still be running (true, true), one that
    // was not delivered (true, false) and a refusal by the peer (false, false). No row has
    // noAnswer without transport, as the first is a subset of the second.
    for (const auto& c : {
             Case{"org.freedesktop.DBus.Error.Timeout", true, true},
             Case{"org.freedesktop.DBus.Error.NoReply", true, true},
             Case{"org.freedesktop.DBus.Error.ServiceUnknown", true, false},
             Case{"org.freedesktop.DBus.Error.NameHasNoOwner", true, false},
             Case{"org.freedesktop.DBus.Error.Disconnected", true, false},
             Case{"org.freedesktop.DBus.Error.AccessDenied", false, false},
             Case{"org.freedesktop.DBus.Error.InvalidArgs", false, false},
             Case{"org.freedesktop.DBus.Error.UnknownMethod", false, false},
             Case{"xyz.openbmc_project.Common.Error.NotAllowed", false, false},
         }) {
        const sdbus::Error error(c.name, "text");
        EXPECT_EQ(transportError(error), c.transport) << c.name;
        EXPECT_EQ(noAnswer(error), c.noAnswer) << c.name;
    }
    EXPECT_EQ(errorText(sdbus::Error("a.b.C", "went wrong")), "a.b.C: went wrong");
}

// Gives each test a new temporary directory that acts as the image directory, and removes it with
// its contents afterwards.
class PayloadCheck : public ::testing::Test
{
protected:
    // BMC_SYSROOT is cleared so that a value from the caller's environment cannot put a prefix
    // before the paths the tests pass.
    void SetUp() override
    {
        char tmpl[] = "/tmp/jobtool-XXXXXX";
        // mkdtemp replaces the X's in `tmpl` itself, which is why it is a writable array and is
        // read only after the call.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::unsetenv("BMC_SYSROOT");
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path payload()
    {
        fs::create_directories(dir / "payload");
        return dir / "payload";
    }
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // function returns.
    static void file(const fs::path& path) { std::ofstream(path) << "x"; }

    fs::path dir;
};

TEST_F(PayloadCheck, FirstRegularFileInNameOrder)
{
    const auto p = payload();
    // Made in reverse order, so that an answer in order of creation would be wrong. "0dir" sorts
    // before both, as '0' is below 'a', and has to be skipped for its type.
    file(p / "b.bin");
    file(p / "a.bin");
    fs::create_directory(p / "0dir");
    const auto found = findPayload(dir.string());
    EXPECT_EQ(found.name, "a.bin");
    EXPECT_EQ(found.path, (p / "a.bin").string());
    EXPECT_TRUE(found.found());
}

TEST_F(PayloadCheck, LinksAndOtherTypesArePassedOver)
{
    const auto p = payload();
    // This link leads to a regular file, so following it would make "0link" the answer.
    fs::create_symlink("/etc/passwd", p / "0link");
    fs::create_symlink("missing", p / "1broken");
    ASSERT_EQ(::mkfifo((p / "2fifo").c_str(), 0600), 0);
    EXPECT_FALSE(findPayload(dir.string()).found()) << "a FIFO would block its reader";
    // Sorts after the three refused entries, which shows that the search goes on past them and
    // does not give up at the first.
    file(p / "3real");
    EXPECT_EQ(findPayload(dir.string()).name, "3real");
}

TEST_F(PayloadCheck, EmptyMissingOrLinkedPayloadDirectory)
{
    payload();
    // A directory that opens but holds nothing is no error: the result is empty and nothing is
    // thrown.
    const auto empty = findPayload(dir.string());
    EXPECT_FALSE(empty.found());
    EXPECT_TRUE(empty.path.empty() && empty.name.empty());

    fs::remove(dir / "payload");
    try {
        findPayload(dir.string());
        ADD_FAILURE() << "a missing payload directory is an error";
    } catch (const std::system_error& e) {
        // The error code has to survive from the failed open, and the text has to name the
        // directory.
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("payload"), std::string::npos);
    }

    // A link named payload could point anywhere.
    fs::create_directory(dir / "elsewhere");
    // With a regular file behind the link, following it would succeed; the exception therefore
    // shows that the link itself was refused.
    file(dir / "elsewhere" / "x.bin");
    fs::create_directory_symlink(dir / "elsewhere", dir / "payload");
    EXPECT_THROW(findPayload(dir.string()), std::system_error);
}

TEST_F(PayloadCheck, TheBoardsPathsUnderThePathRoot)
{
    fs::create_directories(dir / "tmp/images/v1/payload");
    file(dir / "tmp/images/v1/payload/cpld.bin");
    ::setenv("BMC_SYSROOT", dir.c_str(), 1);
    // The file lies below `dir`, but the request and the result both use the board's path: the
    // root is applied for the open and does not leak into the answer.
    const auto found = findPayload("/tmp/images/v1");
    ::unsetenv("BMC_SYSROOT");
    EXPECT_EQ(found.path, "/tmp/images/v1/payload/cpld.bin");
}
