/*
 * Checks the log files that addSEL and addEventLog leave on a temporary board: exact SEL lines,
 * Redfish lines taken apart field by field, refused codes, and many writers at once. Each test
 * sets up its TempBoard before the first call and reads the logs back through it. SEL lines are
 * compared as whole strings; Redfish lines carry the current time, so they go through parse and
 * isTimestamp instead. The journal entries are not looked at.
 */
#include "evtrecord.hpp"
#include "platformtest/board.hpp"

#include <cctype>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bmc::platformtest::TempBoard;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline also returns a last line that lacks its "\n", so the count tells how many entries
    // there are, not how the file ends.
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The record a discrete sensor writes for the assertion of offset 2.
_IPMISEL assertion(uint8_t offset)
{
    _IPMISEL r{};
    r.recordID = 0x0001;
    r.recordType = 0x02;
    r.timeStamp = 0;
    r.generatorID = 0x0020;
    r.eventMsgRevision = 0x00;
    r.sensorType = 0x07;
    r.sensorNumber = 0x01;
    // Bit 7 is clear, which makes this an assertion; a test that wants the opposite sets it.
    r.eventDirType = 0x6F;
    r.eventData1 = offset;
    r.eventData2 = 0xFF;
    r.eventData3 = 0xFF;
    return r;
}

TEST(Sel, EachEntryIsOneLineOfRecordNameAndPath)
{
    TempBoard board;
    ASSERT_EQ(addSEL(assertion(2), {"CPU1_Status", "/xyz/openbmc_project/sensors/cpu/CPU1_Status",
                                    0x03, 0x01, 0, 0}),
              0);
    _IPMISEL deassertion = assertion(2);
    // 0x6F with bit 7 set is 0xEF, the "ef" in the second expected line.
    deassertion.eventDirType |= 0x80;
    deassertion.generatorID = 0x00B1;
    ASSERT_EQ(addSEL(deassertion, {"CPU 1\nStatus", "/xyz/openbmc_project/sensors/cpu/x y", 3, 1}),
              0);
    const auto log = lines(board.read("/var/log/ipmi_sel"));
    ASSERT_EQ(log.size(), 2u);
    // Multi-byte fields show their low byte first: recordID 0x0001 reads "0100" and generatorID
    // 0x0020 reads "2000".
    EXPECT_EQ(log[0], "0100020000000020000007016f02ffff CPU1_Status "
                      "/xyz/openbmc_project/sensors/cpu/CPU1_Status");
    // The blank and the line end in "CPU 1\nStatus" each become one "_", so the entry stays a
    // single line of three fields.
    EXPECT_EQ(log[1], "01000200000000b100000701ef02ffff CPU_1_Status "
                      "/xyz/openbmc_project/sensors/cpu/x_y");
}

