/*
 * Checks where log lines go, which levels are written, and what dumps, histograms and fatal
 * asserts look like. The log is one state per process, and its level and destination are settled
 * when QuorBpLogCreate runs, so a test prepares LOG_LEVEL and the marker files first and then
 * creates the log anew. Output is taken from captured standard error or from the log file and
 * matched by pattern, because stamps and source line numbers vary. Cases that abort, or that need
 * a process without a log, run in a child.
 */
#include "bplog.hpp"
#include "bpmem.hpp"
#include "platformtest/board.hpp"
#include "support.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bmc::bptest::Env;
using bmc::bptest::matching;
using bmc::bptest::texts;
using bmc::platformtest::TempBoard;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Hours, minutes, seconds and milliseconds, as in 12:34:56.789; the short form below keeps the
// three millisecond digits alone.
const std::string hmsStamp = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";
const std::string msecStamp = "[0-9]{3}";

// One combination of log name and marker files, with the destination and the stamp format that
// must follow from it.
struct Placement
{
    const char* what;
    const char* name;
    bool stdoutMarker;
    bool flashMarker;
    bool toFile;       // lines in /home/root/backplane/<name>.log
    std::string stamp; // on each line
};

// A log file needs a name and the flash marker without the stdout marker, which wins when both
// exist. The short stamp goes with a name and no markers; the other rows expect the full time.
const Placement placements[] = {
    {"no name", nullptr, false, true, false, hmsStamp},
    {"name, no marker", "bptest", false, false, false, msecStamp},
    {"stdout marker", "bptest", true, false, false, hmsStamp},
    {"flash marker", "bptest", false, true, true, hmsStamp},
    {"both markers", "bptest", true, true, false, hmsStamp},
};

struct Level
{
    const char* env; // LOG_LEVEL, null: unset
    // Written by the creation of the log itself, so they come before the test's own lines.
    std::vector<std::string> setLines;
    std::vector<std::string> written; // of one line per level written after creation
};

// Level words must match exactly: "debug" in lower case and the unknown "WARN" end at critical, as
// an unset variable does. The creation writes one line for each enabled level, from the most
// detailed down to critical.
const Level levels[] = {
    {nullptr, {"BpLogLevel set to critical level:1"}, {"CRITICAL"}},
    {"debug", {"BpLogLevel set to critical level:1"}, {"CRITICAL"}},
    {"WARN", {"BpLogLevel set to critical level:1"}, {"CRITICAL"}},
    {"ERROR",
     {"BpLogLevel set to error level:2", "BpLogLevel set to critical level:1"},
     {"CRITICAL", "ERROR"}},
    {"INFO",
     {"BpLogLevel set to info level:3", "BpLogLevel set to error level:2",
      "BpLogLevel set to critical level:1"},
     {"CRITICAL", "ERROR", "INFO"}},
    {"DEBUG",
     {"BpLogLevel set to debug level:4", "BpLogLevel set to info level:3",
      "BpLogLevel set to error level:2", "BpLogLevel set to critical level:1"},
     {"CRITICAL", "ERROR", "INFO", "DEBUG"}},
};

// Collects the message texts of all levels in the order of the output; the pattern [A-Z]+ takes
// the place of one level word.
std::vector<std::string> allTexts(const std::string& out)
{
    std::vector<std::string> all;
    for (const auto& line : bmc::bptest::lines(out)) {
        const auto t = texts(line + "\n", "[A-Z]+");
        all.insert(all.end(), t.begin(), t.end());
    }
    return all;
}

