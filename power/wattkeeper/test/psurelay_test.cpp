// The PSU firmware update relay against the simulator's PSU updater: what
// the updater is told while the power library runs an update, on the
// daemon's thread or on a library thread, and what is refused.

#include "daemon.hpp"
#include "platformtest/power.hpp"
#include "powerpelma.h"
#include "powerpelma_sim.h"
#include "psurelay.hpp"
#include "testing/capture.hpp"
#include "testing/wait.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#ifndef BMCSIM
#error "BMCSIM must name the simulator's command"
#endif

namespace {

using bmc::platformtest::PowerBoard;
using bmc::testing::CapturedOutput;
using bmc::testing::errorName;
using bmc::testing::waitFor;
using bmc::wattkeeper::fwUpdateProgressCallback;
using bmc::wattkeeper::psuUpdaterService;
using bmc::wattkeeper::test::Client;
using bmc::wattkeeper::test::Daemon;

// The two values an Activation write can carry here. Status 1 ends in Active, other positive ones
// such as 3 and 257 in Failed; 0 and -1 are not final and write no Activation.
constexpr const char* active = "xyz.openbmc_project.Software.Activation.Activations.Active";
constexpr const char* failed = "xyz.openbmc_project.Software.Activation.Activations.Failed";

// The simulator's PSU updater as a process of its own on the test's bus.
class PsuUpdater
{
public:
    // Returns once the updater owns its bus name, so a property write made right afterwards finds
    // a receiver. If it never appears, the failure is recorded without throwing, and the
    // destructor still runs to end the child.
    PsuUpdater(const PowerBoard& board, const std::string& config) : board_(board)
    {
        pid_ = ::fork();
        // The child must not return into the test program. If the exec fails, _exit ends it
        // without running the parent's exit handlers or flushing its buffers a second time.
        if (pid_ == 0) {
            ::execl("/usr/bin/python3", "python3", BMCSIM, "fake", "psuupdater",
                    board.root().c_str(), config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        Client c;
        if (!waitFor([&] { return c.hasOwner(psuUpdaterService); })) {
            ADD_FAILURE() << "the PSU updater did not start";
        }
    }
    ~PsuUpdater()
    {
        ::kill(pid_, SIGTERM);
        // Waiting for the child leaves no zombie and makes sure the process is gone before the
        // next test starts its own.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would signal and reap the same process twice.
    PsuUpdater(const PsuUpdater&) = delete;
    PsuUpdater& operator=(const PsuUpdater&) = delete;

    // The property writes the updater received, as "<object id> <property>
    // <value>", oldest first.
    std::vector<std::string> writes() const
    {
        // Reads the whole record again on each call, so the list only grows during a test. Callers
        // that want the latest writes skip those they have already seen.
        std::vector<std::string> out;
        std::istringstream lines(board_.read("/run/bmcsim/fakes/psuupdater.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            const auto call = nlohmann::json::parse(line);
            // Other calls are recorded too; only property writes count. Set takes interface,
            // property and value, which is why the property is args[1] and the value args[2].
            if (call.value("member", "") != "Set") {
                continue;
            }
            const std::string path = call["path"];
            const auto& args = call["args"];
            // dump() would put quotes around a string, so strings are taken as they are and
            // numbers dumped: a write of 10 becomes "img1 Progress 10".
            out.push_back(path.substr(path.rfind('/') + 1) + " " + args[1].get<std::string>() +
                          " " +
                          (args[2].is_string() ? args[2].get<std::string>() : args[2].dump()));
        }
        return out;
    }
    // Counts from the updater's start, not from the last call, and is content with more than n. It
    // only synchronises; the caller must compare the list to catch surplus writes.
    bool waitWrites(std::size_t n) const
    {
        return waitFor([&] { return writes().size() >= n; });
    }

private:
    // Only a reference: the board must outlive the updater. The fixture's board does, as the
    // updaters are locals of the test body.
    const PowerBoard& board_;
    pid_t pid_ = -1;
};

// images({"img1"}) gives one entry with id "img1" and path "/tmp/images/img1". An empty list gives
// an updater that owns its name but has no object to write to.
std::string images(std::initializer_list<const char*> ids)
{
    nlohmann::json list = nlohmann::json::array();
    for (const char* id : ids) {
        list.push_back({{"id", id}, {"path", std::string("/tmp/images/") + id}});
    }
    return nlohmann::json({{"images", list}}).dump();
}

// The library calls it from C: nothing may be thrown out of it.
static_assert(noexcept(fwUpdateProgressCallback(nullptr, 0, 0)));

class RelayTest : public ::testing::Test
{
protected:
    // The payloads must exist, since an update whose image cannot be read is not started.
    RelayTest()
    {
        board.write("/tmp/images/img1/payload/psu.bin", "firmware");
        board.write("/tmp/images/img2/payload/psu.bin", "firmware");
    }
    // Runs after the test's own daemon and updater are gone but before the members below are
    // destroyed, so the simulated library is stopped while the board and the bus still exist.
    ~RelayTest() override { powerpelma_sim_stop(); }

    // An empty `image` means the payload belonging to the id. An empty path therefore cannot be
    // sent through this helper; the test of bad requests calls the daemon directly.
    int32_t update(Client& c, const std::string& id, const std::string& component = "PSU_A",
                   const std::string& image = "")
    {
        return c.ask<int32_t>("UpdatePSUFirmware", id, component,
                              image.empty() ? "/tmp/images/" + id + "/payload/psu.bin" : image);
    }

    // Declared before the bus, so it is destroyed after it.
    PowerBoard board;
    bmc::testing::PrivateBus bus;
};

// Runs three updates in a row against one updater and one daemon, so each must also leave the
// daemon ready for the next.
TEST_F(RelayTest, ProgressThenActivationReachTheUpdaterInBothThreadModes)
{
    struct Case
    {
        const char* mode;
        std::vector<int> steps;
        int status;
        std::vector<std::string> writes;
    };
    // The closing report repeats the last step's progress, which is why 60 and 40 appear twice
    // before the Activation; without steps it is 100. Status 257 has the low byte 1, so a status
    // cut to eight bits would wrongly come out as Active.
    const Case cases[] = {
        {"caller",
         {10, 60},
         1,
         {"img1 Progress 10", "img1 Progress 60", "img1 Progress 60",
          std::string("img1 Activation ") + active}},
        {"thread",
         {40},
         3,
         {"img1 Progress 40", "img1 Progress 40", std::string("img1 Activation ") + failed}},
        {"thread", {}, 257, {"img1 Progress 100", std::string("img1 Activation ") + failed}},
    };
    PsuUpdater updater(board, images({"img1"}));
    Daemon daemon;
    ASSERT_EQ(QuorCreateTaskThreads(2), 0);
    Client client;
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << " status " << c.status);
        board.settings({{"update", {{"mode", c.mode}, {"steps", c.steps}, {"status", c.status}}}});
        EXPECT_EQ(update(client, "img1"), 0);
        // Both waits are needed. The Activation arrives before the library's call has returned,
        // and an update requested in between would be refused as still in progress.
        ASSERT_TRUE(updater.waitWrites(seen + c.writes.size()));
        ASSERT_TRUE(waitFor([&] { return !daemon.object->updateRunning(); }));
        const auto all = updater.writes();
        // Only the part added by this case is compared, and exactly, so a repeated or late write
        // shows up here.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()),
                  c.writes);
        seen = all.size();
    }
    const auto started = board.calls("psuFwUpdateAll");
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started[0]["image"], "/tmp/images/img1/payload/psu.bin");
    EXPECT_EQ(started[0]["component"], "PSU_A");
    EXPECT_EQ(started[0]["flags"], 1104);
}

TEST_F(RelayTest, EachReportWritesProgressAndAFinalStatusWritesActivation)
{
    struct Case
    {
        int progress;
        int status;
        std::vector<std::string> writes;
    };
    // Progress is clamped to 0 to 100 before it is written: 300 becomes 100 and -20 becomes 0. A
    // status of 0 or -1 writes progress alone.
    const Case cases[] = {
        {40, 0, {"img1 Progress 40"}},
        {55, -1, {"img1 Progress 55"}},
        {300, 0, {"img1 Progress 100"}},
        {-20, 0, {"img1 Progress 0"}},
        {100, 1, {"img1 Progress 100", std::string("img1 Activation ") + active}},
        {60, 3, {"img1 Progress 60", std::string("img1 Activation ") + failed}},
        {70, 257, {"img1 Progress 70", std::string("img1 Activation ") + failed}},
    };
    PsuUpdater updater(board, images({"img1"}));
    Daemon daemon;
    ASSERT_EQ(QuorCreateTaskThreads(1), 0);
    // An update held by the library names the object; the reports below
    // come from this thread, as from a library thread.
    board.settings(
        {{"update", {{"mode", "thread"}, {"steps", nlohmann::json::array()}, {"hold", 1}}}});
    Client client;
    // The hold keeps this update from ending, so the daemon goes on knowing which object the
    // reports are for. With no steps it adds no write of its own to the list.
    ASSERT_EQ(update(client, "img1"), 0);
    std::size_t seen = 0;
    // Reports after the first final status still go to img1: a final status by itself does not
    // make the daemon forget the object while the library holds the update.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "progress " << c.progress << " status " << c.status);
        // The return value is 0 for failed updates too; the outcome travels only through the
        // Activation.
        EXPECT_EQ(fwUpdateProgressCallback(nullptr, c.progress, c.status), 0);
        ASSERT_TRUE(updater.waitWrites(seen + c.writes.size()));
        const auto all = updater.writes();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()),
                  c.writes);
        seen = all.size();
    }
}

