// wellnesslamp: the verdict on a line, the scan over event log files in a
// directory of their own, the inotify event walk, and the monitor on a
// private bus with a fake LED manager, its loop driven by the test. Last,
// the built program's exit statuses.

#include "dbus/connection.hpp"
#include "dbus/errors.hpp"
#include "dbus/interface.hpp"
#include "lamp.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef WELLNESSLAMP_PATH
#error "WELLNESSLAMP_PATH must name the built daemon"
#endif

// POSIX leaves this declaration to the program; the class Program below copies the variables for
// its child.
extern char** environ;

namespace fs = std::filesystem;
using namespace bmc::wellnesslamp;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The stamp holds no space, so the first space of a line built from it is the one that ends the
// stamp.
const std::string stamp = "2024-05-01T12:34:56.123456+00:00";
// These three lines differ in the severity their key has in the registry: OK, Warning and
// Critical. They carry no newline, so a case can also end a file without one.
const std::string okLine = stamp + " OpenBMC.0.1.DCPowerOn";
const std::string warningLine = stamp + " OpenBMC.0.1.FanRedundancyLost";
const std::string criticalLine = stamp + " Quor.1.0.SWC9021";

// Every copy gets its own newline, so repeat(okLine, 3) is three complete lines and the results
// can be joined directly.
std::string repeat(const std::string& line, std::size_t n)
{
    std::string out;
    out.reserve((line.size() + 1) * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += line;
        out += '\n';
    }
    return out;
}

TEST(Severity, OnlyTheTwoCriticalSpellingsLight)
{
    for (const char* s : {"Critical", "critical"}) {
        EXPECT_TRUE(severityIsCritical(s)) << s;
    }
    for (const char* s : {"CRITICAL", "Critical ", "Warning", "OK", ""}) {
        EXPECT_FALSE(severityIsCritical(s)) << s;
    }
}

TEST(Line, NamesACriticalRegistryMessageOrNot)
{
    struct Case
    {
        std::string line;
        bool critical;
    };
    // The split stops at four parts. "Base.1.8.1.AccessDenied" gives Base, 1, 8 and 1, so the key
    // looked up is "1" and no row matches; "Quor.1.0.SWC9021.extra" has SWC9021 as its fourth part
    // and matches; "Quor...SWC9021" has two empty parts in the middle, which still count.
    const Case cases[] = {
        // Each registry by its exact name.
        {stamp + " Quor.1.0.SWC9021", true},
        {stamp + " Quor.1.0.SWC9017", false}, // OK
        {stamp + " OpenBMC.0.1.CPUThermalTrip,1", true},
        {stamp + " OpenBMC.0.1.FanRedundancyLost", false}, // Warning
        {stamp + " OpenBMC.0.1.DCPowerOff", false},        // OK
        {stamp + " Base.1.8.AccessDenied,/redfish/v1", true},
        {stamp + " Base.1.8.PropertyUnknown,Foo", false}, // Warning
        {stamp + " base.1.8.AccessDenied", false},
        {stamp + " Foo.1.0.SWC9021", false},
        {stamp + " Quor.1.0.swc9021", false},
        // Arguments after the MessageId, and the versions, play no part.
        {stamp + " Quor.x.y.SWC9021,CPLD,,1.2.3", true},
        {stamp + " Quor...SWC9021", true},
        // The key is the fourth part, whatever follows it.
        {stamp + " Base.1.8.1.AccessDenied", false},
        {stamp + " Quor.1.0.SWC9021.extra", true},
        {stamp + " Base.1.0", false},
        {stamp + " Quor.1.0.", false},
        // A run of leading commas leaves the MessageId empty.
        {stamp + " ,,Quor.1.0.SWC9021", false},
        {stamp + " ,Quor.1.0.SWC9021", false},
        // One or more spaces after the time stamp; nothing else separates.
        {stamp + "     Quor.1.0.SWC9021", true},
        {stamp + "\tQuor.1.0.SWC9021", false},
        {"Quor.1.0.SWC9021", false},
        {stamp + "    ", false},
        {"", false},
        {" Quor.1.0.SWC9021", true},
        // The key is compared byte for byte.
        {stamp + " Quor.1.0.SWC9021\r", false},
        {stamp + " Quor.1.0.SWC9021 ", false},
        {stamp + std::string(" Quor.1.0.SWC9021\0x", 20), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lineIsCritical(c.line), c.critical) << c.line;
    }
}

