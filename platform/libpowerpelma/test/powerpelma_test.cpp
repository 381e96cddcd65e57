// The power library stand-in: the logger's filter and line form, the
// platform queries and their settings, the call record.

#include "platformtest/power.hpp"
#include "powerpelma.h"
#include "powerpelma_sim.h"
#include "segmem.h"
#include "testing/capture.hpp"
#include "testing/wait.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bmc::platformtest::PowerBoard;
using bmc::testing::CapturedOutput;
using bmc::testing::waitFor;
using namespace std::chrono_literals;

// Puts the logger back to its state at load.
void resetLogger()
{
    // The logger's settings are global to the process and would carry over into the next test.
    // Severity 2 and no filter are the values it starts with.
    updateSeverity(2);
    clearLogSource();
}

// One message sent under given logger settings, and whether it should come out.
struct FilterCase
{
    const char* what;
    int severity;
    std::vector<int> sources; // added after a clear
    int level;
    int source;
    bool written;
};

// Sources 59 and 66 lie in different 64-bit words of the filter, 65 is the neighbour bit of 66,
// and 255 is the last bit of the last word. The rows with -1, 256, 300 and -3 check that numbers
// outside the range neither switch the filter on nor get a message through.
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
    PowerBoard board;
    for (const auto& c : filterCases) {
        SCOPED_TRACE(c.what);
        // Added sources pile up, so without this reset the filter of one row would decide the
        // next.
        resetLogger();
        updateSeverity(c.severity);
        for (int s : c.sources) {
            addLogSource(s);
        }
        // Capturing starts after the sources were added, so the complaints about bad ones stay out
        // of the text.
        CapturedOutput err(2);
        wattsuite_logger(c.level, c.source, "%s marker %d", "probe", 7);
        const bool written = err.text().find("probe marker 7") != std::string::npos;
        EXPECT_EQ(written, c.written);
    }
    resetLogger();
}

TEST(Logger, ClearingTheSourcesLetsEverySourceThroughAgain)
{
    PowerBoard board;
    resetLogger();
    updateSeverity(5);
    addLogSource(59);
    clearLogSource();
    CapturedOutput err(2);
    // Source 83 was never added, so it gets through only if the clear removed the filter and not
    // just the bit of 59.
    wattsuite_logger(5, 83, "after clear");
    EXPECT_NE(err.text().find("after clear"), std::string::npos);
    resetLogger();
}

TEST(Logger, OneLinePerMessageWithLevelWordAndSource)
{
    PowerBoard board;
    resetLogger();
    // Severity 6 is needed for the message of level 6 below.
    updateSeverity(6);
    std::string text;
    {
        CapturedOutput err(2);
        wattsuite_logger(1, 59, "[%s]:Starting power service:", "initialize");
        // The two line breaks at the end must shrink to one in the output.
        wattsuite_logger(2, 66, "%s, Error\n\n", "PowerDPreStart");
        // The percent signs are in the argument and not in the format, so they must come out
        // unchanged.
        wattsuite_logger(6, 100, "%s", "percent %s %n stays text");
        text = err.text();
    }
    EXPECT_EQ(text, "CRITICAL[59]: [initialize]:Starting power service:\n"
                    "ERROR[66]: PowerDPreStart, Error\n"
                    "TRACE[100]: percent %s %n stays text\n");

    // An over-long message is cut, never overflows, and still ends its line.
    const std::string longText(5000, 'x');
    CapturedOutput err(2);
    wattsuite_logger(1, 1, "%s", longText.c_str());
    const std::string cut = err.text();
    // The text is cut to 1023 characters; with the 13 of "CRITICAL[1]: " and the line break that
    // makes 1037.
    EXPECT_LT(cut.size(), 1100u);
    EXPECT_EQ(cut.back(), '\n');
    resetLogger();
}

TEST(Logger, SettingChangesAreRecorded)
{
    PowerBoard board;
    // No reset comes first here, because updateSeverity and clearLogSource would add their own
    // lines to the record being counted.
    updateSeverity(4);
    addLogSource(59);
    // Source 900 is refused before it is recorded, so four calls leave three lines.
    addLogSource(900);
    clearLogSource();
    const auto calls = board.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], nlohmann::json({{"call", "updateSeverity"}, {"level", 4}}));
    EXPECT_EQ(calls[1], nlohmann::json({{"call", "addLogSource"}, {"source", 59}}));
    EXPECT_EQ(calls[2], nlohmann::json({{"call", "clearLogSource"}}));
    resetLogger();
}

