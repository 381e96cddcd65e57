// The parts of servicegate that stand on their own: the release type, the
// window's dates, the board identity, the transfer arguments and the revoke
// types, and the transfers with the board's TFTP client (a planted link, a
// put of what is not a regular file, a server that does not answer, a
// transfer that overruns). The D-Bus service runs on the simulated board in
// tests/integration/test_servicegate.py.

#include "platformtest/board.hpp"
#include "servicegate.hpp"
#include "testing/capture.hpp"
#include "testing/wait.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using namespace std::chrono_literals;
using bmc::platformtest::TempBoard;
using bmc::testing::CapturedOutput;
using bmc::testing::waitFor;
namespace sg = bmc::servicegate;
namespace fs = std::filesystem;

namespace {

// Each row has its own expectation of how narrow the search is. The word counts only on the first
// line with "Release Type", so "none" followed by an xrev line stays "unknown", and "xrev-1" in
// the version line does not outweigh "arev" below it. It is matched as a part of the text and by
// case: "prearevpost" gives "arev", "AREV" gives "unknown".
TEST(ReleaseType, TheFirstReleaseTypeLineDecides)
{
    struct Case
    {
        const char* content; // nullptr: no file
        const char* type;
    };
    const Case cases[] = {
        {nullptr, "unknown"},
        {"Firmware Version: 1.0\nRelease Type: arev\n", "arev"},
        {"Release Type: xrev\n", "xrev"},
        {"Release Type: arev and xrev\n", "xrev"},
        {"Release Type: develop\n", "unknown"},
        {"Release Type: AREV\n", "unknown"},
        {"Firmware Version: xrev-1\nRelease Type: arev\n", "arev"},
        {"Release Type: none\nRelease Type: xrev\n", "unknown"},
        {"Firmware Version: 1.0\n", "unknown"},
        {"Release Type: prearevpost", "arev"},
    };
    for (const auto& c : cases) {
        // A new board for each row, so that the row without a file does not find the one an
        // earlier row wrote.
        TempBoard board;
        if (c.content != nullptr) {
            board.write("/etc/fw_ver", c.content);
        }
        EXPECT_EQ(sg::readReleaseType("/etc/fw_ver"), c.type) << (c.content ? c.content : "none");
    }
}

// The refused rows cover what a lenient parser would let through: 2024-02-31, which mktime would
// turn into a day in March, "+024", which a number parser takes as 24 with a sign, and text before
// or after the ten characters. The leap rule is tested at both century cases: 2000 is divisible by
// 400 and has a 29 February, 1900 is not and has none.
TEST(WindowDate, OnlyYearMonthDayOfARealDate)
{
    struct Case
    {
        const char* date;
        bool read;
    };
    const Case cases[] = {
        {"2024-01-01", true},
        {"2024-02-29", true},
        {"2000-02-29", true},
        {"2025-12-31", true},
        {"2023-02-29", false},
        {"1900-02-29", false},
        {"2024-02-31", false},
        {"2024-04-31", false},
        {"2024-13-01", false},
        {"2024-00-10", false},
        {"2024-01-00", false},
        {"2024-1-1", false},
        {"2024-01-01 12-00-00", false},
        {"2024-01-01x", false},
        {" 2024-01-01", false},
        {"2024/01/01", false},
        {"+024-01-01", false},
        {"01-01-2024", false},
        {"", false},
        {"1899-12-31", false},
    };
    for (const auto& c : cases) {
        std::tm when{};
        when.tm_isdst = 7;
        EXPECT_EQ(sg::readWindowDate(c.date, "23-00-01", when), c.read) << c.date;
    }
    std::tm when{};
    ASSERT_TRUE(sg::readWindowDate("2024-02-29", "23-00-01", when));
    // std::tm counts years from 1900 and months from 0, so 2024-02 reads as 124 and 1, while the
    // day stays 29.
    EXPECT_EQ(when.tm_year, 124);
    EXPECT_EQ(when.tm_mon, 1);
    EXPECT_EQ(when.tm_mday, 29);
    EXPECT_EQ(when.tm_hour, 23);
    EXPECT_EQ(when.tm_min, 0);
    EXPECT_EQ(when.tm_sec, 1);
    EXPECT_EQ(when.tm_isdst, 0) << "read into a zeroed time";
}

TEST(Identity, AServiceTagFitsWholeAndAMacAddressHasSixBytes)
{
    EXPECT_TRUE(sg::validServiceTag("SIM0000001"));
    // The limit is tested from both sides: 31 characters still fit, 32 are refused rather than cut
    // short.
    EXPECT_TRUE(sg::validServiceTag(std::string(31, 'S')));
    EXPECT_FALSE(sg::validServiceTag(std::string(32, 'S')));
    EXPECT_FALSE(sg::validServiceTag(""));
    // The explicit length of 5 keeps the zero byte inside the string. C code would see only "SIM",
    // so a tag like this must be refused and not shortened.
    EXPECT_FALSE(sg::validServiceTag(std::string("SIM\0x", 5)));
    for (const char* mac : {"02:bc:5a:00:00:01", "02:BC:5A:00:00:01"}) {
        EXPECT_TRUE(sg::validMacAddress(mac)) << mac;
    }
    // Several of these are 17 characters long, as a good address is, so a check of the length
    // alone would pass them. "2:bc:5a:00:00:01:" even has the right number of hexadecimal digits
    // less one and a separator too many.
    for (const char* mac : {"", "02:bc:5a:00:00", "02:bc:5a:00:00:01:02", "02-bc-5a-00-00-01",
                            "02:bc:5a:00:00:0g", "2:bc:5a:00:00:01:", "02:bc:5a:00:00:001"}) {
        EXPECT_FALSE(sg::validMacAddress(mac)) << mac;
    }
}

// The order of cleaning and checking matters. "../../etc/passwd" loses its slashes to become
// "....etcpasswd" and then its leading dots, which leaves "etcpasswd". "./-x" becomes "-x" the
// same way and is refused only because the check for a leading "-" looks at the cleaned name;
// otherwise the client could take it for an option.
TEST(TftpArguments, NamesAreCleanedThenCheckedAndServersAreAddressesOrHostNames)
{
    using sg::TftpArguments;
    struct Case
    {
        std::string name;
        std::string server;
        TftpArguments result;
        // Expected for refused rows too: an empty server leaves this empty even beside a good
        // name, while an invalid server leaves the cleaned name.
        std::string cleaned;
    };
    const Case cases[] = {
        {"../../etc/passwd", "192.0.2.10", TftpArguments::ok, "etcpasswd"},
        {"rootshellash.pem", "2001:db8::1", TftpArguments::ok, "rootshellash.pem"},
        {".hidden", "tftp.example.com", TftpArguments::ok, "hidden"},
        {"a..b_c-d.9", "tftp-1", TftpArguments::ok, "a..b_c-d.9"},
        {std::string(64, 'n'), "192.0.2.10", TftpArguments::ok, std::string(64, 'n')},
        {"", "192.0.2.10", TftpArguments::empty, ""},
        {"cert.pem", "", TftpArguments::empty, ""},
        {"/./../", "192.0.2.10", TftpArguments::empty, ""},
        {"....", "192.0.2.10", TftpArguments::empty, ""},
        {"-x", "192.0.2.10", TftpArguments::invalid, "-x"},
        {"./-x", "192.0.2.10", TftpArguments::invalid, "-x"},
        {std::string(65, 'n'), "192.0.2.10", TftpArguments::invalid, std::string(65, 'n')},
        {"a b", "192.0.2.10", TftpArguments::invalid, "a b"},
        {"cert;rm", "192.0.2.10", TftpArguments::invalid, "cert;rm"},
        {"cert.pem", "-c", TftpArguments::invalid, "cert.pem"},
        {"cert.pem", "host name", TftpArguments::invalid, "cert.pem"},
        {"cert.pem", "a..b", TftpArguments::invalid, "cert.pem"},
        {"cert.pem", "host-", TftpArguments::invalid, "cert.pem"},
        {"cert.pem", "256.1.1.1", TftpArguments::invalid, "cert.pem"},
        {"cert.pem", "192.0.2.10:69", TftpArguments::invalid, "cert.pem"},
        {"cert.pem", "[2001:db8::1]", TftpArguments::invalid, "cert.pem"},
        {"cert.pem", std::string(254, 'h'), TftpArguments::invalid, "cert.pem"},
    };
    for (const auto& c : cases) {
        // Starts out filled, so that a return which forgets to set the name shows up as "stale".
        std::string cleaned = "stale";
        EXPECT_EQ(sg::checkTftpArguments(c.name, c.server, cleaned), c.result)
            << c.name << " " << c.server;
        EXPECT_EQ(cleaned, c.cleaned) << c.name;
    }
}

TEST(RevokeType, TheTwoNamesInAnyCaseAndNothingElse)
{
    EXPECT_EQ(sg::revokeType("Arev2Xrev"), 2);
    EXPECT_EQ(sg::revokeType("AREV2XREV"), 2);
    EXPECT_EQ(sg::revokeType("rootshellash"), 1);
    EXPECT_EQ(sg::revokeType("ROOTSHELLASH"), 1);
    // The blank after "rootshellash" and the extra 2 after "Arev2Xrev" show that the whole name
    // has to match, not just its beginning.
    for (const char* other : {"", "root", "rootshellash ", "Arev2Xrev2", "xrev"}) {
        EXPECT_EQ(sg::revokeType(other), 0) << other;
    }
}

// A board with the TFTP client and one server, 192.0.2.10.
class Transfers : public ::testing::Test
{
protected:
    Transfers()
    {
        // The daemon's time-out for a transfer is 30 s at this scale, the
        // client's for a server that does not answer 0.5 s.
        ::setenv("BMC_TIME_SCALE", "0.1", 1);
        fs::create_directories(board.at("/usr/bin"));
        // The client goes to the very path the service runs, below the root of the temporary
        // board.
        fs::copy_file(TFTP, board.at(sg::tftpProgram));
        fs::create_directories(board.at("/run/bmcsim/tftp/192.0.2.10"));
        fs::create_directories(board.at(sg::transferDir));
        // Mode 0700, in keeping with a transfer directory that belongs to one user alone.
        fs::permissions(board.at(sg::transferDir), fs::perms::owner_all);
    }
    // The environment belongs to the whole process, so a scale left set would also shorten the
    // time-outs of later tests.
    ~Transfers() override { ::unsetenv("BMC_TIME_SCALE"); }

