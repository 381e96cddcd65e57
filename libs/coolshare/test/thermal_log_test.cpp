// THERMAL_LOG on segments of the test's own (removed afterwards), each test
// on a board root of its own, so that its semaphore is the board's and not
// the machine's "shmaccesslock".

#include "coolshare/thermal_log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using bmc::coolshare::ThermalTables;

// The tables end at byte 38928, so this size leaves 512 bytes behind them, which the growth test
// writes to.
constexpr int thermalLogSize = 39440;

// Builds a record whose every field has a known, non-zero value, so that a stray write shows in a
// byte compare. Names are cut to 23 characters, and the zeroed record supplies the NUL.
sensordata_S sensor(const std::string& name)
{
    sensordata_S r{};
    std::strncpy(r.name, name.c_str(), sizeof r.name - 1);
    // Bytes the library must keep as given.
    std::memset(r.reserved1, 0x5a, sizeof r.reserved1);
    std::memset(r.reserved2, 0xa5, sizeof r.reserved2);
    r.reading = 1.5;
    r.pwm = 2.5;
    r.health.value = 7;
    return r;
}

thermalinventory_S inventory(const std::string& name)
{
    thermalinventory_S r{};
    std::strncpy(r.name, name.c_str(), sizeof r.name - 1);
    r.value = 3.5;
    return r;
}

// At most "sensor_255", 10 characters, so the numbers stay within the 19 that an add compares and
// no two names count as duplicates.
std::string numbered(int i)
{
    return "sensor_" + std::to_string(i);
}

// A board root of its own as $BMC_SYSROOT, for the life of the object.
class BoardRoot
{
public:
    BoardRoot()
    {
        char pattern[] = "/tmp/coolshare-root-XXXXXX";
        dir = ::mkdtemp(pattern);
        ::setenv("BMC_SYSROOT", dir.c_str(), 1);
    }
    // The semaphore goes first: its name is derived from $BMC_SYSROOT, so it can no longer be
    // worked out once the variable is unset.
    ~BoardRoot()
    {
        ::sem_unlink(("/" + bmc::coolshare::boardIpcName(bmc::coolshare::semaphoreName)).c_str());
        ::unsetenv("BMC_SYSROOT");
        std::filesystem::remove_all(dir);
    }
    // A copy would unset the variable and delete the directory a second time, while the other
    // object still relies on them.
    BoardRoot(const BoardRoot&) = delete;
    BoardRoot& operator=(const BoardRoot&) = delete;

    std::string dir;
};

// Sets up a board root and a segment name per test. The constructor body derives `segment` after
// the member `root` has set $BMC_SYSROOT, and the destructor body unlinks the segment before
// `root` is torn down.
class ThermalLogTest : public ::testing::Test
{
protected:
    ThermalLogTest()
    {
        // The process id keeps parallel runs apart, the counter the tests within one run.
        static int counter = 0;
        name = "/coolshare-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        segment = bmc::coolshare::boardIpcName(name);
    }
    ~ThermalLogTest() override { ::shm_unlink(segment.c_str()); }

    // A live view of the shared memory, not a copy. The log must have a mapping, or this
    // dereferences null.
    ThermalTables& tables(THERMAL_LOG& log) { return *static_cast<ThermalTables*>(log.base()); }

    off_t segmentSize() const
    {
        const int fd = ::shm_open(segment.c_str(), O_RDONLY, 0);
        // Zeroed, so a segment that cannot be opened reads as size 0.
        struct stat st
        {};
        ::fstat(fd, &st);
        ::close(fd);
        return st.st_size;
    }

    BoardRoot root;
    std::string name;    // as the program names it
    std::string segment; // as it is named on the machine
};