// The platform's own sources, as their entries come: a Critical message of
// a fan, a power supply or a temperature lights the LED; their warnings and
// recoveries do not.
struct SourceEntries
{
    const char* source;
    std::vector<std::string> critical;
    std::vector<std::string> notCritical;
};

// Used twice: line by line against lineIsCritical(), and written to a log that the running monitor
// follows.
const SourceEntries sourceEntries[] = {
    {"fan",
     {stamp + " Quor.1.0.FAN0001,Fan 3,1200,1500", stamp + " Quor.1.0.FAN0006,Fan 3",
      stamp + " Quor.1.0.FAN0024,Zone 1", stamp + " Quor.1.0.RDN0005"},
     {stamp + " Quor.1.0.FAN0002,Fan 3,1800,2000", stamp + " Quor.1.0.FAN0005,Fan 3,9600",
      stamp + " Quor.1.0.FAN0007,Fan 3", stamp + " Quor.1.0.RDN0006"}},
    {"power supply",
     {stamp + " Quor.1.0.PSU0003,PSU1", stamp + " Quor.1.0.PSU0005,PSU2",
      stamp + " Quor.1.0.PSU0052,PSU1,40,checksum mismatch", stamp + " Quor.1.0.RDN0002"},
     {stamp + " Quor.1.0.PSU0008,PSU1", stamp + " Quor.1.0.PSU0004,PSU1",
      stamp + " Quor.1.0.PSU0050,PSU1,02.10", stamp + " Quor.1.0.RDN0001"}},
    {"temperature",
     {stamp + " Quor.1.0.TMP0001,Inlet_Temp,47,45", stamp + " Quor.1.0.TMP0020,CPU1_Temp,101,95",
      stamp + " Quor.1.0.TMP0006,Inlet_Temp", stamp + " Quor.1.0.TMP0100,CPU1,105"},
     {stamp + " Quor.1.0.TMP0002,Inlet_Temp,41,40", stamp + " Quor.1.0.TMP0005,Inlet_Temp,25",
      stamp + " Quor.1.0.TMP0007,Inlet_Temp", stamp + " Quor.1.0.TMP0103"}},
};

TEST(Line, ACriticalFanPowerSupplyOrTemperatureMessageIsCritical)
{
    for (const auto& s : sourceEntries) {
        SCOPED_TRACE(s.source);
        for (const auto& line : s.critical) {
            EXPECT_TRUE(lineIsCritical(line)) << line;
        }
        for (const auto& line : s.notCritical) {
            EXPECT_FALSE(lineIsCritical(line)) << line;
        }
    }
}

// An event log directory of its own, removed with the test.
class LogDir
{
public:
    LogDir()
    {
        // mkdtemp() writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/wellnesslamp-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = tmpl;
    }
    ~LogDir()
    {
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        fs::remove_all(path, ignored);
    }

    // The stream is closed on return, so the text is in the file before the caller scans. Without
    // `append` an existing file is emptied first, which is a change of its own for a watcher,
    // apart from the write.
    void write(const std::string& name, const std::string& text, bool append = false) const
    {
        std::ofstream out(path / name, append ? std::ios::app : std::ios::trunc);
        out << text;
    }
    void append(const std::string& name, const std::string& text) const { write(name, text, true); }

    fs::path path;
};

struct File
{
    // `regular` is the default of File::kind, so a case that gives just a name and a content
    // describes a plain file.
    enum Kind
    {
        regular,
        fifo,
        link,
        directory
    };
    std::string name;
    std::string content; // regular: the text; link: the target
    Kind kind = regular;
};

struct ScanCase
{
    const char* what;
    std::vector<File> files;
    bool critical;
};

class Scan : public ::testing::TestWithParam<ScanCase>
{};