    // Gives the path without the board's root, as the service uses it. board.read and board.write
    // take it like this; direct file system calls need board.at around it.
    std::string transfer(const std::string& name) const
    {
        return std::string(sg::transferDir) + "/" + name;
    }
    void serve(const std::string& name, const std::string& content) const
    {
        board.write("/run/bmcsim/tftp/192.0.2.10/" + name, content);
    }
    std::string served(const std::string& name) const
    {
        return board.read("/run/bmcsim/tftp/192.0.2.10/" + name);
    }
    // The transfer directory holds nothing but `names`.
    std::vector<std::string> left() const
    {
        std::vector<std::string> names;
        // The iterator leaves out only "." and "..", so a private directory left behind under its
        // ".get-" name would be listed as well.
        for (const auto& e : fs::directory_iterator(board.at(sg::transferDir))) {
            names.push_back(e.path().filename().string());
        }
        // Directory order is unspecified, and the tests compare with fixed lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempBoard board;
    // The detached process reports how a transfer ended only in its log, so the tests wait for
    // lines here before they look at any file.
    CapturedOutput err{STDERR_FILENO};
};

TEST_F(Transfers, AGetFetchesTheCleanedNameIntoTheTransferDirectoryOverAPlantedLink)
{
    serve("etcpasswd", "remote file\n");
    // The 0 says only that the transfer was started. The file may not be there until the log line
    // below has appeared.
    ASSERT_EQ(sg::runTftp("../../etc/passwd", "192.0.2.10", "-g"), 0);
    ASSERT_TRUE(err.waitFor("TFTP get of etcpasswd from 192.0.2.10 done\n"));
    EXPECT_EQ(board.read(transfer("etcpasswd")), "remote file\n");
    EXPECT_EQ(left(), std::vector<std::string>{"etcpasswd"}) << "the private directory is gone";
    const auto calls = board.read("/run/bmcsim/tftp/calls.jsonl");
    // The client's recorded arguments show that it writes to a private ".get-" directory and not
    // straight to the final name. The end of that directory's name is not known here, so the text
    // before it and the text after it are searched for separately.
    EXPECT_NE(
        calls.find("\"argv\":[\"/usr/bin/tftp\",\"-l\",\"" + board.at(transfer("")) + ".get-"),
        std::string::npos)
        << calls;
    EXPECT_NE(calls.find("/etcpasswd\",\"-r\",\"etcpasswd\",\"-g\",\"192.0.2.10\"]"),
              std::string::npos)
        << calls;

    // A link planted under the name is replaced, its target left alone.
    board.write("/etc/secret", "keep me\n");
    fs::create_symlink(board.at("/etc/secret"), board.at(transfer("cert.pem")));
    serve("cert.pem", "certificate\n");
    ASSERT_EQ(sg::runTftp("cert.pem", "192.0.2.10", "-g"), 0);
    ASSERT_TRUE(err.waitFor("TFTP get of cert.pem from 192.0.2.10 done\n"));
    // Reading the file would follow a link and find the certificate even if it had been written
    // through to the target. Only this check and the one on the target's content tell the two
    // apart.
    EXPECT_FALSE(fs::is_symlink(board.at(transfer("cert.pem"))));
    EXPECT_EQ(board.read(transfer("cert.pem")), "certificate\n");
    EXPECT_EQ(board.read("/etc/secret"), "keep me\n");

    // A file the server does not have leaves nothing behind.
    ASSERT_EQ(sg::runTftp("none.pem", "192.0.2.10", "-g"), 0);
    // The missing file was answered with 0 as well, since the server's refusal comes after the
    // caller has its answer.
    ASSERT_TRUE(err.waitFor("TFTP get of none.pem from 192.0.2.10 failed: exit status 1\n"));
    EXPECT_EQ(left(), (std::vector<std::string>{"cert.pem", "etcpasswd"}));
}

TEST_F(Transfers, APutSendsOnlyARegularFileOfTheTransferDirectory)
{
    board.write(transfer("unblock.req"), "request\n");
    ASSERT_EQ(sg::runTftp("unblock.req", "192.0.2.10", "-p"), 0);
    ASSERT_TRUE(err.waitFor("TFTP put of unblock.req to 192.0.2.10 done\n"));
    EXPECT_EQ(served("unblock.req"), "request\n");

    board.write("/etc/secret", "keep me\n");
    fs::create_symlink(board.at("/etc/secret"), board.at(transfer("leak.pem")));
    fs::create_directories(board.at(transfer("dir.pem")));
    // A link, a directory and a missing name are all refused with the return value itself, before
    // a process is made, unlike failures of the transfer.
    for (const char* name : {"leak.pem", "dir.pem", "missing.pem"}) {
        EXPECT_EQ(sg::runTftp(name, "192.0.2.10", "-p"), sg::resultBadArgument) << name;
        EXPECT_TRUE(err.waitFor(std::string("TFTP put: ") + name + " is not a regular file of "));
    }
    // The content behind the link must not have reached the server under the link's name.
    EXPECT_FALSE(fs::exists(board.at("/run/bmcsim/tftp/192.0.2.10/leak.pem")));
}

TEST_F(Transfers, BadArgumentsAreRefusedBeforeAnythingRuns)
{
    struct Case
    {
        const char* name;
        const char* server;
        const char* option;
        const char* log;
    };
    const Case cases[] = {
        {"/./..//", "192.0.2.10", "-g", "Filename or TFTP server address is empty\n"},
        {"cert.pem", "", "-p", "Filename or TFTP server address is empty\n"},
        {"-x", "192.0.2.10", "-g", "Filename or TFTP server address is invalid\n"},
        {"cert.pem", "-c", "-g", "Filename or TFTP server address is invalid\n"},
        {"cert.pem", "192.0.2.10", "", "TFTP put / get options empty\n"},
        {"cert.pem", "192.0.2.10", "-x", "TFTP neither put / get option specified -x\n"},
    };
    for (const auto& c : cases) {
        // Two pairs of rows share a message and the captured output keeps growing, so each row is
        // checked for exactly one line more than before. No wait is needed, because a refusal is
        // logged before the call returns.
        const auto before = err.count(c.log);
        EXPECT_EQ(sg::runTftp(c.name, c.server, c.option), sg::resultBadArgument) << c.name;
        EXPECT_EQ(err.count(c.log), before + 1) << c.log;
    }
    // The client records each run in this file, so its absence shows that none was started.
    EXPECT_FALSE(fs::exists(board.at("/run/bmcsim/tftp/calls.jsonl")));
    EXPECT_TRUE(left().empty());
}

TEST_F(Transfers, TheCallerIsAnsweredAtOnceAndTheOutcomeIsLoggedLater)
{
    // A server that does not answer: the client's own time-out.
    board.write(transfer("unblock.req"), "request\n");
    // The file has to exist, since a put of a missing one would be refused at once and never get
    // as far as the silent server.
    ASSERT_EQ(sg::runTftp("unblock.req", "198.51.100.7", "-p"), 0);
    ASSERT_TRUE(err.waitFor("TFTP put of unblock.req to 198.51.100.7 failed: exit status 1\n"));

    // A client that never ends is stopped at the time-out (3 s at this
    // scale).
    ::setenv("BMC_TIME_SCALE", "0.01", 1);
    // exec makes the sleep take the place of the shell, so that stopping the client's process ends
    // the sleep too and leaves no child behind.
    board.write(sg::tftpProgram, "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(board.at(sg::tftpProgram), fs::perms::owner_all);
    ASSERT_EQ(sg::runTftp("cert.pem", "192.0.2.10", "-g"), 0);
    // The message names the unscaled limit of 300 s, although the wait lasted 300 * 0.01 = 3 s.
    ASSERT_TRUE(
        err.waitFor("TFTP get of cert.pem from 192.0.2.10 failed: no end within 300 s, stopped\n"));
    ::setenv("BMC_TIME_SCALE", "0.1", 1);
    // The stopped get has cleared away its private directory, and no partial cert.pem was moved
    // into place.
    EXPECT_EQ(left(), std::vector<std::string>{"unblock.req"});

    // No client at all.
    fs::remove(board.at(sg::tftpProgram));
    // Still 0, because the client is started only in the detached process. Its absence shows as
    // exit status 127, the shell's usual code for a command that was not found.
    ASSERT_EQ(sg::runTftp("unblock.req", "192.0.2.10", "-p"), 0);
    ASSERT_TRUE(err.waitFor("TFTP put of unblock.req to 192.0.2.10 failed: exit status 127\n"));
}

} // namespace