// Fills both tables to the last slot, then checks that one more add is refused without changing a
// byte and that slot 255 can still be updated.
TEST_F(ThermalLogTest, AddsUpToTheTableSize)
{
    THERMAL_LOG log{name, thermalLogSize};
    ASSERT_NE(log.base(), nullptr);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(log.AddSensor(sensor(numbered(i))), 0) << i;
        ASSERT_EQ(log.AddThermalInventory(inventory(numbered(i))), 0) << i;
    }
    // Copied by value, so it keeps the state from before the refused adds.
    const ThermalTables before = tables(log);
    EXPECT_EQ(log.AddSensor(sensor("one_too_many")), 1);
    EXPECT_EQ(log.AddThermalInventory(inventory("one_too_many")), 1);
    EXPECT_EQ(std::memcmp(&before, log.base(), sizeof before), 0);
    EXPECT_EQ(tables(log).sensorCount, 256);
    EXPECT_EQ(std::memcmp(&tables(log).sensors[17], &before.sensors[17], 120), 0);

    // The last record is still found by every update.
    const std::string last = numbered(255);
    EXPECT_EQ(log.UpdateSensorReading(last, 40.0), 0);
    EXPECT_EQ(log.UpdateSensorPWM(last, 55.0), 0);
    EXPECT_EQ(log.UpdateSensorHealth(last, health_S{3}), 0);
    EXPECT_EQ(log.UpdateThermalInventory(last, 9.0), 0);
    EXPECT_EQ(tables(log).sensors[255].reading, 40.0);
    EXPECT_EQ(tables(log).sensors[255].pwm, 55.0);
    EXPECT_EQ(tables(log).sensors[255].health.value, 3U);
    EXPECT_EQ(tables(log).inventory[255].value, 9.0);
}

// "CPU1_Temperature_Se" is exactly the 19 characters an add compares, which puts the cases on both
// sides of that limit.
TEST_F(ThermalLogTest, AddRefusals)
{
    THERMAL_LOG log{name, thermalLogSize};
    ASSERT_EQ(log.AddSensor(sensor("CPU1_Temperature_Sensor")), 0);
    ASSERT_EQ(log.AddThermalInventory(inventory("CPU1_Temperature_Sensor")), 0);
    struct Case
    {
        std::string name;
        int result;
    };
    const std::vector<Case> cases{
        {"CPU1_Temperature_Sensor", 2},
        {"CPU1_Temperature_SeXYZ", 2}, // the same first 19 characters
        {"CPU1_Temperature_S", 0},     // 18 characters: a different name
        {"", 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log.AddSensor(sensor(c.name)), c.result) << c.name;
        EXPECT_EQ(log.AddThermalInventory(inventory(c.name)), c.result) << c.name;
    }
    // The first record and the 18-character name; the three refused adds of each kind must not
    // have raised the counts.
    EXPECT_EQ(tables(log).sensorCount, 2);
    EXPECT_EQ(tables(log).inventoryCount, 2);
}

// Compares the complete tables after each update, so a write to a neighbouring field, to Fan_1 or
// to a count fails as well as a wrong value.
TEST_F(ThermalLogTest, UpdatesChangeOnlyTheirField)
{
    THERMAL_LOG log{name, thermalLogSize};
    ASSERT_EQ(log.AddSensor(sensor("Fan_1")), 0);
    ASSERT_EQ(log.AddSensor(sensor("Fan_2")), 0);
    const ThermalTables before = tables(log);

    // Each update: the record as it should read afterwards.
    struct Case
    {
        const char* what;
        std::function<int()> update;
        std::function<void(sensordata_S&)> expect;
    };
    const std::vector<Case> cases{
        {"pwm", [&log] { return log.UpdateSensorPWM("Fan_2", 77.0); },
         [](sensordata_S& r) { r.pwm = 77.0; }},
        {"reading", [&log] { return log.UpdateSensorReading("Fan_2", 31.0); },
         [](sensordata_S& r) { r.reading = 31.0; }},
        {"health", [&log] { return log.UpdateSensorHealth("Fan_2", health_S{0xdeadbeef}); },
         [](sensordata_S& r) { r.health.value = 0xdeadbeef; }},
    };
    for (const auto& c : cases) {
        // Puts the tables back to the starting state, so that each case is judged without the
        // changes of the one before it.
        std::memcpy(log.base(), &before, sizeof before);
        ThermalTables expected = before;
        // Fan_2 was added second and so sits in slot 1.
        c.expect(expected.sensors[1]);
        ASSERT_EQ(c.update(), 0) << c.what;
        EXPECT_EQ(std::memcmp(&tables(log), &expected, sizeof expected), 0) << c.what;
    }
}