// The settings file of one board and the answers of the three queries under it.
struct QueryCase
{
    const char* what;
    const char* settings; // nullptr: no settings file
    int generation;
    int platformType;
    int biosDone;
};

// The defaults are generation 5, platform type 0 and POST done. A POST state of 7 must come out as
// 1, since the query gives only 0 or 1, and a file that cannot be parsed acts like an empty one.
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
        // Each row gets its own board, as the row without settings relies on finding no file.
        PowerBoard board;
        if (c.settings != nullptr) {
            board.write("/run/bmcsim/power/settings.json", c.settings);
        }
        CapturedOutput err(2); // bad settings are reported there
        EXPECT_EQ(Quor_get_generation(), c.generation);
        EXPECT_EQ(Quor_get_platform_type(), c.platformType);
        EXPECT_EQ(isBIOSdonePOST(), c.biosDone);
    }
}

uint8_t shmByte(int segment, int offset)
{
    // The start value differs from all the bytes the tests wait for, so a read that fails cannot
    // pass for a match.
    uint8_t b = 0xEE;
    EXPECT_EQ(Quor_shm_memread(segment, &b, offset, 1), 0);
    return b;
}

// The library's threads are gone at the end of each test that makes them.
struct Threads
{
    // As a destructor this also runs when an ASSERT leaves the test early. Tests declare it after
    // the board, so the threads stop while the board still exists.
    ~Threads() { powerpelma_sim_stop(); }
};

// Atomic because a thread of the library counts while the test reads.
std::atomic<int> customRuns{0};
void* customTask(void*)
{
    ++customRuns;
    return nullptr;
}

// Builds a full table whose last entry can be swapped for a test's own function; its name stays
// "PsuLogFaultsErrors" all the same. The pointers lead to the global block, which outlives the
// threads.
PowerTaskTable table(PowerTaskEntry last = PsuLogFaultsErrors)
{
    PowerTaskTable t{};
    const PowerTaskEntry entries[] = {PowerEventThread, ReadPsuData, ReadPowerMonitorData, last};
    const char* names[] = {"PowerEventThread", "ReadPsuData", "ReadPowerMonitorData",
                           "PsuLogFaultsErrors"};
    // Both arrays above have four elements, so they must grow along with POWER_TASK_COUNT.
    for (int i = 0; i < POWER_TASK_COUNT; ++i) {
        t.tasks[i].entry = entries[i];
        t.tasks[i].argument = &gPowerdInfo;
        std::strcpy(t.tasks[i].name, names[i]);
    }
    return t;
}