TEST(BpLog, LevelAndMarkersChooseWhatIsWrittenAndWhere)
{
    for (const auto& p : placements) {
        for (const auto& l : levels) {
            SCOPED_TRACE(std::string(p.what) + ", LOG_LEVEL " + (l.env ? l.env : "unset"));
            // A new board for each of the 30 combinations, so that no marker or log file is left
            // from the one before.
            TempBoard board;
            if (p.flashMarker) {
                board.write("/home/root/backplane/log-flash", "");
            }
            if (p.stdoutMarker) {
                board.write("/home/root/backplane/log-stdout", "");
            }
            Env level("LOG_LEVEL", l.env);
            // Capturing starts before the log is created, because the creation already writes the
            // lines that report the level.
            CaptureStderr();
            QuorBpLogCreate(p.name, 3);
            BP_CRITICAL("line %d", 1);
            BP_ERROR("line %d", 2);
            BP_INFO("line %d", 3);
            BP_DEBUG("line %d", 4);
            const std::string err = GetCapturedStderr();
            const std::string out = p.toFile ? board.read("/home/root/backplane/bptest.log") : err;
            if (p.toFile) {
                EXPECT_EQ(err, "");
            }
            EXPECT_EQ(bpLogContext().mode, 3);

            std::vector<std::string> expected = l.setLines;
            for (std::size_t i = 0; i < l.written.size(); ++i) {
                expected.push_back("line " + std::to_string(i + 1));
            }
            EXPECT_EQ(allTexts(out), expected);
            // Every line: stamp, level word, the writer's function and line.
            EXPECT_EQ(
                matching(out, p.stamp + " (CRITICAL|ERROR|INFO|DEBUG) [A-Za-z_]+\\.[0-9]+: .*")
                    .size(),
                expected.size());
            EXPECT_EQ(matching(out, p.stamp + " CRITICAL QuorBPSetLogLevel\\.[0-9]+: BpLogLevel "
                                              "set to critical level:1")
                          .size(),
                      1u);
            // TestBody is the function that the TEST macro generates around this code, hence the
            // name in the prefix. ERROR is the second level, so its line is there when at least
            // two levels are written.
            EXPECT_EQ(matching(out, p.stamp + " ERROR TestBody\\.[0-9]+: line 2").size(),
                      l.written.size() >= 2 ? 1u : 0u);
        }
    }
}

TEST(BpLog, NothingIsWrittenBeforeTheLogIsCreated)
{
    // In a process of its own: this one's log is made by the other tests.
    if (std::getenv("BPLOG_TEST_FRESH") != nullptr) {
        // Reached in the re-executed process. The level becomes the exit status, so status 0
        // stands for a level still at 0.
        BP_CRITICAL("too early");
        std::exit(bpLogContext().level);
    }
    // A plain fork would inherit a log made by an earlier test. Executing the binary again gives a
    // process with fresh globals, the filter limits it to this test, and the variable sends it
    // into the branch above.
    const auto fresh = bmc::bptest::inChild([] {
        ::setenv("BPLOG_TEST_FRESH", "1", 1);
        ::execl("/proc/self/exe", "bplog_test",
                "--gtest_filter=BpLog.NothingIsWrittenBeforeTheLogIsCreated", nullptr);
        // Reached when execl fails; a status other than 0 then fails the test.
        return 127;
    });
    EXPECT_EQ(fresh.status, 0) << "level 0";
    // GoogleTest reports on standard output, so an empty standard error means that the early
    // BP_CRITICAL wrote nothing.
    EXPECT_EQ(fresh.stderrText, "");
}

TEST(BpLog, ALogFileMadeAgainIsNew)
{
    TempBoard board;
    board.write("/home/root/backplane/log-flash", "");
    Env level("LOG_LEVEL", "ERROR");
    QuorBpLogCreate("again", 0);
    BP_ERROR("first");
    // The second creation empties the file: "first" is gone, and the line reporting the level
    // appears once, not twice.
    QuorBpLogCreate("again", 0);
    BP_ERROR("second");
    const auto t = texts(board.read("/home/root/backplane/again.log"), "ERROR");
    EXPECT_EQ(t, (std::vector<std::string>{"BpLogLevel set to error level:2", "second"}));
}

TEST(BpLog, ALogFileThatCannotBeOpenedLeavesTheLinesOnStandardError)
{
    TempBoard board;
    board.write("/home/root/backplane/log-flash", "");
    // A directory where the log file would be.
    board.write("/home/root/backplane/busy.log/x", "");
    // With the variable unset the level is critical, and yet the ERROR line about the file is
    // expected below: the notice must get out whatever level is asked for.
    Env level("LOG_LEVEL", nullptr);
    CaptureStderr();
    QuorBpLogCreate("busy", 0);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(matching(err, hmsStamp + " ERROR QuorBpLogCreate\\.[0-9]+: Is a directory, unable to "
                                       "open log file /home/root/backplane/busy.log, redirecting "
                                       "to stdout\\.")
                  .size(),
              1u)
        << err;
    // After falling back, the creation carries on and still sets the level.
    EXPECT_EQ(texts(err, "CRITICAL"),
              (std::vector<std::string>{"BpLogLevel set to critical level:1"}));
}

// One dump size, with the first and last row it must show; for a dump of a single row these are
// the same.
struct DumpCase
{
    int size;
    int isError;
    std::vector<std::string> rows; // first and last rows
    std::size_t rowCount;
};