TEST_F(ThermalLogTest, UpdateMatchesWholeNames)
{
    THERMAL_LOG log{name, thermalLogSize};
    ASSERT_EQ(log.AddSensor(sensor("CPU1_Temperature_Sensor")), 0);
    // An add would call this 19-character prefix a duplicate; an update needs the whole name and
    // reports 3, not found.
    EXPECT_EQ(log.UpdateSensorReading("CPU1_Temperature_Se", 1.0), 3);
    EXPECT_EQ(log.UpdateSensorReading("CPU1_Temperature_Sensor2", 1.0), 3);
    // The name exists as a sensor only: the two tables are searched separately.
    EXPECT_EQ(log.UpdateThermalInventory("CPU1_Temperature_Sensor", 1.0), 3);

    // A name written by another process without its NUL: the compare ends
    // with the 24 bytes, it does not run on into the values that follow.
    sensordata_S unterminated = sensor("");
    // All 24 bytes are N and the 8 bytes of pwm behind them P. A compare that ran past the name
    // would therefore accept the 32-character name tried below.
    std::memset(unterminated.name, 'N', sizeof unterminated.name);
    std::memset(&unterminated.pwm, 'P', sizeof unterminated.pwm);
    std::memcpy(&tables(log).sensors[1], &unterminated, sizeof unterminated);
    // Slot 1 was written directly, so the count has to be raised by hand before a search looks at
    // it.
    tables(log).sensorCount = 2;
    EXPECT_EQ(log.UpdateSensorReading(std::string(24, 'N') + std::string(8, 'P'), 1.0), 3);
    EXPECT_EQ(log.UpdateSensorReading(std::string(24, 'N'), 2.0), 0);
    EXPECT_EQ(tables(log).sensors[1].reading, 2.0);
}

TEST_F(ThermalLogTest, DamagedCountsAreOutOfRange)
{
    THERMAL_LOG log{name, thermalLogSize};
    ASSERT_EQ(log.AddSensor(sensor("Fan_1")), 0);
    // 257 is the first count past the table. The negative ones matter because a signed test for
    // "above 256" alone would let them through.
    for (const int32_t count : {-1, -256, 257, 100000, INT32_MAX, INT32_MIN}) {
        tables(log).sensorCount = count;
        tables(log).inventoryCount = count;
        // Taken with the damaged counts in it: the methods must refuse and also leave the counts
        // as they found them.
        const ThermalTables before = tables(log);
        EXPECT_EQ(log.AddSensor(sensor("Fan_2")), 1) << count;
        EXPECT_EQ(log.AddThermalInventory(inventory("Fan_2")), 1) << count;
        EXPECT_EQ(log.UpdateSensorReading("Fan_1", 9.0), 1) << count;
        EXPECT_EQ(log.UpdateThermalInventory("Fan_1", 9.0), 1) << count;
        EXPECT_EQ(std::memcmp(&before, log.base(), sizeof before), 0) << count;
    }
}