// ISO 8601 with microseconds and offset: 2024-05-01T12:34:56.123456+02:00.
bool isTimestamp(const std::string& t)
{
    // In this pattern "d" stands for a digit and "+" for either sign; other characters must match
    // exactly. Only the shape is checked, so a month of 99 would pass.
    const std::string form = "dddd-dd-ddTdd:dd:dd.dddddd+dd:dd";
    if (t.size() != form.size()) {
        return false;
    }
    for (std::size_t i = 0; i < form.size(); ++i) {
        const bool ok = form[i] == 'd'   ? std::isdigit(static_cast<unsigned char>(t[i])) != 0
                        : form[i] == '+' ? (t[i] == '+' || t[i] == '-')
                                         : t[i] == form[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The health-fault monitor's reading of a Redfish line: time stamp, a
// space, the MessageId with its registry name and key, the arguments.
struct Parsed
{
    std::string timestamp;
    std::vector<std::string> idParts;
    std::vector<std::string> args;
};

Parsed parse(const std::string& line)
{
    Parsed p;
    // The first blank ends the time stamp, and later ones belong to the arguments. Without a
    // blank, npos + 1 wraps to 0 and both parts become the whole line.
    const auto space = line.find(' ');
    p.timestamp = line.substr(0, space);
    std::string message = line.substr(space + 1);
    std::vector<std::string> fields;
    std::stringstream in(message);
    for (std::string f; std::getline(in, f, ',');) {
        fields.push_back(f);
    }
    // "Quor.1.0.SWC9021" splits into four parts, the code being the last. at(0) throws when the
    // message is empty, rather than reading past the vector.
    std::stringstream id(fields.at(0));
    for (std::string part; std::getline(id, part, '.');) {
        p.idParts.push_back(part);
    }
    p.args.assign(fields.begin() + 1, fields.end());
    return p;
}

struct EventCase
{
    const char* messageId;
    const char* code;
    std::vector<std::string> args;
    std::vector<std::string> expectedArgs;
};

// The order matters: the test logs these in turn and matches line i with entry i. Leading blanks
// in an argument are expected to survive.
const EventCase events[] = {
    {"CPLD.Embedded.1", "SWC9021", {}, {}},
    {"ZUB.ME.ROT.1",
     "SWC9032",
     {" Integrity check was unsuccessful."},
     {" Integrity check was unsuccessful."}},
    {"CPLD.UPDFAIL.1", "RED150", {"CPLD", "1.02.3"}, {"CPLD", "1.02.3"}},
    // A line end inside an argument cannot start a forged entry.
    {"CPLD.UPDFIN.1",
     "RED025",
     {"CPLD", "9.9\n2024-01-01T00:00:00.000000+00:00 Quor.1.0.CRIT0001"},
     {"CPLD", "9.9 2024-01-01T00:00:00.000000+00:00 Quor.1.0.CRIT0001"}},
};

TEST(EventLog, EntriesAreRedfishLinesKeyedByTheMessageCode)
{
    TempBoard board;
    for (const auto& e : events) {
        ASSERT_EQ(addEventLog(1, e.messageId, e.code, e.args), 0) << e.code;
    }
    const auto log = lines(board.read("/var/log/redfish"));
    // Asserted before the loop, because events is indexed by line number there.
    ASSERT_EQ(log.size(), std::size(events));
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(log[i]);
        const Parsed p = parse(log[i]);
        EXPECT_TRUE(isTimestamp(p.timestamp)) << p.timestamp;
        ASSERT_EQ(p.idParts.size(), 4u);
        EXPECT_EQ(p.idParts[0], "Quor");
        EXPECT_EQ(p.idParts[3], events[i].code);
        EXPECT_EQ(p.args, events[i].expectedArgs);
    }
}

TEST(EventLog, CodesThatAreNoRegistryKeyAreRefused)
{
    TempBoard board;
    // Each code fails for a reason of its own: empty, a blank, a dot, a comma, a line end, bytes
    // outside ASCII, and 36 characters where 32 is the limit.
    for (const char* code : {"", "SWC 9032", "SWC.9032", "SW,C", "SWC9032\n", "ÄBC123",
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"}) {
        EXPECT_NE(addEventLog(1, "X.Y.1", code, {"a"}), 0) << code;
    }
    EXPECT_EQ(board.read("/var/log/redfish"), "");
}

TEST(EventLog, WritersInManyProcessesAndThreadsNeitherLoseNorMixLines)
{
    TempBoard board;
    constexpr int processes = 6;
    constexpr int threads = 4;
    constexpr int perThread = 50;
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
        pids.push_back(bmc::platformtest::startChild([p] {
            std::vector<std::thread> workers;
            bool ok = true;
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([p, t, &ok] {
                    // Each process writes its own letter, so a line mixed from two processes would
                    // hold two different letters.
                    const std::string arg(200, static_cast<char>('a' + p));
                    for (int i = 0; i < perThread; ++i) {
                        if (addEventLog(0, "T.T.1", "TST" + std::to_string(t), {arg}) != 0 ||
                            addSEL(assertion(static_cast<uint8_t>(i % 15)), {"s", "/p"}) != 0) {
                            ok = false;
                        }
                    }
                });
            }
            // The workers use `ok` by reference, so they must all end before it is read and goes
            // out of scope.
            for (auto& w : workers) {
                w.join();
            }
            return ok ? 0 : 1;
        }));
    }
    for (pid_t pid : pids) {
        ASSERT_EQ(bmc::platformtest::waitChild(pid), 0);
    }
    const auto redfish = lines(board.read("/var/log/redfish"));
    // 6 processes with 4 threads of 50 rounds make 1200 lines in each log; a lost line shows up
    // here.
    EXPECT_EQ(redfish.size(), std::size_t{processes * threads * perThread});
    // Each line whole: time stamp, MessageId, one argument of 200 equal letters.
    for (const auto& line : redfish) {
        const Parsed p = parse(line);
        ASSERT_TRUE(isTimestamp(p.timestamp)) << line;
        ASSERT_EQ(p.idParts.size(), 4u) << line;
        ASSERT_EQ(p.args.size(), 1u) << line;
        // Comparing with 200 copies of the argument's own first letter catches both a cut and a
        // mixed line without knowing which process wrote it.
        EXPECT_EQ(p.args[0], std::string(200, p.args[0].front())) << line;
    }
    const auto sel = lines(board.read("/var/log/ipmi_sel"));
    EXPECT_EQ(sel.size(), std::size_t{processes * threads * perThread});
}

} // namespace