TEST_F(RelayTest, AnAbsentUpdaterOrObjectIsLoggedAndTheCallbackStillReturnsZero)
{
    Daemon daemon;
    // One step and a final report make two progress writes and one Activation write, which gives
    // the counts of 2 and 1 below.
    board.settings({{"update", {{"steps", {50}}, {"status", 1}}}});
    updateSeverity(2);
    Client client;
    {
        // The scope ends this capture before the second one on the same descriptor begins.
        CapturedOutput err(2);
        EXPECT_EQ(update(client, "img1"), 0);
        EXPECT_EQ(err.count("updateStatusProgress :Error making DBus call: "
                            "org.freedesktop.DBus.Error.ServiceUnknown"),
                  2u);
        EXPECT_EQ(err.count("updateStatusStatus :Error making DBus call: "
                            "org.freedesktop.DBus.Error.ServiceUnknown"),
                  1u);
        // The function beneath the callback does tell its caller of the failed write; the callback
        // turns that into 0 for the library.
        EXPECT_EQ(bmc::wattkeeper::SendFwUpdateProgress(1, 100), 1) << "Activation not written";
    }
    // The updater runs but has no object of that id: it refuses.
    PsuUpdater updater(board, images({}));
    CapturedOutput err(2);
    EXPECT_EQ(update(client, "img1"), 0);
    EXPECT_EQ(err.count("updateStatusProgress: Unable to set update progress :50"), 2u)
        << err.text();
    EXPECT_EQ(err.count("updateStatusStatus: Unable to set "
                        "xyz.openbmc_project.Software.Activation.Activations.Active status:1"),
              1u);
}