TEST(BpLog, DumpsShowSixteenBytesARow)
{
    // Larger than the 65536 bytes a dump shows, so that the last case is cut. Byte i holds i
    // modulo 256, which makes a row's content follow from its offset: the row at 65520 (0xFFF0)
    // starts with f0.
    std::vector<uint8_t> data(70000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    // 16 bytes fill one row exactly. 20 bytes need a second row with 4 values and 12 fillers.
    // 70000 bytes are cut to 65536, which is 4096 rows, the last one at 65520.
    const DumpCase cases[] = {
        {16, 0, {"    0: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"}, 1},
        {20,
         1,
         {"    0: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f",
          "   16: 10 11 12 13 .. .. .. .. .. .. .. .. .. .. .. .."},
         2},
        {70000,
         0,
         {"    0: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f",
          "65520: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff"},
         4096},
    };
    Env level("LOG_LEVEL", "DEBUG");
    QuorBpLogCreate(nullptr, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Compared after the dump, so that guarded memory taken for the output and not given back
        // would show.
        const int before = QuorBpMemTotal();
        CaptureStderr();
        QuorBpLogDump(data.data(), c.size, "window", c.isError, "caller", 77);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(QuorBpMemTotal(), before);
        const auto rows = matching(err, "[ 0-9]{5}:( [0-9a-f.]{2}){16}");
        ASSERT_EQ(rows.size(), c.rowCount);
        EXPECT_EQ(rows.front(), c.rows.front());
        EXPECT_EQ(rows.back(), c.rows.back());
        char header[128];
        // The header names the caller passed in, not the dump function, whose name is in the
        // prefix one line earlier.
        std::snprintf(header, sizeof header, "BUFFER caller:77 window (%p), %d bytes",
                      static_cast<const void*>(data.data()), c.size);
        EXPECT_NE(err.find(std::string("\n") + header + "\n"), std::string::npos) << err;
        EXPECT_EQ(matching(err, hmsStamp + (c.isError ? " ERROR" : " DEBUG") +
                                    " QuorBpLogDump\\.[0-9]+: ")
                      .size(),
                  1u)
            << "the header starts on the line after the prefix";
        // The truncation notice and a dump marked as an error each add one ERROR line; no case
        // here has both.
        EXPECT_EQ(texts(err, "ERROR").size(), (c.size > 65536 ? 1u : 0u) + (c.isError ? 1u : 0u));
        if (c.size > 65536) {
            EXPECT_EQ(texts(err, "ERROR").front(), "buffer truncated to 65536 bytes.");
        }
    }
    CaptureStderr();
    // A size of 0 with a good buffer and a null buffer with a good size are both turned away with
    // one ERROR line. The buffer address varies, so the 19 characters before it and the size after
    // it are compared.
    QuorBpLogDump(data.data(), 0, "empty", 0, "caller", 1);
    QuorBpLogDump(nullptr, 4, "none", 0, "caller", 1);
    const auto ignored = texts(GetCapturedStderr(), "ERROR");
    ASSERT_EQ(ignored.size(), 2u);
    EXPECT_EQ(ignored[0].substr(0, 19), "ignoring dump, buf:");
    EXPECT_NE(ignored[0].find(", size 0"), std::string::npos);
    EXPECT_NE(ignored[1].find(", size 4"), std::string::npos);

    // A DEBUG dump is not shown at ERROR.
    Env error("LOG_LEVEL", "ERROR");
    // The changed variable takes effect through this new creation.
    QuorBpLogCreate(nullptr, 0);
    CaptureStderr();
    QuorBpLogDump(data.data(), 20, "window", 0, "caller", 77);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(BpLog, HistogramsShowTenBucketsARow)
{
    Env level("LOG_LEVEL", "DEBUG");
    QuorBpLogCreate(nullptr, 0);
    int counts[12] = {};
    // The 12 buckets over 0..120 are 10 wide. -3 is counted in the first bucket with 5, 150 in the
    // last with 119, 15 twice in bucket 1, 99 in bucket 9 and 100 in bucket 10.
    for (int v : {-3, 5, 15, 15, 99, 100, 119, 150}) {
        ASSERT_EQ(bpHistoAdd(v, counts, 12, 0, 120), 0);
    }
    CaptureStderr();
    QuorBpLogHistoDump("latency", counts, 12, 0, 120);
    // A row is labelled with the lower bounds of its first and last bucket, so buckets 0 to 9 read
    // 0..90 and the remaining two 100..110. The leading empty text comes from a line break ahead
    // of the title.
    EXPECT_EQ(texts(GetCapturedStderr(), "DEBUG"),
              (std::vector<std::string>{"", "latency Histogram",
                                        "     0..90  :    2    2    0    0    0    0    0    0    0"
                                        "    1",
                                        "   100..110 :    1    2"}));
}

struct HistoCase
{
    int v, n, min, max;
    int result;
    int bucket; // -1: nothing counted
};

TEST(BpLog, HistogramBucketsStayInsideTheArray)
{
    // Values outside the range go to the nearest end bucket. For 104 in 0..105, a whole width of
    // 105 / 10 = 10 would give bucket 10, one past the end; 9 is required. Refused with -1 are a
    // range too small for its buckets (5 over 10), a bucket count of 0 or less, and a minimum
    // above the maximum. In the last case the range itself does not fit an int.
    const HistoCase cases[] = {
        {5, 10, 0, 100, 0, 0},   {100, 10, 0, 100, 0, 9},
        {150, 10, 0, 100, 0, 9}, {-3, 10, 0, 100, 0, 0},
        {55, 10, 0, 100, 0, 5},  {104, 10, 0, 105, 0, 9},
        {99, 10, 0, 105, 0, 9},  {5, 10, 0, 5, -1, -1},
        {5, 0, 0, 100, -1, -1},  {5, -2, 0, 100, -1, -1},
        {0, 10, 10, 0, -1, -1},  {2147483647, 4, -2147483647 - 1, 2147483647, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.v << " in " << c.n << " buckets " << c.min << ".." << c.max);
        int counts[12] = {};
        EXPECT_EQ(bpHistoAdd(c.v, counts, c.n, c.min, c.max), c.result);
        // Looks at all 12 counters although no case uses more than 10, so that a count stored past
        // the end of the histogram is noticed.
        for (int b = 0; b < 12; ++b) {
            EXPECT_EQ(counts[b], b == c.bucket ? 1 : 0) << b;
        }
    }
}

TEST(BpLog, AFailedLockStopsTheProcessWithATrace)
{
    for (auto stopper : {QuorBpLogPml, QuorBpLogPmu}) {
        // The stopper must not return, so it runs in a child. If it did return, the status would
        // be 0 and not the negative signal number. The time scale shrinks scaled pauses to a
        // thousandth, down to 1 ms at the least.
        const auto r = bmc::bptest::inChild([stopper] {
            ::setenv("BMC_TIME_SCALE", "0.001", 1);
            QuorBpLogCreate("bptest", 0);
            stopper("bpLogLock", 42);
            return 0;
        });
        EXPECT_EQ(r.status, -SIGABRT);
        EXPECT_EQ(matching(r.stderrText, hmsStamp + " Assert bpLogLock          42: !rc").size(),
                  1u)
            << r.stderrText;
        // The trace and the message of the failed assertion must each appear once, next to the
        // log's own Assert line.
        EXPECT_EQ(matching(r.stderrText, "Obtained [0-9]+ stack frames\\.").size(), 1u);
        EXPECT_EQ(matching(r.stderrText, ".*Assertion `!rc' failed\\.").size(), 1u);
    }
}

TEST(BpLog, AClockThatFailsStopsTheProcess)
{
    const auto r = bmc::bptest::inChild([] {
        ::setenv("BMC_TIME_SCALE", "0.001", 1);
        ::setenv("LOG_LEVEL", "ERROR", 1);
        // The log is created while the clock still works, because the creation writes stamped
        // lines of its own.
        QuorBpLogCreate("bptest", 0);
        // Fails the way clock_gettime does, with -1 and errno set; the text for EINVAL opens the
        // expected message. A lambda without captures converts to the function pointer needed
        // here.
        bpSetClock([](clockid_t, timespec*) {
            errno = EINVAL;
            return -1;
        });
        BP_ERROR("never written");
        return 0;
    });
    EXPECT_EQ(r.status, -SIGABRT);
    // back() skips the ERROR line that the creation wrote when it set the level.
    EXPECT_EQ(texts(r.stderrText, "ERROR").back(), "Invalid argument,Assert: !rc") << r.stderrText;
    EXPECT_EQ(r.stderrText.find("never written"), std::string::npos);
}

} // namespace
