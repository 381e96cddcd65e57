// The power library stand-in: the logger's filter and line form, the
// platform queries and their settings, the call record.

#include "platformtest/board.hpp"
#include "powerpelma.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bmc::platformtest::TempBoard;

// What the code under test writes to standard error while it lives.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        char name[] = "/tmp/stderr.XXXXXX";
        file_ = ::mkstemp(name);
        ::unlink(name);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_, STDERR_FILENO);
    }
    ~StderrCapture()
    {
        restore();
        ::close(file_);
    }
    std::string text()
    {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = ::pread(file_, buf, sizeof buf, at)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int file_ = -1;
    int saved_ = -1;
};

// Puts the logger back to its state at load.
void resetLogger()
{
    updateSeverity(2);
    clearLogSource();
}

struct FilterCase
{
    const char* what;
    int severity;
    std::vector<int> sources; // added after a clear
    int level;
    int source;
    bool written;
};

const FilterCase filterCases[] = {
    {"level at the severity", 4, {}, 4, 59, true},
    {"level below the severity", 4, {}, 1, 59, true},
    {"level above the severity", 4, {}, 5, 59, false},
    {"severity 0 writes nothing", 0, {}, 1, 59, false},
    {"no source added: any source", 6, {}, 6, 100, true},
    {"added source", 6, {59, 66}, 5, 66, true},
    {"source not added", 6, {59, 66}, 5, 65, false},
    {"bad source added is ignored", 6, {-1, 256}, 5, 65, true},
    {"bad source with a filter", 6, {59, 300}, 5, 300, false},
    {"message with a bad source", 6, {}, 1, -3, false},
    {"message with a source past the end", 6, {}, 1, 256, false},
    {"last valid source", 6, {255}, 1, 255, true},
};

TEST(Logger, WritesAMessageOnlyWhenItsLevelAndSourcePass)
{
    TempBoard board;
    for (const auto& c : filterCases) {
        SCOPED_TRACE(c.what);
        resetLogger();
        updateSeverity(c.severity);
        for (int s : c.sources) {
            addLogSource(s);
        }
        StderrCapture err;
        wattsuite_logger(c.level, c.source, "%s marker %d", "probe", 7);
        const bool written = err.text().find("probe marker 7") != std::string::npos;
        EXPECT_EQ(written, c.written);
    }
    resetLogger();
}

TEST(Logger, ClearingTheSourcesLetsEverySourceThroughAgain)
{
    TempBoard board;
    resetLogger();
    updateSeverity(5);
    addLogSource(59);
    clearLogSource();
    StderrCapture err;
    wattsuite_logger(5, 83, "after clear");
    EXPECT_NE(err.text().find("after clear"), std::string::npos);
    resetLogger();
}

TEST(Logger, OneLinePerMessageWithLevelWordAndSource)
{
    TempBoard board;
    resetLogger();
    updateSeverity(6);
    std::string text;
    {
        StderrCapture err;
        wattsuite_logger(1, 59, "[%s]:Starting power service:", "initialize");
        wattsuite_logger(2, 66, "%s, Error\n\n", "PowerDPreStart");
        wattsuite_logger(6, 100, "%s", "percent %s %n stays text");
        text = err.text();
    }
    EXPECT_EQ(text, "CRITICAL[59]: [initialize]:Starting power service:\n"
                    "ERROR[66]: PowerDPreStart, Error\n"
                    "TRACE[100]: percent %s %n stays text\n");

    // An over-long message is cut, never overflows, and still ends its line.
    const std::string longText(5000, 'x');
    StderrCapture err;
    wattsuite_logger(1, 1, "%s", longText.c_str());
    const std::string cut = err.text();
    EXPECT_LT(cut.size(), 1100u);
    EXPECT_EQ(cut.back(), '\n');
    resetLogger();
}

TEST(Logger, SettingChangesAreRecorded)
{
    TempBoard board;
    updateSeverity(4);
    addLogSource(59);
    addLogSource(900);
    clearLogSource();
    std::istringstream lines(board.read("/run/bmcsim/power/calls.jsonl"));
    std::vector<nlohmann::json> calls;
    for (std::string line; std::getline(lines, line);) {
        calls.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], nlohmann::json({{"call", "updateSeverity"}, {"level", 4}}));
    EXPECT_EQ(calls[1], nlohmann::json({{"call", "addLogSource"}, {"source", 59}}));
    EXPECT_EQ(calls[2], nlohmann::json({{"call", "clearLogSource"}}));
    resetLogger();
}

struct QueryCase
{
    const char* what;
    const char* settings; // nullptr: no settings file
    int generation;
    int platformType;
    int biosDone;
};

const QueryCase queryCases[] = {
    {"no settings", nullptr, 5, 0, 1},
    {"empty settings", "{}", 5, 0, 1},
    {"set", R"({"generation": 4, "platform_type": 9, "bios_post_done": 0})", 4, 9, 0},
    {"non-zero POST state", R"({"bios_post_done": 7})", 5, 0, 1},
    {"wrong kinds fall back", R"({"generation": "4", "platform_type": 1.5})", 5, 0, 1},
    {"out of range falls back", R"({"generation": -1, "platform_type": 4294967296})", 5, 0, 1},
    {"not JSON", "{generation", 5, 0, 1},
    {"not an object", "[4]", 5, 0, 1},
};

TEST(Queries, FollowTheSettingsAndFallBackToTheDefaults)
{
    for (const auto& c : queryCases) {
        SCOPED_TRACE(c.what);
        TempBoard board;
        if (c.settings != nullptr) {
            board.write("/run/bmcsim/power/settings.json", c.settings);
        }
        StderrCapture err; // bad settings are reported there
        EXPECT_EQ(Quor_get_generation(), c.generation);
        EXPECT_EQ(Quor_get_platform_type(), c.platformType);
        EXPECT_EQ(isBIOSdonePOST(), c.biosDone);
    }
}

} // namespace