TEST(ImmortalThreads, RunTheirTasksThenMarkTheLibraryActiveAndWritePresence)
{
    PowerBoard board;
    Threads threads;
    // The index in the array is the slot number.
    board.write("/run/bmcsim/power/settings.json", R"({"presence": [1, 0, 3, 0, 0, 9]})");
    auto t = table(customTask);
    customRuns = 0;
    ASSERT_EQ(QuorCreateImmortalThreads(&t, 4), 0);
    // The flag must be seen first: the presence bytes checked below are written by ReadPsuData on
    // another thread.
    ASSERT_TRUE(waitFor([] { return shmByte(16, 656) == 1; }));
    // The tasks run again and again, so the count may already be above 1.
    EXPECT_GE(customRuns.load(), 1);
    const uint8_t expected[] = {1, 0, 3, 0, 0, 9};
    for (int i = 0; i < 6; ++i) {
        // Slot 2, for example, is read at 416 + 2 * 796 = 2008.
        EXPECT_EQ(shmByte(3, 416 + 796 * i), expected[i]) << "slot " << i;
    }
    // A second set of threads is refused.
    EXPECT_NE(QuorCreateImmortalThreads(&t, 4), 0);

    // The presence follows the board on the next pass.
    board.write("/run/bmcsim/power/settings.json", R"({"presence": [0, 0, 0, 0, 0, 1]})");
    // Slot 0 goes from 1 to 0 and slot 5 from 9 to 1, so both bytes show that a later pass read
    // the new file.
    ASSERT_TRUE(waitFor([] { return shmByte(3, 416) == 0 && shmByte(3, 416 + 796 * 5) == 1; }));
    EXPECT_EQ(shmByte(16, 252), 0) << "no status words in the settings: none written";

    // The supplies' status words, little-endian at 252 and 254.
    board.write("/run/bmcsim/power/settings.json", R"({"psu_status": [32769, 9]})");
    // 32769 is 0x8001, so its low byte 0x01 comes first. All four bytes are polled together
    // because the two words are written one after the other.
    ASSERT_TRUE(waitFor([] {
        return shmByte(16, 252) == 0x01 && shmByte(16, 253) == 0x80 && shmByte(16, 254) == 0x09 &&
               shmByte(16, 255) == 0;
    }));

    const auto created = board.calls("QuorCreateImmortalThreads");
    ASSERT_FALSE(created.empty());
    // Index 0 is the accepted call; the refused second one is in the record as well.
    EXPECT_EQ(created[0]["tasks"], nlohmann::json({"PowerEventThread", "ReadPsuData",
                                                   "ReadPowerMonitorData", "PsuLogFaultsErrors"}));
}