TEST_F(RelayTest, BadRequestsAreRefusedAndCallNothing)
{
    struct Case
    {
        const char* what;
        std::string id;
        std::string component;
        std::string image;
    };
    // The long ones are each one past the limit or at it plus one: an id of 129, and an image of 1
    // + 4095 = 4096 characters. The climbing paths start with an allowed directory, so looking at
    // the beginning alone would let them through.
    const Case cases[] = {
        {"id with a slash", "a/b", "PSU_A", "/tmp/images/img1/payload/psu.bin"},
        {"id with a dot", "..", "PSU_A", "/tmp/images/img1/payload/psu.bin"},
        {"empty id", "", "PSU_A", "/tmp/images/img1/payload/psu.bin"},
        {"id too long", std::string(129, 'a'), "PSU_A", "/tmp/images/img1/payload/psu.bin"},
        {"relative image", "img1", "PSU_A", "tmp/images/img1/payload/psu.bin"},
        {"image climbing", "img1", "PSU_A", "/tmp/images/../../etc/shadow"},
        {"image ending in ..", "img1", "PSU_A", "/tmp/images/.."},
        {"empty image", "img1", "PSU_A", ""},
        {"image too long", "img1", "PSU_A", "/" + std::string(4095, 'x')},
        {"component too long", "img1", std::string(256, 'c'), "/tmp/images/img1/payload/psu.bin"},
    };
    Daemon daemon;
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Called without the update() helper, which would replace the empty image with a valid
        // path.
        EXPECT_EQ(
            errorName([&] { client.callPowerd("UpdatePSUFirmware", c.id, c.component, c.image); }),
            "org.freedesktop.DBus.Error.InvalidArgs");
    }
    // The refusal must come before the library is called and before the update is marked as
    // running, or a bad request would block the good ones after it.
    EXPECT_TRUE(board.calls("psuFwUpdateAll").empty());
    EXPECT_FALSE(daemon.object->updateRunning());
    // At the limits, and with the empty model of an unreadable software
    // object, the request goes through.
    board.settings({{"update", {{"result", 7}}}});
    // 128 characters of id and 1 + 4094 = 4095 of image are just accepted. The 7 is the library's
    // own result handed back, which shows that the call got that far.
    EXPECT_EQ(update(client, std::string(128, 'a'), "", "/" + std::string(4094, 'x')), 7);
    EXPECT_EQ(board.calls("psuFwUpdateAll").size(), 1u);
}

