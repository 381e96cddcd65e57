// The SEL broadcast listener: which SignalSELEvent signals reach the
// daemon's handler, and its quiet timer.

#include "dbus/connection.hpp"
#include "discrete/sel_listener.hpp"
#include "harness.hpp"
#include "sel_broadcast.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <unistd.h>

using bmc::discrete::testing::FakeSelBroadcast;
using bmc::discrete::testing::Loop;
using bmc::discrete::testing::selRecord;
using bmc::discrete::testing::TempDir;
using bmc::testing::waitFor;
using ::testing::HasSubstr;

namespace {

// Both the name the fixture's connection owns and the destination that flush pings; the two must
// agree for flush to wait on the right connection.
constexpr const char* listenerName = "bmc.test.SelListener";

// Standard error of the whole process goes to a file while this lives, so
// that a test can watch what the loop's thread prints.
class StderrFile
{
public:
    // path_ is built from dir_, which works because dir_ is declared first and so already exists.
    StderrFile() : path_(dir_.path() + "/stderr")
    {
        // Text still buffered belongs to the old standard error; flushing before the switch keeps
        // it out of the file.
        std::fflush(stderr);
        // A duplicate of the original descriptor, kept so that the destructor can put it back.
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrFile()
    {
        // Flushed while descriptor 2 still points at the file, so that late text does not spill
        // onto the restored standard error.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    std::string text() const
    {
        // Opened anew on each call with a read position of its own, so a test can read repeatedly
        // while the loop's thread is still writing.
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Occurrences of `what` so far. The count covers the file's whole life, so a test waiting for
    // a second message must ask for more than 1.
    size_t count(const std::string& what) const
    {
        const std::string all = text();
        size_t n = 0;
        for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

private:
    TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

class SelListenerTest : public ::testing::Test
{
protected:
    // The name is owned and the listener started before the loop's thread runs, so no signal can
    // arrive half way through the setup. A time scale of 1 keeps the quiet timer at real seconds.
    SelListenerTest()
    {
        ::setenv("BMC_TIME_SCALE", "1", 1);
        loop.conn->requestName(listenerName);
        listener = bmc::discrete::SelListener::start(loop.io, loop.conn,
                                                     [this](const bmc::discrete::SelRecord& r) {
                                                         // The handler runs on the loop's thread while the
                                                         // test reads from its own, so both sides take the
                                                         // mutex.
                                                         std::lock_guard lock(mutex);
                                                         received.push_back(r);
                                                     });
        loop.start();
    }
    ~SelListenerTest() override
    {
        // The listener is released on the loop's thread, where its handlers run, and before the
        // loop stops. After that nothing can touch `received` or `mutex`, which are destroyed
        // before the loop.
        loop.onLoop([this] {
            listener.reset();
            return 0;
        });
        loop.stop();
        ::unsetenv("BMC_TIME_SCALE");
    }

    // Returns a copy made under the lock, so the caller can examine it while more records arrive.
    std::vector<bmc::discrete::SelRecord> records()
    {
        std::lock_guard lock(mutex);
        return received;
    }

    // Declared first, so the private bus is up before the loop and the broadcaster connect to it,
    // and outlives both.
    bmc::testing::PrivateBus bus;
    Loop loop;
    FakeSelBroadcast broadcast;
    std::shared_ptr<bmc::discrete::SelListener> listener;
    std::mutex mutex;
    std::vector<bmc::discrete::SelRecord> received;
};

TEST_F(SelListenerTest, OnlyOneSixteenByteArrayFromTheBroadcasterPasses)
{
    using Body = FakeSelBroadcast::Body;
    const auto record = selRecord(0xB1, 0x42);
    const std::string path = bmc::discrete::selBroadcastPath;
    const std::string iface = bmc::discrete::selInterface;
    const std::string member = bmc::discrete::selSignal;
    // The bytes are captured by value, because the body is written only when the case runs, long
    // after the argument is gone.
    auto bytes = [](std::vector<uint8_t> b) { return [b](sdbus::Signal& s) { s << b; }; };
    auto longer = record;
    longer.push_back(0);

    struct Case
    {
        const char* name;
        Body body;
        std::string path;
        std::string interface;
        std::string member;
        bool forged;
        bool passes;
        const char* printed;
    };
    // Length and type are judged separately: "words" carries 8 values of 2 bytes, 16 bytes in all,
    // and is still refused for its signature "aq", while "short" has the right signature but only
    // 15 bytes.
    const std::vector<Case> cases{
        {"record", bytes(record), path, iface, member, false, true, ""},
        {"short", bytes({record.begin(), record.end() - 1}), path, iface, member, false, false,
         "SignalSELEvent ignored: it holds 15 bytes, not 16\n"},
        {"long", bytes(longer), path, iface, member, false, false,
         "SignalSELEvent ignored: it holds 17 bytes, not 16\n"},
        {"empty_array", bytes({}), path, iface, member, false, false, "it holds 0 bytes, not 16"},
        {"no_body", [](sdbus::Signal&) {}, path, iface, member, false, false,
         "its body is \"\", not one byte array"},
        {"string", [](sdbus::Signal& s) { s << std::string(16, 'x'); }, path, iface, member, false,
         false, "its body is \"s\", not one byte array"},
        {"array_and_more", [&](sdbus::Signal& s) { s << record << uint8_t{1}; }, path, iface,
         member, false, false, "its body is \"ayy\", not one byte array"},
        {"words", [](sdbus::Signal& s) { s << std::vector<uint16_t>(8, 0xB1B1); }, path, iface,
         member, false, false, "its body is \"aq\", not one byte array"},
        // Not heard at all: nothing is printed.
        {"forged_sender", bytes(record), path, iface, member, true, false, ""},
        {"other_path", bytes(record), path + "/other", iface, member, false, false, ""},
        {"other_interface", bytes(record), path, "xyz.openbmc_project.sel2", member, false, false,
         ""},
        {"other_member", bytes(record), path, iface, "SignalSELEvents", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Drops what an earlier case received; the listener and the list are shared by all
            // cases.
            std::lock_guard lock(mutex);
            received.clear();
        }
        // A new file for each case, so the text checked below comes from this case alone.
        StderrFile err;
        if (c.forged) {
            // Sends the plain record at the usual path; the case's own body and names are not used
            // here.
            broadcast.forge(record);
        } else {
            broadcast.emitAt(c.path, c.interface, c.member, c.body);
        }
        // Without this round trip an empty list could simply mean that the signal had not arrived
        // yet.
        broadcast.flush(listenerName);
        const auto got = records();
        if (c.passes) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_TRUE(std::equal(record.begin(), record.end(), got[0].begin()));
            EXPECT_EQ(err.text(), "");
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_THAT(err.text(), HasSubstr(c.printed));
            // HasSubstr of an empty string matches any text, so cases that must print nothing need
            // this exact comparison.
            if (std::string(c.printed).empty()) {
                EXPECT_EQ(err.text(), "") << "the signal is not even seen";
            }
        }
    }
}

TEST_F(SelListenerTest, TheQuietTimerReportsOnceASecondAfterTheLastRecord)
{
    StderrFile err;
    for (uint8_t n = 1; n <= 2; ++n) {
        broadcast.emit(selRecord(0xB1, n));
    }
    // Taken before the last record is sent. The measured time can then only be longer than the
    // timer's wait, never shorter, so the lower bound below holds on a slow machine too.
    const auto last = std::chrono::steady_clock::now();
    broadcast.emit(selRecord(0xB1, 3));
    broadcast.flush(listenerName);
    EXPECT_EQ(records().size(), 3u) << "each record is handed on at once";

    // Only the first report is awaited here; the exact comparison at the end catches surplus ones.
    ASSERT_TRUE(waitFor([&] { return err.count("SEL timer is called\n") > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - last, std::chrono::seconds(1));

    // A later record starts a wait of its own; the earlier ones left none.
    broadcast.emit(selRecord(0xB1, 4));
    ASSERT_TRUE(waitFor([&] { return err.count("SEL timer is called\n") > 1; }));
    // Four records but two reports: records 1 to 3 share one wait, and record 4 has the other.
    EXPECT_EQ(err.text(), "SEL timer is called\nSEL timer is called\n");
}

} // namespace