TEST_P(Scan, OfTheNewestLinesFindsWhatTheyHold)
{
    LogDir dir;
    // A critical log under a name the scan does not pick up. It can only be reached through the
    // link case, so a result of true there would mean that the link was followed.
    dir.write("target", criticalLine + "\n");
    for (const auto& f : GetParam().files) {
        const auto path = dir.path / f.name;
        switch (f.kind) {
            case File::regular:
                dir.write(f.name, f.content);
                break;
            case File::fifo:
                // The FIFO has no writer, so a plain blocking open for reading would hang the test
                // instead of failing it.
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                break;
            case File::link:
                // A relative target such as "target" is resolved from the directory of the link,
                // which is the test's own directory.
                fs::create_symlink(f.content, path);
                break;
            case File::directory:
                fs::create_directory(path);
                break;
        }
    }
    EXPECT_EQ(scanLogsForCritical(dir.path), GetParam().critical);
}

// 100 KiB is more than the 64 KiB window in which the scan reads a file backwards, and more than
// the 4096 bytes examined of a line. The start of such a line therefore lies in an earlier window
// than its end.
const std::string longArguments(100 * 1024, 'a');

INSTANTIATE_TEST_SUITE_P(
    Files, Scan,
    ::testing::Values(
        ScanCase{"no event log at all", {}, false},
        ScanCase{
            "a critical entry", {{"redfish", repeat(okLine, 3) + repeat(criticalLine, 1)}}, true},
        ScanCase{"warnings only", {{"redfish", repeat(warningLine, 5) + repeat(okLine, 5)}}, false},
        ScanCase{"a critical entry in a rotated file",
                 {{"redfish", repeat(okLine, 10)}, {"redfish.1", repeat(criticalLine, 1)}},
                 true},
        // The newest 1000 lines are examined: the end of redfish first.
        ScanCase{"critical at line 1500 of redfish",
                 {{"redfish", repeat(okLine, 1499) + repeat(criticalLine, 1)}},
                 true},
        ScanCase{"critical at line 1 of 1500",
                 {{"redfish", repeat(criticalLine, 1) + repeat(okLine, 1499)}},
                 false},
        ScanCase{"critical at line 501 of 1500, the oldest one examined",
                 {{"redfish", repeat(okLine, 500) + repeat(criticalLine, 1) + repeat(okLine, 999)}},
                 true},
        ScanCase{
            "critical at line 500 of 1500, just beyond",
            {{"redfish", repeat(okLine, 499) + repeat(criticalLine, 1) + repeat(okLine, 1000)}},
            false},
        ScanCase{"rotated file at the last line of the budget",
                 {{"redfish", repeat(okLine, 999)},
                  {"redfish.1", repeat(okLine, 5) + repeat(criticalLine, 1)}},
                 true},
        ScanCase{"rotated file beyond the budget",
                 {{"redfish", repeat(okLine, 1000)},
                  {"redfish.1", repeat(criticalLine, 1) + repeat(okLine, 5)}},
                 false},
        // Rotated files by their number, not their name's bytes.
        ScanCase{"redfish.10 is older than redfish.2",
                 {{"redfish", repeat(okLine, 400)},
                  {"redfish.2", repeat(okLine, 600)},
                  {"redfish.10", repeat(criticalLine, 1)}},
                 false},
        ScanCase{"redfish.10 within the budget",
                 {{"redfish", repeat(okLine, 400)},
                  {"redfish.2", repeat(okLine, 599)},
                  {"redfish.10", repeat(criticalLine, 1)}},
                 true},
        ScanCase{
            "other names beginning with redfish are read", {{"redfish-old", criticalLine}}, true},
        ScanCase{"names not beginning with redfish are not",
                 {{"Redfish", criticalLine}, {"xredfish", criticalLine}},
                 false},
        ScanCase{"blank lines use the budget too",
                 {{"redfish", repeat(criticalLine, 1) + std::string(1000, '\n')}},
                 false},
        ScanCase{
            "a last line without its newline", {{"redfish", okLine + "\n" + criticalLine}}, true},
        ScanCase{"an empty file", {{"redfish", ""}, {"redfish.1", criticalLine + "\n"}}, true},
        // A line is examined by its first 4096 bytes.
        ScanCase{"a long line whose MessageId is at its start",
                 {{"redfish", repeat(okLine, 2) + criticalLine + "," + longArguments + "\n"}},
                 true},
        ScanCase{
            "a long line counts as one",
            {{"redfish", repeat(criticalLine, 1) + repeat(okLine, 998) + longArguments + "\n"}},
            true},
        ScanCase{"a MessageId beyond the first 4096 bytes",
                 {{"redfish", stamp + std::string(5000, ' ') + "Quor.1.0.SWC9021\n"}},
                 false},
        // Only regular files are read, and no link is followed.
        ScanCase{"a FIFO does not block the scan",
                 {{"redfish.x", "", File::fifo}, {"redfish.1", criticalLine + "\n"}},
                 true},
        ScanCase{"a link to /dev/zero", {{"redfish", "/dev/zero", File::link}}, false},
        ScanCase{"a link to a critical log", {{"redfish", "target", File::link}}, false},
        ScanCase{"a directory",
                 {{"redfish.3", "", File::directory}, {"redfish", okLine + "\n"}},
                 false}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "a critical entry"
        // becomes "a_critical_entry". The descriptions must still differ after this change,
        // because test names may not repeat.
        std::string name = info.param.what;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

// The plain name comes first, then the numbered files by value, then the other names in descending
// byte order. "redfish.02" and "redfish.2" both have the number 2, so their names decide, and '0'
// sorts before '2'. "redfish.x" precedes "redfish-old" because '.' is the greater byte. "syslog"
// lacks the prefix and is left out.
TEST(EventLogFiles, NewestFirst)
{
    LogDir dir;
    for (const char* name : {"redfish.10", "redfish-old", "redfish.2", "redfish", "redfish.1",
                             "redfish.x", "syslog", "redfish.02"}) {
        dir.write(name, "");
    }
    std::vector<std::string> names;
    for (const auto& p : eventLogFiles(dir.path)) {
        names.push_back(fs::path(p).filename());
    }
    EXPECT_THAT(names, ElementsAre("redfish", "redfish.1", "redfish.02", "redfish.2", "redfish.10",
                                   "redfish.x", "redfish-old"));
    // A directory that cannot be opened gives an empty list and no exception.
    EXPECT_THAT(eventLogFiles(dir.path / "missing"), IsEmpty());
}

// Inotify events as the kernel lays them out.
class Events
{
public:
    // Appends a header and a name field of exactly `length` bytes, zero-filled behind the name.
    // The length is independent of the name, so a case can leave out the closing NUL (7 for
    // "redfish") or keep bytes behind one.
    Events& add(uint32_t mask, std::string_view name, uint32_t length, int wd = 1)
    {
        inotify_event e{};
        e.wd = wd;
        e.mask = mask;
        e.len = length;
        const auto* p = reinterpret_cast<const unsigned char*>(&e);
        // The header is copied bytewise into the vector, as read() would deliver it.
        bytes.insert(bytes.end(), p, p + sizeof e);
        std::vector<unsigned char> field(length, 0);
        std::copy_n(name.begin(), std::min<std::size_t>(name.size(), length), field.begin());
        bytes.insert(bytes.end(), field.begin(), field.end());
        return *this;
    }
    Events& named(std::string_view name, uint32_t mask = IN_MODIFY)
    {
        // Rounds up to a multiple of 16 that leaves room for at least one NUL: a name of 7 bytes
        // gets (7 + 16) / 16 * 16 = 16, a name of 16 bytes gets 32.
        return add(mask, name, static_cast<uint32_t>((name.size() + 16) / 16 * 16));
    }
    // The kernel reports a full queue with the watch descriptor -1 and no name, so the walk has to
    // recognise it by its mask.
    Events& overflow() { return add(IN_Q_OVERFLOW, "", 0, -1); }

    std::vector<unsigned char> bytes;
};

TEST(EventWalk, CountsTheScansTheEventsAskFor)
{
    struct Case
    {
        const char* what;
        std::vector<unsigned char> bytes;
        std::size_t scans;
    };
    using namespace std::string_view_literals;
    // The expected number counts events and not distinct changes: three events for redfish ask for
    // three scans. An overflow asks for one as well, since the lost events may have concerned
    // redfish.
    const Case cases[] = {
        {"nothing", {}, 0},
        {"redfish modified", Events().named("redfish").bytes, 1},
        {"redfish created and deleted",
         Events().named("redfish", IN_CREATE).named("redfish", IN_DELETE).bytes, 2},
        {"each event its own scan",
         Events().named("redfish").named("redfish").named("redfish").bytes, 3},
        {"rotated files and others",
         Events().named("redfish.1").named("redfishx").named("syslog").bytes, 0},
        {"a shorter name", Events().named("redfis").bytes, 0},
        {"a name without padding", Events().add(IN_MODIFY, "redfish", 7).bytes, 1},
        {"a name with bytes after its NUL", Events().add(IN_MODIFY, "redfish\0junk"sv, 16).bytes,
         1},
        {"a nameless event", Events().add(IN_IGNORED, "", 0).bytes, 0},
        {"a queue overflow", Events().overflow().bytes, 1},
        {"an overflow among others",
         Events().named("redfish.1").overflow().named("redfish").named("other").bytes, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scansRequested(c.bytes), c.scans) << c.what;
    }
}

TEST(EventWalk, ATornEventAtTheEndIsNotRead)
{
    // Each event takes 16 bytes of header and 16 of name, 64 in total. Cuts of 1 to 16 bytes
    // shorten or remove the second name, cuts of 17 to 31 reach into its header; the first event
    // stays whole and gives the one scan.
    auto bytes = Events().named("redfish").named("redfish").bytes;
    for (std::size_t cut = 1; cut < 32; ++cut) {
        const std::span<const unsigned char> torn(bytes.data(), bytes.size() - cut);
        EXPECT_EQ(scansRequested(torn), 1u) << "cut " << cut;
    }
    // A name length that runs past the buffer, as fuzzed input may have.
    auto huge = Events().named("redfish").bytes;
    inotify_event header{};
    header.mask = IN_MODIFY;
    // Added to the 16 bytes of the header this length makes 2^32, which is 0 in 32 bits. A bounds
    // check on such a wrapped sum would let the event through, so the case tells the two kinds of
    // arithmetic apart.
    header.len = 0xFFFFFFF0u;
    const auto* p = reinterpret_cast<const unsigned char*>(&header);
    huge.insert(huge.end(), p, p + sizeof header);
    // The bytes behind the header spell the watched name, so accepting the event would show up as
    // a second scan.
    huge.insert(huge.end(), {'r', 'e', 'd', 'f', 'i', 's', 'h', 0});
    EXPECT_EQ(scansRequested(huge), 1u);
}

// The LED manager: records each SetHealthFault it receives, and refuses
// the next `failures` of them.
class FakeLedManager
{
public:
    // The name, the object and the method are set up before the loop thread starts, so the service
    // is complete when the first call is handled.
    FakeLedManager()
    {
        conn_ = bmc::dbus::Connection::system(loop_.io);
        conn_->requestName(ledManagerService);
        iface_ = bmc::dbus::Interface::create(conn_, ledManagerPath, ledManagerInterface);
        iface_->registerMethod(
            "SetHealthFault",
            [this](bool fault) {
                // This handler runs on the loop's thread while the test reads the lists from its
                // own, so they share the mutex.
                std::lock_guard lock(mutex_);
                // Recorded before the refusal is decided: a refused call appears in received() but
                // not in accepted().
                received_.push_back(fault);
                if (failures_ > 0) {
                    --failures_;
                    // The caller gets this as an error reply, which makes the monitor's call
                    // throw.
                    throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "refused by the test");
                }
                accepted_.push_back(fault);
            },
            bmc::dbus::Caller::anyone);
        iface_->initialize();
        loop_.start();
    }
    ~FakeLedManager()
    {
        // The loop stops first so that no handler is running while the interface and then its
        // connection are released.
        loop_.stop();
        iface_.reset();
        conn_.reset();
    }

    std::vector<bool> received() const
    {
        // A copy is returned under the lock, so the caller can examine it while further calls
        // arrive.
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<bool> accepted() const
    {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    void fail(int count)
    {
        std::lock_guard lock(mutex_);
        failures_ = count;
    }

private:
    // Declared first and so destroyed last: the connection is built on this loop's io_context.
    bmc::testing::LoopThread loop_;
    std::shared_ptr<bmc::dbus::Connection> conn_;
    std::shared_ptr<bmc::dbus::Interface> iface_;
    mutable std::mutex mutex_;
    std::vector<bool> received_;
    std::vector<bool> accepted_;
    int failures_ = 0;
};

// The monitor on the test's thread: drain() runs its loop until nothing is
// ready, so every change written before it has been handled when it returns
// (the LED manager calls wait for their replies).
class Daemon : public ::testing::Test
{
protected:
    // Creating the monitor already places the watch on the directory, but nothing is scanned or
    // sent until start().
    Daemon() : monitor(Monitor::create(io, dir.path)) {}

    void drain()
    {
        // An io_context that has run out of work stays stopped, and poll() would return at once;
        // restart() clears that state.
        io.restart();
        // A handler that runs sets up the next wait, which may be ready at once, so a single
        // poll() may not be enough. The loop ends when a pass runs no handler.
        while (io.poll() > 0) {
        }
    }
    // The calls the LED manager received since the last one asked about.
    std::vector<bool> newCalls()
    {
        const auto all = led.received();
        // `seen` is the length of the list at the previous question. With 1 seen and 3 received,
        // the last two are returned and `seen` becomes 3.
        std::vector<bool> fresh(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        return fresh;
    }

    // The order of the members matters. The bus must exist before the fake manager connects to it,
    // and the monitor needs the directory and the io_context above it. Destruction runs the other
    // way, so the monitor goes before the context that serves its descriptor.
    bmc::testing::PrivateBus bus;
    FakeLedManager led;
    LogDir dir;
    boost::asio::io_context io;
    std::shared_ptr<Monitor> monitor;
    std::size_t seen = 0;
};

TEST_F(Daemon, SetsTheLedAtStartAndFollowsTheLog)
{
    // The first scan and its call happen inside start(), so the result can be checked without
    // drain().
    monitor->start();
    EXPECT_THAT(newCalls(), ElementsAre(false)) << "no event log at start";

    // Creating the file and writing to it: two changes, two scans.
    dir.append("redfish", okLine + "\n");
    drain();
    // Creation and modification are different events and do not merge. Both are handled after the
    // write, so both scans read the finished file.
    EXPECT_THAT(newCalls(), ElementsAre(false, false));

    dir.append("redfish", criticalLine + "\n");
    drain();
    // Appending to a file that exists is a single modification, hence exactly one call.
    EXPECT_THAT(newCalls(), ElementsAre(true));

    dir.write("redfish", okLine + "\n");
    drain();
    // Emptying the file and writing to it are two modifications of the same name, which inotify
    // may merge while they are unread. The number of calls is therefore left open; only their
    // value is checked.
    const auto replaced = newCalls();
    EXPECT_THAT(replaced, Not(IsEmpty()));
    EXPECT_THAT(replaced, Each(false)) << "after the log was replaced";

    // A rotated file triggers nothing, but every scan reads it.
    dir.write("redfish.1", criticalLine + "\n");
    drain();
    EXPECT_THAT(newCalls(), IsEmpty());
    dir.append("redfish", okLine + "\n");
    drain();
    // The one change to redfish starts the scan; it passes the two OK lines there and then finds
    // the critical entry in redfish.1.
    EXPECT_THAT(newCalls(), ElementsAre(true));

    // Both files are gone before the events are handled, so the scan for the deletion of redfish
    // finds no critical entry in redfish.1 either.
    fs::remove(dir.path / "redfish.1");
    fs::remove(dir.path / "redfish");
    drain();
    EXPECT_THAT(newCalls(), ElementsAre(false)) << "the deletion of redfish";
}

TEST_F(Daemon, ACriticalFanPowerSupplyOrTemperatureEntryLightsTheLed)
{
    monitor->start();
    EXPECT_THAT(newCalls(), ElementsAre(false));
    for (const auto& s : sourceEntries) {
        SCOPED_TRACE(s.source);
        // The source's warnings and recoveries, however many, leave it off.
        std::string quiet;
        for (const auto& line : s.notCritical) {
            quiet += line + "\n";
        }
        dir.write("redfish", quiet);
        drain();
        const auto afterQuiet = newCalls();
        // Each() also accepts an empty list, so this check is needed to prove that the monitor
        // reacted at all.
        EXPECT_THAT(afterQuiet, Not(IsEmpty()));
        EXPECT_THAT(afterQuiet, Each(false));
        for (const auto& line : s.critical) {
            dir.append("redfish", line + "\n");
            drain();
            EXPECT_THAT(newCalls(), ElementsAre(true)) << line;
            // The log goes back to its quiet lines before the next message. Otherwise an earlier
            // critical entry would keep the LED lit and the next line would not be tested on its
            // own.
            dir.write("redfish", quiet);
            drain();
            EXPECT_THAT(newCalls(), Each(false)) << "once " << line << " is gone";
        }
    }
}

TEST_F(Daemon, AChangeBeforeTheFirstScanIsQueued)
{
    // The watch exists from the monitor's creation: this entry is seen by
    // the first scan and its change handled again after it.
    dir.append("redfish", criticalLine + "\n");
    monitor->start();
    EXPECT_THAT(newCalls(), ElementsAre(true));
    drain();
    EXPECT_THAT(newCalls(), ElementsAre(true, true)) << "its creation and its write";
}

TEST_F(Daemon, AFailedCallIsLoggedAndTheNextChangeSendsAgain)
{
    // Refuses the call that start() makes; the one after it is accepted again.
    led.fail(1);
    ::testing::internal::CaptureStderr();
    monitor->start();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(logged, HasSubstr("Error while setting health fault status"));
    // The value reached the manager, but accepted() stays empty because the call was refused. The
    // monitor carries on and does not repeat the call by itself.
    EXPECT_THAT(newCalls(), ElementsAre(false));
    EXPECT_THAT(led.accepted(), IsEmpty());

    // Writing an empty text only creates the file, which is one event and so one new call.
    dir.write("redfish", "");
    drain();
    EXPECT_THAT(newCalls(), ElementsAre(false));
    EXPECT_THAT(led.accepted(), ElementsAre(false));
    dir.append("redfish", criticalLine + "\n");
    drain();
    EXPECT_THAT(newCalls(), ElementsAre(true));
    EXPECT_THAT(led.accepted(), ElementsAre(false, true));
}

TEST_F(Daemon, AQueueOverflowRunsAScan)
{
    // The number of writes below depends on this limit. If the file cannot be read, `limit` stays
    // 0 and the test is skipped, as it is for a limit that would need more than 200000 writes.
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    limitFile >> limit;
    if (limit <= 0 || limit > 200000) {
        GTEST_SKIP() << "inotify queue limit " << limit;
    }
    monitor->start();
    EXPECT_THAT(newCalls(), ElementsAre(false));

    // Changes to other files, alternating so that none merges with the one
    // before it, fill the queue; the critical entry is in a file the scan
    // reads but whose change asks for nothing.
    dir.write("redfish.1", criticalLine + "\n");
    // Opened once and kept open, so that the loop below adds nothing but modifications to the
    // queue.
    const int a = ::open((dir.path / "redfish.2").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int b = ::open((dir.path / "redfish.3").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // inotify drops an event that equals the last one still queued, so writes to a single file
    // would collapse into one. Changing the file each time keeps them apart, and ten more than the
    // limit are sure to overfill the queue, since nothing reads it meanwhile.
    for (long i = 0; i < limit + 10; ++i) {
        ASSERT_EQ(::write(i % 2 == 0 ? a : b, "\n", 1), 1);
    }
    ::close(a);
    ::close(b);
    drain();
    // The queued events name rotated files and ask for nothing; the one call comes from the
    // overflow event, and its scan finds the entry in redfish.1.
    EXPECT_THAT(newCalls(), ElementsAre(true)) << "one scan for the dropped changes";
}

TEST(MonitorStart, AMissingDirectoryCannotBeWatched)
{
    boost::asio::io_context io;
    ::testing::internal::CaptureStderr();
    try {
        // The constructor throws while adding the watch, so no monitor comes into being and
        // start() is not needed to see the error.
        Monitor::create(io, "/nonexistent/wellnesslamp");
        ::testing::internal::GetCapturedStderr();
        // The capture has been ended just before this, as it is in the handler below: GoogleTest
        // allows one capture of standard error at a time, so one left open would break later
        // tests.
        FAIL() << "no error";
    } catch (const Monitor::StartError& e) {
        EXPECT_EQ(e.status(), exitAddWatch);
        EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                    HasSubstr("inotify_add_watch() failed"));
    }
}

// The built program in a board root of its own, its standard error in a file.
class Program
{
public:
    explicit Program(const fs::path& root)
    {
        errPath_ = root / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // An inherited BMC_SYSROOT would compete with the one set below. JOURNAL_STREAM is
            // systemd's sign that standard error leads to the journal, which does not hold for a
            // child whose standard error is a file.
            if (std::string_view(*e).starts_with("BMC_SYSROOT=") ||
                std::string_view(*e).starts_with("JOURNAL_STREAM=")) {
                continue;
            }
            env.emplace_back(*e);
        }
        env.push_back("BMC_SYSROOT=" + root.string());
        // The pointers refer to the strings inside `env`, so they are taken only after its last
        // push_back(); a reallocation would leave them dangling. posix_spawn() needs the null
        // pointer at the end.
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(WELLNESSLAMP_PATH), nullptr};
        const int rc = posix_spawn(&pid_, WELLNESSLAMP_PATH, &actions, nullptr, argv, envp.data());
        // Released before the result is checked, so that a failed start frees it too.
        // posix_spawn() returns its error number and reports no failure through an exception.
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            throw std::runtime_error("cannot start " WELLNESSLAMP_PATH);
        }
    }
    ~Program()
    {
        // Ends and reaps a child that is still running, for instance after a failed assertion.
        // Once waitExit() has reaped it, `pid_` is -1, so a process that later gets the same
        // number is not signalled.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, once it has ended by itself.
    std::optional<int> waitExit()
    {
        std::optional<int> status;
        // waitpid() is asked without blocking, so a program that does not end cannot hang the
        // test. The result is then empty, which compares unequal to any expected status.
        bmc::testing::waitFor([&] {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                // A death by signal is given as 128 plus its number, as a shell does: SIGKILL,
                // number 9, becomes 137.
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            }
            return false;
        });
        return status;
    }
    std::string stderrText() const
    {
        std::ifstream in(errPath_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t pid_ = -1;
    fs::path errPath_;
};

TEST(Program, EndsWithTheStatusOfItsFailure)
{
    {
        // No /var/log under the path root: the watch cannot be added.
        LogDir root;
        bmc::testing::PrivateBus bus;
        // Declared after `root`, so the child is ended before its directory is removed. No LED
        // manager is needed, because the failure comes before the first scan.
        Program program(root.path);
        // Waiting for the exit first makes sure that the error file is complete when it is read
        // below.
        EXPECT_EQ(program.waitExit(), exitAddWatch);
        EXPECT_THAT(program.stderrText(), HasSubstr("inotify_add_watch() failed"));
        EXPECT_THAT(program.stderrText(),
                    HasSubstr("Starting xyz.openbmc_project.lampkeeper.wellnesslamp"));
    }
    {
        // The bus goes away under the running loop: a failure, not a success.
        LogDir root;
        fs::create_directories(root.path / "var/log");
        auto bus = std::make_unique<bmc::testing::PrivateBus>();
        auto led = std::make_unique<FakeLedManager>();
        Program program(root.path);
        // The first call shows that the program has added its watch, scanned and connected. Taking
        // the bus away sooner would test a failed start instead of a lost connection.
        ASSERT_TRUE(bmc::testing::waitFor([&] { return !led->received().empty(); }));
        // The fake manager goes first, so that it closes its connection while the bus is still
        // there.
        led.reset();
        bus.reset();
        EXPECT_EQ(program.waitExit(), exitLoopFailed);
        EXPECT_THAT(program.stderrText(),
                    HasSubstr("Unknown exception in xyz.openbmc_project.lampkeeper.wellnesslamp"));
    }
}

} // namespace