TEST(ImmortalThreads, ABadTableOrAnInjectedFailureStartsNothing)
{
    struct Case
    {
        const char* what;
        const char* settings;
        int count;
        bool nullEntry;
    };
    // Counts 0 and 5 lie just outside the range of a table with four tasks, and the last row has a
    // full count but a hole in the table.
    const Case cases[] = {
        {"injected failure", R"({"results": {"QuorCreateImmortalThreads": -1}})", 4, false},
        {"count 0", "{}", 0, false},
        {"count 5", "{}", 5, false},
        {"missing entry function", "{}", 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PowerBoard board;
        Threads threads;
        board.write("/run/bmcsim/power/settings.json", c.settings);
        auto t = table();
        if (c.nullEntry) {
            // Tasks 0 and 1 remain valid, so this row shows that the tasks before the bad one are
            // not started either.
            t.tasks[2].entry = nullptr;
        }
        CapturedOutput err(2);
        EXPECT_NE(QuorCreateImmortalThreads(&t, c.count), 0);
        std::this_thread::sleep_for(50ms); // a thread started by mistake would mark it by now
        EXPECT_EQ(shmByte(16, 656), 0);
    }
    // The null table is tried outside the loop because each row there passes a real one.
    CapturedOutput err(2);
    EXPECT_NE(QuorCreateImmortalThreads(nullptr, 4), 0);
}

TEST(TaskThreads, RunQueuedTasksAndPwrNotifyNMPBRecordsTheCap)
{
    PowerBoard board;
    Threads threads;
    {
        CapturedOutput err(2);
        EXPECT_NE(AddTask_ext("PwrNotifyNMPB", PwrNotifyNMPB, &gPowerdInfo, 6), 0)
            << "queued without task threads";
        // 0 and 65 are the nearest counts outside the accepted 1 to 64.
        EXPECT_NE(QuorCreateTaskThreads(0), 0);
        EXPECT_NE(QuorCreateTaskThreads(65), 0);
    }
    ASSERT_EQ(QuorCreateTaskThreads(6), 0);
    {
        CapturedOutput err(2);
        EXPECT_NE(QuorCreateTaskThreads(6), 0) << "a second pool";
    }
    // The block is filled before the task is queued, since the task reads it on another thread.
    gPowerdInfo.powerCapEnabled = 1;
    gPowerdInfo.userPowerCap = 450;
    ASSERT_EQ(AddTask_ext("PwrNotifyNMPB", PwrNotifyNMPB, &gPowerdInfo, 6), 0);
    // The record line is the sign that the task has run, as AddTask_ext returns without waiting
    // for it.
    ASSERT_TRUE(waitFor([&] { return !board.calls("PwrNotifyNMPB").empty(); }));
    EXPECT_EQ(
        board.calls("PwrNotifyNMPB")[0],
        nlohmann::json({{"call", "PwrNotifyNMPB"}, {"powerCapEnabled", 1}, {"userPowerCap", 450}}));
    const auto added = board.calls("AddTask_ext");
    // The last entry is taken because the attempt without task threads was recorded too.
    EXPECT_EQ(added.back()["name"], "PwrNotifyNMPB");
    EXPECT_EQ(added.back()["priority"], 6);

    // An injected failure queues nothing.
    board.write("/run/bmcsim/power/settings.json", R"({"results": {"AddTask_ext": 3}})");
    gPowerdInfo.userPowerCap = 500;
    // The injected 3 must come back unchanged and not as a general -1.
    EXPECT_EQ(AddTask_ext("PwrNotifyNMPB", PwrNotifyNMPB, &gPowerdInfo, 6), 3);
    std::this_thread::sleep_for(50ms);
    // A second line, with the cap 500, would mean that the refused task had run.
    EXPECT_EQ(board.calls("PwrNotifyNMPB").size(), 1u);
    // The block is global, so it is emptied for the tests that follow.
    gPowerdInfo = PowerdInfo{};
}

// The threads of this process, as the kernel counts them.
std::size_t threadCount()
{
    std::size_t n = 0;
    // The directory has one entry per thread, the main thread included.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// A counter of its own, so that runs of customTask in another test do not mix in.
std::atomic<int> queuedRuns{0};
void* queuedTask(void*)
{
    ++queuedRuns;
    return nullptr;
}

// A task queued while the immortal threads sit in their pause between two
// runs still reaches a task thread; the task threads are started as the
// queue needs them, up to the count asked for.
TEST(TaskThreads, QueuedTasksRunBesideTheImmortalThreadsOnThreadsStartedAsNeeded)
{
    PowerBoard board;
    Threads threads;
    auto t = table();
    ASSERT_EQ(QuorCreateImmortalThreads(&t, 4), 0);
    ASSERT_TRUE(waitFor([] { return shmByte(16, 656) == 1; })); // all of them paused since
    // Counted once the immortal threads are up, so any later growth comes from the task threads.
    const std::size_t before = threadCount();
    ASSERT_EQ(QuorCreateTaskThreads(6), 0);
    EXPECT_EQ(threadCount(), before) << "no task thread before a task";
    queuedRuns = 0;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(AddTask_ext("queued", queuedTask, nullptr, 6), 0);
        // Each task has run before the next is queued, so one task thread can serve all three.
        ASSERT_TRUE(waitFor([i] { return queuedRuns.load() == i; })) << "task " << i;
    }
    // Six were allowed, but only one more thread than before may exist.
    EXPECT_EQ(threadCount(), before + 1) << "one task at a time needs one task thread";
}

// Calls each function twice, first without settings and then with an injected result, and compares
// both the return value and the record. The part after the loop checks the extra values that two
// of the calls record.
TEST(StartupCalls, AnswerTheirDefaultsOrTheInjectedResult)
{
    struct Case
    {
        const char* call;
        std::function<int()> run;
        int normal;
    };
    int rbw = 7;
    const Case cases[] = {
        {"PowerManagerInit", [] { return PowerManagerInit(&gPowerdInfo); }, 0},
        {"init_rbw_table", [] { return init_rbw_table(); }, 1},
        {"PowerPSUMgmtInit", [&] { return PowerPSUMgmtInit(&gPowerdInfo, &rbw); }, 0},
        {"PowerMonInit", [] { return PowerMonInit(&gPowerdInfo); }, 0},
        {"InitPsuMgmtSem", [] { return InitPsuMgmtSem(); }, 0},
        {"checkPSUDiscovery", [] { return checkPSUDiscovery(); }, 0},
        {"ZUB_VirtualAcCycleReq_IPCProv", [] { return ZUB_VirtualAcCycleReq_IPCProv(); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        PowerBoard board;
        EXPECT_EQ(c.run(), c.normal);
        // The value -9 is no call's normal answer, so getting it back proves that the injection
        // was used.
        board.write("/run/bmcsim/power/settings.json",
                    std::string(R"({"results": {")") + c.call + R"(": -9}})");
        EXPECT_EQ(c.run(), -9);
        const auto record = board.calls(c.call);
        ASSERT_EQ(record.size(), 2u);
        EXPECT_EQ(record[0]["result"], c.normal);
        EXPECT_EQ(record[1]["result"], -9);
    }
    PowerBoard board;
    const uint8_t running = 1;
    // PowerManagerInit takes the host's power state from byte 451 of segment 5, so this 1 must
    // show up in its record.
    ASSERT_EQ(Quor_shm_memwrite(5, &running, 451, 1), 0);
    PowerManagerInit(&gPowerdInfo);
    EXPECT_EQ(board.calls("PowerManagerInit")[0]["hostPowerState"], 1);
    PowerPSUMgmtInit(&gPowerdInfo, &rbw);
    // A null pointer is allowed and must be recorded as null and not as a number.
    PowerPSUMgmtInit(&gPowerdInfo, nullptr);
    const auto record = board.calls("PowerPSUMgmtInit");
    EXPECT_EQ(record[0]["rbwTableStatus"], 7);
    EXPECT_TRUE(record[1]["rbwTableStatus"].is_null());
}

TEST(Requests, RecordTheirRequestBytes)
{
    PowerBoard board;
    MeRecoveryRequest me{};
    // On a little-endian machine the command is recorded as "04030201", and the parameter as "ab"
    // followed by three zero bytes.
    me.command = 0x01020304;
    me.parameter = 0xAB;
    EXPECT_EQ(Defer_QuorPowerMERecovery_IPCProv(1, &me, 0, 0), 0);
    // The braces set the fields the test does not name to zero, which the comparison of the whole
    // request needs.
    HwRotStatusRequest rot{};
    rot.recoveryStatus = 5;
    rot.operationType = 3;
    board.write("/run/bmcsim/power/settings.json",
                R"({"results": {"QuorHWROTStatus_IPCProv": 2}})");
    EXPECT_EQ(QuorHWROTStatus_IPCProv(1, &rot, 0, 0), 2);

    const auto meCall = board.calls("Defer_QuorPowerMERecovery_IPCProv");
    ASSERT_EQ(meCall.size(), 1u);
    EXPECT_EQ(meCall[0]["request"], "04030201ab000000");
    EXPECT_EQ(meCall[0]["instance"], 1);
    const auto rotCall = board.calls("QuorHWROTStatus_IPCProv");
    ASSERT_EQ(rotCall.size(), 1u);
    // In these 24 bytes the recovery status 5 stands at byte 12 and the operation type 3 at byte
    // 20.
    EXPECT_EQ(rotCall[0]["request"], "000000000000000000000000050000000000000003000000");
    EXPECT_EQ(rotCall[0]["result"], 2);
}

// What the update callback saw: (progress, status, on the caller's thread).
struct Seen
{
    int progress;
    int status;
    bool callerThread;
    // Lets a whole vector of callbacks be compared with the expected one.
    bool operator==(const Seen&) const = default;
};
// Guards the list below, which a task thread may fill while the test reads it.
std::mutex seenMutex;
std::vector<Seen> seen;
// Set by the test before it starts the update, so the callback only reads it.
std::thread::id callerThread;

int recordProgress(void* context, int progress, int status)
{
    // The library has no context to give and passes null in each callback.
    EXPECT_EQ(context, nullptr);
    std::lock_guard lock(seenMutex);
    seen.push_back({progress, status, std::this_thread::get_id() == callerThread});
    return 0;
}

// Returns a copy made under the lock, so the caller can compare it while further callbacks arrive.
std::vector<Seen> seenNow()
{
    std::lock_guard lock(seenMutex);
    return seen;
}

TEST(PsuUpdate, ReportsStepsAndTheFinalStatusOnTheCallersThreadOrATaskThread)
{
    struct Case
    {
        const char* what;
        const char* settings;
        int result;
        std::vector<Seen> expected;
    };
    // Each expected list ends with the last step again, now with the final status. Step 300 and
    // status 257 check that values above 100 or beyond one byte arrive uncut, and the refusal with
    // 5 must bring no callback at all.
    const Case cases[] = {
        {"defaults, caller",
         "{}",
         0,
         {{0, 0, true},
          {25, 0, true},
          {50, 0, true},
          {75, 0, true},
          {100, 0, true},
          {100, 1, true}}},
        {"failure on a task thread",
         R"({"update": {"mode": "thread", "steps": [10, 300], "status": 3}})",
         0,
         {{10, 0, false}, {300, 0, false}, {300, 3, false}}},
        {"status 257 and no steps",
         R"({"update": {"steps": [], "status": 257}})",
         0,
         {{100, 257, true}}},
        {"the library refuses", R"({"update": {"result": 5}})", 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PowerBoard board;
        Threads threads;
        // The pool is there for all rows, so the rows in caller mode show that the update keeps to
        // the caller's thread even when task threads exist.
        ASSERT_EQ(QuorCreateTaskThreads(2), 0);
        board.write("/tmp/images/psu.bin", "image");
        board.write("/run/bmcsim/power/settings.json", c.settings);
        {
            std::lock_guard lock(seenMutex);
            seen.clear();
        }
        callerThread = std::this_thread::get_id();
        EXPECT_EQ(psuFwUpdateAll("/tmp/images/psu.bin", "PSU_A", recordProgress, 1104), c.result);
        // In thread mode the callbacks may still be under way when the call returns. The wait ends
        // at the expected number, and the comparison after it also catches a surplus one that has
        // arrived.
        ASSERT_TRUE(waitFor([&] { return seenNow().size() >= c.expected.size(); }));
        EXPECT_EQ(seenNow(), c.expected);
        const auto record = board.calls("psuFwUpdateAll");
        ASSERT_EQ(record.size(), 1u);
        EXPECT_EQ(record[0]["image"], "/tmp/images/psu.bin");
        EXPECT_EQ(record[0]["component"], "PSU_A");
        EXPECT_EQ(record[0]["flags"], 1104);
    }
}

TEST(PsuUpdate, AnUnreadableImageOrNoTaskThreadsStartNothing)
{
    PowerBoard board;
    {
        std::lock_guard lock(seenMutex);
        seen.clear();
    }
    CapturedOutput err(2);
    EXPECT_NE(psuFwUpdateAll("/tmp/images/missing.bin", "PSU_A", recordProgress, 1104), 0);
    board.write("/tmp/images/psu.bin", "image");
    // The image can be read now, so the next refusal is due to the missing task threads.
    board.write("/run/bmcsim/power/settings.json", R"({"update": {"mode": "thread"}})");
    EXPECT_NE(psuFwUpdateAll("/tmp/images/psu.bin", "PSU_A", recordProgress, 1104), 0);
    // A missing callback is refused before the image and the threads are considered.
    EXPECT_NE(psuFwUpdateAll("/tmp/images/psu.bin", "PSU_A", nullptr, 1104), 0);
    EXPECT_TRUE(seenNow().empty());
}

TEST(PsuUpdate, AHeldUpdateWaitsWithItsFinalStatusUntilReleased)
{
    PowerBoard board;
    Threads threads;
    ASSERT_EQ(QuorCreateTaskThreads(1), 0);
    board.write("/tmp/images/psu.bin", "image");
    board.write("/run/bmcsim/power/settings.json",
                R"({"update": {"mode": "thread", "steps": [40], "hold": 1}})");
    {
        std::lock_guard lock(seenMutex);
        seen.clear();
    }
    // The call returns 0 although the update is held, as the waiting happens on the task thread.
    ASSERT_EQ(psuFwUpdateAll("/tmp/images/psu.bin", "PSU_A", recordProgress, 1104), 0);
    ASSERT_TRUE(waitFor([] { return seenNow().size() == 1; }));
    // Gives a final callback that wrongly ignores the hold time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seenNow().size(), 1u) << "final status while held";
    // The running update reads the settings again after each pause, so writing the file is enough
    // to release it.
    board.write("/run/bmcsim/power/settings.json",
                R"({"update": {"mode": "thread", "steps": [40], "hold": 0}})");
    ASSERT_TRUE(waitFor([] { return seenNow().size() == 2; }));
    // Step 40 comes a second time with the default final status 1, and not on the caller's thread.
    EXPECT_EQ(seenNow()[1], (Seen{40, 1, false}));
}

} // namespace