// Opens the same segment three times, at the usual size, smaller and larger. The earlier objects
// are gone each time, so what is found comes from the segment itself.
TEST_F(ThermalLogTest, ExistingSegmentIsGrownNeverShrunk)
{
    {
        THERMAL_LOG first{name, thermalLogSize};
        ASSERT_EQ(first.AddSensor(sensor("Fan_1")), 0);
        // 38928 is the first byte behind the tables; the 13 bytes of text fit in the 512 there.
        std::strcpy(static_cast<char*>(first.base()) + 38928, "PlatformName");
    }
    {
        THERMAL_LOG smaller{name, 4096};
        EXPECT_EQ(segmentSize(), thermalLogSize);
        EXPECT_EQ(smaller.size(), static_cast<std::size_t>(thermalLogSize));
        EXPECT_STREQ(static_cast<char*>(smaller.base()) + 38928, "PlatformName");
        // 4096 bytes could not hold the tables; the update works because the whole existing
        // segment is mapped.
        EXPECT_EQ(smaller.UpdateSensorReading("Fan_1", 5.0), 0);
    }
    THERMAL_LOG larger{name, 65536};
    EXPECT_EQ(segmentSize(), 65536);
    EXPECT_EQ(tables(larger).sensorCount, 1);
    EXPECT_EQ(tables(larger).sensors[0].reading, 5.0);
}

TEST_F(ThermalLogTest, WithoutTablesMethodsTouchNothing)
{
    testing::internal::CaptureStdout();
    // A shared-memory name cannot contain further slashes on Linux, so opening this one fails.
    THERMAL_LOG unmapped{"/no/such/dir", thermalLogSize};
    THERMAL_LOG negative{name + "-neg", -5};
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(unmapped.base(), nullptr);
    EXPECT_EQ(negative.base(), nullptr);
    // One line of output for each of the two objects left without a mapping.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;

    // With 1000 of the 38928 bytes needed, base() is set and yet every method must answer 1, so a
    // non-null base() does not prove that the tables are usable.
    THERMAL_LOG tooSmall{name, 1000}; // mapped, but the tables do not fit
    ASSERT_NE(tooSmall.base(), nullptr);
    for (THERMAL_LOG* log : {&unmapped, &negative, &tooSmall}) {
        EXPECT_EQ(log->AddSensor(sensor("Fan_1")), 1);
        EXPECT_EQ(log->AddThermalInventory(inventory("Fan_1")), 1);
        EXPECT_EQ(log->UpdateSensorPWM("Fan_1", 1.0), 1);
        EXPECT_EQ(log->UpdateThermalInventory("Fan_1", 1.0), 1);
    }
}

// Two processes add 100 sensors each, sensor_0 to 99 and sensor_100 to 199. Without mutual
// exclusion both could read the same count and fill the same slot, leaving fewer than 200 records.
TEST_F(ThermalLogTest, ProcessesShareRecordsUnderTheSemaphore)
{
    THERMAL_LOG log{name, thermalLogSize};
    constexpr int perProcess = 100;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            THERMAL_LOG mine{name, thermalLogSize};
            // At most 2 * 100 = 200, which fits in an exit status; a sum of 256 would read as 0.
            int failures = 0;
            for (int i = 0; i < perProcess; ++i) {
                failures += mine.AddSensor(sensor(numbered(p * perProcess + i))) != 0;
                failures += mine.UpdateSensorReading(numbered(p * perProcess + i), i) != 0;
            }
            ::_exit(failures);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(tables(log).sensorCount, 2 * perProcess);
    for (int i = 0; i < 2 * perProcess; ++i) {
        // The count alone does not show which records survived; finding each name proves that none
        // was overwritten.
        EXPECT_EQ(log.UpdateSensorPWM(numbered(i), 1.0), 0) << numbered(i);
    }
}

TEST_F(ThermalLogTest, TeardownKeepsTheSemaphore)
{
    {
        THERMAL_LOG log{name, thermalLogSize};
    }
    // Without O_CREAT this opens an existing semaphore only, so success means that the destructor
    // left the name in place.
    sem_t* sem = ::sem_open(("/" + bmc::coolshare::boardIpcName("shmaccesslock")).c_str(), 0);
    EXPECT_NE(sem, SEM_FAILED);
    if (sem != SEM_FAILED) {
        ::sem_close(sem);
    }
}