TEST_F(RelayTest, ASecondUpdateIsRefusedUntilTheFirstEnds)
{
    PsuUpdater updater(board, images({"img1", "img2"}));
    Daemon daemon;
    ASSERT_EQ(QuorCreateTaskThreads(2), 0);
    Client client;
    board.settings({{"update", {{"mode", "thread"}, {"steps", {30}}, {"hold", 1}}}});
    ASSERT_EQ(update(client, "img1"), 0);
    // The first progress write shows that the update is under way before the second request is
    // made.
    ASSERT_TRUE(updater.waitWrites(1));
    EXPECT_EQ(errorName([&] { update(client, "img2"); }), bmc::wattkeeper::errorUpdateInProgress);
    // Changing the setting releases the update that is already running; its closing report then
    // adds a Progress and an Activation, three writes in all.
    board.settings({{"update", {{"mode", "thread"}, {"steps", {30}}, {"hold", 0}}}});
    ASSERT_TRUE(updater.waitWrites(3));
    ASSERT_TRUE(waitFor([&] { return !daemon.object->updateRunning(); }));
    // The first update's end went to its own object; now the second runs.
    EXPECT_EQ(updater.writes().back(), std::string("img1 Activation ") + active);
    EXPECT_EQ(update(client, "img2"), 0);
    // Three more writes of the same kind make six, so the last Activation is at index 5.
    ASSERT_TRUE(updater.waitWrites(6));
    EXPECT_EQ(updater.writes()[5], std::string("img2 Activation ") + active);
    // The final status reaches the updater before the library's call
    // returns and the update counts as ended.
    ASSERT_TRUE(waitFor([&] { return !daemon.object->updateRunning(); }));

    // An update the library does not start ends at once.
    board.settings({{"update", {{"result", 4}}}});
    // A result other than 0 goes back to the caller and must clear the running mark; otherwise the
    // next request would be refused instead of returning 0.
    EXPECT_EQ(update(client, "img1"), 4);
    board.settings({{"update", {{"steps", nlohmann::json::array()}}}});
    EXPECT_EQ(update(client, "img1"), 0);
    // So does one whose image cannot be read.
    EXPECT_NE(update(client, "img1", "PSU_A", "/tmp/images/none.bin"), 0);
    EXPECT_FALSE(daemon.object->updateRunning());
}

TEST_F(RelayTest, AnUpdateWithoutAFinalStatusEndsWithTheCallOrAfterASilence)
{
    PsuUpdater updater(board, images({"img1", "img2"}));
    Daemon daemon;
    ASSERT_EQ(QuorCreateTaskThreads(2), 0);
    Client client;
    // One capture for the whole test, so the counts below are running totals, not counts for each
    // step.
    CapturedOutput err(2);
    updateSeverity(2);

    // Run on the daemon's thread inside the call, its last report still
    // "running": the call's end is the update's end.
    board.settings({{"update", {{"mode", "caller"}, {"steps", {20}}, {"status", 0}}}});
    EXPECT_EQ(update(client, "img1"), 0);
    EXPECT_FALSE(daemon.object->updateRunning());
    EXPECT_EQ(err.count("updatePSUFirmware: the update of img1 ended without a final status"), 1u)
        << err.text();
    // Would throw if the first update still counted as running.
    EXPECT_EQ(update(client, "img2"), 0) << "the next update is not refused";
    EXPECT_EQ(err.count("the update of img2 ended without a final status"), 1u);

    // Gone on with on a library thread: it runs while the library reports,
    // and is taken as ended once it has been silent for the time-out.
    board.settings({{"update", {{"mode", "thread"}, {"steps", {30}}, {"status", 0}}}});
    // Earlier updates have written too, so the wait is relative: the step and the closing report,
    // both 30, make two more.
    const std::size_t before = updater.writes().size();
    EXPECT_EQ(update(client, "img1"), 0);
    ASSERT_TRUE(updater.waitWrites(before + 2));
    EXPECT_TRUE(daemon.object->updateRunning());
    EXPECT_EQ(errorName([&] { update(client, "img2"); }), bmc::wattkeeper::errorUpdateInProgress);
    // Still the one line from the first update. Here the call returned while the library went on,
    // so its return must not be taken as the end.
    EXPECT_EQ(err.count("the update of img1 ended without a final status"), 1u)
        << "only the update run inside the call";
    // Ten minutes scaled to 60 ms.
    ::setenv("BMC_TIME_SCALE", "0.0001", 1);
    // 600 s times 0.0001 is 0.06 s. The scale is set only now, because with it in force earlier
    // the update could have timed out before the checks that it still runs and blocks img2.
    EXPECT_TRUE(waitFor([&] { return !daemon.object->updateRunning(); }));
    board.settings({{"update", {{"mode", "caller"}, {"steps", {40}}, {"status", 1}}}});
    EXPECT_EQ(update(client, "img2"), 0);
    ::unsetenv("BMC_TIME_SCALE");
    // The text stops before the duration, which is left unchecked. One line means that the silence
    // was reported once, and not again for the update of img2.
    EXPECT_EQ(err.count("updatePSUFirmware: no report of the update of img1 for "), 1u)
        << err.text();
    // After the time-out the reports belong to the new update; none of them may go to the object
    // of the one given up.
    EXPECT_EQ(updater.writes().back(), std::string("img2 Activation ") + active);
    EXPECT_FALSE(daemon.object->updateRunning());
}

} // namespace