// Names made by another user before the first THERMAL_LOG (anyone may
// create them in /dev/shm): a segment anyone may write and a semaphore left
// at 0, which would block every access for ever. Both are replaced by the
// controller's own.
TEST_F(ThermalLogTest, ObjectsMadeByAnotherUserAreReplaced)
{
    const std::string lock = "/" + bmc::coolshare::boardIpcName(bmc::coolshare::semaphoreName);
    constexpr int notPermitted = 2;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid() the process no longer has the right
        // to do so.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(1);
        }
        ::umask(0);
        // O_EXCL makes sure that the object is this user's own and not one that was already there.
        // With the umask cleared, mode 0666 is applied in full.
        const int fd = ::shm_open(segment.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        // A refusal by the directory gets a status of its own, so that the parent can skip the
        // test and not fail it.
        if (fd < 0 && errno == EACCES) {
            ::_exit(notPermitted);
        }
        bool ok = fd >= 0 && ::ftruncate(fd, 64) == 0;
        sem_t* sem = ::sem_open(lock.c_str(), O_CREAT | O_EXCL, 0666, 0);
        ok = ok && sem != SEM_FAILED;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == notPermitted) {
        // A /dev/shm that is not the usual world-writable one (a bare
        // chroot's): no other user can plant anything.
        GTEST_SKIP() << "other users cannot create objects in /dev/shm here";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's objects";

    testing::internal::CaptureStdout();
    THERMAL_LOG log{name, thermalLogSize};
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Replacing shared-memory segment"), std::string::npos) << said;
    EXPECT_NE(said.find("Replacing semaphore"), std::string::npos) << said;
    auto done = std::async(std::launch::async, [&] { return log.AddSensor(sensor("fan")); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the other user's semaphore is still in use";
    EXPECT_EQ(done.get(), THERMAL_LOG::done);

    const int fd = ::shm_open(segment.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st
    {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Others may read the new segment but not write it, unlike the 0666 one it took the place of.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(segmentSize(), thermalLogSize);
}

// Atomic because the handler runs on the waiting thread while the test thread reads the count.
std::atomic<int> signalsSeen{0};
void countSignal(int)
{
    signalsSeen.fetch_add(1);
}

// Blocks an update on the semaphore, interrupts it with signals and expects it to go on waiting
// and then succeed, not to return 4, lockFailed.
TEST_F(ThermalLogTest, SignalWhileWaitingIsNotALockFailure)
{
    THERMAL_LOG log{name, thermalLogSize};
    ASSERT_EQ(log.AddSensor(sensor("Fan_1")), 0);

    struct sigaction action
    {};
    action.sa_handler = countSignal; // no SA_RESTART: sem_wait sees EINTR
    struct sigaction previous
    {};
    ::sigaction(SIGUSR1, &action, &previous);

    // Hold the semaphore so that the update blocks in its wait.
    boost::interprocess::named_semaphore held{
        boost::interprocess::open_only,
        bmc::coolshare::boardIpcName(bmc::coolshare::semaphoreName).c_str()};
    held.wait();
    // Hands over the thread's id, which pthread_kill() needs to aim at the waiter and not at any
    // thread of the process.
    std::promise<pthread_t> started;
    auto result = std::async(std::launch::async, [&log, &started] {
        started.set_value(::pthread_self());
        return log.UpdateSensorReading("Fan_1", 12.0);
    });
    const pthread_t waiter = started.get_future().get();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Asks for five signals because the first may arrive before the thread has reached its wait.
    // The loop also ends if the update returns early, which is the failure looked for, or after 30
    // seconds.
    while (signalsSeen < 5 && std::chrono::steady_clock::now() < limit &&
           result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ::pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Releases the semaphore, so the update can finish and get() returns.
    held.post();
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(tables(log).sensors[0].reading, 12.0);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

} // namespace

namespace {

// Opens without O_CREAT, so that asking does not itself create the segment.
bool segmentExists(const std::string& name)
{
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd >= 0;
}

TEST(BoardIpcNames, PlatformNamesWithoutAPathRoot)
{
    for (const char* unset : {"unset", ""}) {
        // The word "unset" is a marker for removing the variable; the other entry is assigned as
        // its value. Names must come back unchanged in both cases.
        if (std::string{unset} == "unset") {
            ::unsetenv("BMC_SYSROOT");
        } else {
            ::setenv("BMC_SYSROOT", unset, 1);
        }
        EXPECT_EQ(bmc::coolshare::boardIpcName("ThermalLog"), "ThermalLog") << unset;
        EXPECT_EQ(bmc::coolshare::boardIpcName("shmaccesslock"), "shmaccesslock") << unset;
        EXPECT_EQ(bmc::coolshare::boardIpcName("/ThermalLog"), "/ThermalLog") << unset;
    }
    ::unsetenv("BMC_SYSROOT");
}

TEST(BoardIpcNames, OneNamePerBoard)
{
    // Sets the root only while the name is derived, so each call stands for a process of that
    // board.
    const auto nameUnder = [](const std::string& root, const char* name) {
        ::setenv("BMC_SYSROOT", root.c_str(), 1);
        std::string derived = bmc::coolshare::boardIpcName(name);
        ::unsetenv("BMC_SYSROOT");
        return derived;
    };
    const std::string a = "/tmp/coolshare-board-a";
    const std::string b = "/tmp/coolshare-board-b";
    // The subdirectory has to exist for the "/sub/.." spelling below to lead back to the same
    // directory.
    std::filesystem::create_directories(a + "/sub");
    const std::string onA = nameUnder(a, "ThermalLog");
    EXPECT_EQ(onA.rfind("ThermalLog.", 0), 0U) << onA;
    // 11 characters for "ThermalLog." and 16 hex digits, 27 in all.
    EXPECT_EQ(onA.size(), std::string{"ThermalLog."}.size() + 16);
    EXPECT_EQ(onA.find('/'), std::string::npos);
    // The same board however it is spelled; another board, another name.
    EXPECT_EQ(nameUnder(a + "/", "ThermalLog"), onA);
    EXPECT_EQ(nameUnder(a + "/sub/..", "ThermalLog"), onA);
    EXPECT_NE(nameUnder(b, "ThermalLog"), onA);
    EXPECT_NE(nameUnder(a, "shmaccesslock"), nameUnder(b, "shmaccesslock"));
    // The slash is kept and takes no part in the hash, which depends on the root alone.
    EXPECT_EQ(nameUnder(a, "/ThermalLog"), "/" + onA);
    std::filesystem::remove_all(a);
}

// Two boards on one machine: each THERMAL_LOG "ThermalLog" is its board's,
// and neither touches the machine's own segment.
TEST(BoardIpcNames, BoardsDoNotShareTheLog)
{
    const std::string own = "/coolshare-boards-" + std::to_string(::getpid());
    std::string segments[2];
    {
        BoardRoot first;
        THERMAL_LOG log{own, 39440};
        ASSERT_EQ(log.AddSensor(sensor("Fan_1")), 0);
        // The name is saved while its root is in force. The segment outlives both the log and the
        // root, so it has to be unlinked by this name at the end.
        segments[0] = bmc::coolshare::boardIpcName(own);
    }
    {
        BoardRoot second;
        THERMAL_LOG log{own, 39440};
        segments[1] = bmc::coolshare::boardIpcName(own);
        // Fan_1 exists on the first board only. In a shared segment this update would find it, and
        // the add below would be a duplicate.
        EXPECT_EQ(log.UpdateSensorPWM("Fan_1", 1.0), THERMAL_LOG::notFound);
        EXPECT_EQ(log.AddSensor(sensor("Fan_1")), 0);
    }
    EXPECT_NE(segments[0], segments[1]);
    EXPECT_TRUE(segmentExists(segments[0]));
    EXPECT_TRUE(segmentExists(segments[1]));
    // The undecorated name was never created, so a log under a path root leaves the machine's own
    // segment alone.
    EXPECT_FALSE(segmentExists(own));
    for (const auto& s : segments) {
        ::shm_unlink(s.c_str());
    }
}

} // namespace
