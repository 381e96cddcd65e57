// The daemon runner: the exit status of each way a daemon ends, what is
// reported, and the order of the teardown. Each run is a child process of
// its own (signals, the process's exit status), on a private bus.

#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "testing/capture.hpp"
#include "testing/private_bus.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bmc::dbus;

// What the run in the child did, in order, written to a pipe the test
// reads.
int eventFd = -1;

// Writes straight to the pipe, past any stdio buffer, so what was noted before a signal kills the
// child still reaches the test. The line goes out in one write with its newline, and a failed
// write is ignored.
void note(const std::string& what)
{
    const std::string line = what + "\n";
    [[maybe_unused]] const ssize_t n = ::write(eventFd, line.data(), line.size());
}

struct Outcome
{
    int status = -1;
    std::string events;
    std::string errors;
};

// Forks, runs the daemon in the child and collects three things in the parent: the event lines
// from the pipe, the text on stderr and the way the child ended. If the pipe cannot be made, the
// outcome keeps its status of -1, which matches no expected status.
Outcome runInChild(const DaemonOptions& options, const CoreFactory& make)
{
    Outcome outcome;
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return outcome;
    }
    {
        // Has to be in place before the fork: the child inherits the redirected stderr, and the
        // parent reads the text back once the child has ended.
        bmc::testing::CapturedOutput errors(STDERR_FILENO);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            eventFd = fds[1];
            const int status = runDaemon(options, make);
            // _exit flushes no stdio buffers, so stderr is flushed by hand. Returning instead
            // would let the child carry on with a second copy of the test program.
            std::fflush(stderr);
            ::_exit(status);
        }
        ::close(fds[1]);
        char buffer[256];
        ssize_t n = 0;
        // Reads until the child's end of the pipe is closed, which is why the parent closes its
        // own copy of the write end first: with that open, read would block for good. Waiting for
        // the child before reading could hang too, if the child filled the pipe.
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            outcome.events.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // An exit status is kept as it is, and a death by signal is mapped as a shell does it:
        // SIGTERM is 15, so it gives 143.
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        outcome.errors = errors.text();
    }
    return outcome;
}

// A core that says when it goes, and whether the connection was still
// open then.
struct Core
{
    explicit Core(const std::shared_ptr<Connection>& conn) : conn(conn) {}
    // The connection is held weakly, so the core does not keep it alive itself: lock() succeeds
    // just when someone else still owns it. With no connection at all the pointer is empty, which
    // also reads as "gone".
    ~Core()
    {
        const auto open = conn.lock();
        note(std::string("core released, connection ") + (open ? "open" : "gone"));
        if (open) {
            // Still usable: a call the core makes as it ends is answered.
            try {
                // A destructor must not let an exception out, as that would end the child through
                // std::terminate, so a failed call becomes an event line that the comparison
                // shows.
                open->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetId");
                note("last call answered");
            } catch (const std::exception& e) {
                note(std::string("last call failed: ") + e.what());
            }
        }
    }
    std::weak_ptr<Connection> conn;
};

// The work is posted, not called, so it runs once the loop does, after the factory has returned
// the core. The shared_ptr<void> still remembers the real type, so releasing it runs ~Core.
std::shared_ptr<void> coreThen(DaemonControl& control, std::function<void()> onLoop)
{
    auto core = std::make_shared<Core>(control.connection());
    boost::asio::post(control.io(), std::move(onLoop));
    return core;
}

// Rethrows to get at the message. The 3 differs from the 1 of the standard report, so the status
// tells which of the two was used.
int reportWithThree(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        note(std::string("reported: ") + e.what());
    }
    return 3;
}

TEST(DaemonRunner, EachWayOfEndingGivesItsStatusAndOneReport)
{
    bmc::testing::PrivateBus bus;
    DaemonOptions standard;
    DaemonOptions own;
    own.failure = reportWithThree;
    DaemonOptions claimsSuccess;
    // Returns 0 for a failure on purpose: the case that uses it expects the process to end with 1
    // all the same.
    claimsSuccess.failure = [](const std::exception_ptr&) {
        note("reported");
        return 0;
    };
    DaemonOptions phases;
    phases.failure = [](const std::exception_ptr&) {
        note("failed to start");
        return 4;
    };
    // Takes failures of the loop away from the handler above, so 4 means start-up and 5 the loop.
    // Where loopFailure is not set, failure gets both, as the throwing handler with its status 3
    // shows. LoopEnded marks a loop that ended without a stop or an exception.
    phases.loopFailure = [](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const LoopEnded&) {
            note("loop ended");
        } catch (...) {
            note("loop failed");
        }
        return 5;
    };
    DaemonOptions announced;
    announced.starting = [] { note("starting"); };
    announced.stopped = [] { note("stopped"); };

    struct Case
    {
        const char* what;
        // A reference, so the option sets above must outlive the table.
        const DaemonOptions& options;
        CoreFactory make;
        int status;
        std::string events;
        std::string errors;
    };
    const std::vector<Case> cases = {
        {"SIGTERM", announced,
         [](DaemonControl& c) { return coreThen(c, [] { std::raise(SIGTERM); }); }, 0,
         "starting\nstopped\ncore released, connection open\nlast call answered\n", ""},
        {"SIGINT", standard,
         [](DaemonControl& c) { return coreThen(c, [] { std::raise(SIGINT); }); }, 0,
         "core released, connection open\nlast call answered\n", ""},
        {"stop asked for from another thread", standard,
         [](DaemonControl& c) {
             // Joined before the factory returns, so the stop comes before the loop runs and has
             // to be remembered until then.
             std::thread([&c] { c.stop(); }).join();
             return coreThen(c, [] {});
         },
         0, "core released, connection open\nlast call answered\n", ""},
        {"SIGTERM before the loop runs", standard,
         [](DaemonControl& c) {
             // Status 0 instead of 143 shows that the signal's default action is already off while
             // the factory runs.
             std::raise(SIGTERM);
             return coreThen(c, [] {});
         },
         0, "core released, connection open\nlast call answered\n", ""},
        {"factory throws", standard,
         [](DaemonControl&) -> std::shared_ptr<void> { throw std::runtime_error("no config"); }, 1,
         "", "Exception Type:no config\n"},
        {"factory throws, the daemon's own report", own,
         [](DaemonControl&) -> std::shared_ptr<void> { throw std::runtime_error("no config"); }, 3,
         "reported: no config\n", ""},
        {"start-up failure already reported", own,
         [](DaemonControl&) -> std::shared_ptr<void> { throw StartupFailure("said", 255); }, 255,
         "", ""},
        {"a handler throws", own,
         [](DaemonControl& c) {
             return coreThen(c, [] { throw std::runtime_error("handler failed"); });
         },
         3, "reported: handler failed\ncore released, connection open\nlast call answered\n", ""},
        {"failure from another thread", standard,
         [](DaemonControl& c) {
             // An exception thrown out of the thread itself would terminate the process, so it is
             // handed over as an exception_ptr. As the join comes first, the failure is there
             // before the loop starts.
             std::thread([&c] {
                 c.fail(std::make_exception_ptr(std::runtime_error("thread failed")));
             }).join();
             return coreThen(c, [] {});
         },
         1, "core released, connection open\nlast call answered\n",
         "Exception Type:thread failed\n"},
        {"a report that claims success", claimsSuccess,
         [](DaemonControl&) -> std::shared_ptr<void> { throw std::runtime_error("x"); }, 1,
         "reported\n", ""},
        {"loop stopped by itself", standard,
         [](DaemonControl& c) { return coreThen(c, [&c] { c.io().stop(); }); }, 1,
         "core released, connection open\nlast call answered\n",
         "Exception Type:event loop stopped\n"},
        {"start-up and loop reported apart: start", phases,
         [](DaemonControl&) -> std::shared_ptr<void> { throw std::runtime_error("x"); }, 4,
         "failed to start\n", ""},
        {"start-up and loop reported apart: loop", phases,
         [](DaemonControl& c) { return coreThen(c, [] { throw std::runtime_error("x"); }); }, 5,
         "loop failed\ncore released, connection open\nlast call answered\n", ""},
        {"start-up and loop reported apart: loop ran dry", phases,
         [](DaemonControl& c) { return coreThen(c, [&c] { c.io().stop(); }); }, 5,
         "loop ended\ncore released, connection open\nlast call answered\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Events and errors are compared whole, so a line too many or in the wrong order fails as
        // well as a missing one.
        const Outcome outcome = runInChild(c.options, c.make);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.events, c.events);
        EXPECT_EQ(outcome.errors, c.errors);
    }
}

TEST(DaemonRunner, AStopHandlerWindsDownBeforeTheLoopEnds)
{
    bmc::testing::PrivateBus bus;
    const Outcome outcome = runInChild({}, [](DaemonControl& c) {
        // With this handler set, SIGTERM does not end the loop: the work posted from it still
        // runs, and c.stop() then ends the run without calling the handler again.
        c.onStopRequest([&c] {
            note("winding down");
            // Work that ends a little later, on the loop.
            boost::asio::post(c.io(), [&c] {
                note("wound down");
                c.stop();
            });
        });
        return coreThen(c, [] { std::raise(SIGTERM); });
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.events, "winding down\nwound down\ncore released, connection open\n"
                              "last call answered\n");
}

// A wait that only the controller's reset is meant to end: a stop in it,
// or one received before it and not yet taken, ends the process at once
// (by the signal, as the reset would), never after the wait.
TEST(DaemonRunner, AStopInAWaitForTheResetEndsTheProcessAtOnce)
{
    bmc::testing::PrivateBus bus;
    struct Case
    {
        const char* what;
        std::function<void()> onLoop;
        int status;
        std::string events;
    };
    const std::vector<Case> cases = {
        {"SIGTERM in the wait",
         [] {
             // The process ends inside raise, so neither the note after it nor the lines of ~Core
             // appear: no teardown takes place.
             const EndOnStop held;
             note("waiting");
             std::raise(SIGTERM);
             note("after the wait");
         },
         128 + SIGTERM, "waiting\n"},
        {"SIGINT in the wait",
         [] {
             const EndOnStop held;
             std::raise(SIGINT);
             note("after the wait");
         },
         128 + SIGINT, ""},
        {"SIGTERM just before the wait",
         [] {
             // Here raise returns and the next note is written, as the signal waits for the loop
             // to take it. Creating the EndOnStop finds it waiting and ends the process there.
             std::raise(SIGTERM);
             note("before the wait");
             const EndOnStop held;
             note("after the wait");
         },
         128 + SIGTERM, "before the wait\n"},
        {"the wait over: SIGTERM is a stop again",
         [] {
             {
                 // Goes at the end of this inner block, so the signal below is an ordinary stop:
                 // the handler runs to its end, the core is released and the status is 0.
                 const EndOnStop held;
             }
             std::raise(SIGTERM);
             note("after the wait");
         },
         0, "after the wait\ncore released, connection open\nlast call answered\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome =
            runInChild({}, [&c](DaemonControl& control) { return coreThen(control, c.onLoop); });
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.events, c.events);
        EXPECT_EQ(outcome.errors, "");
    }
}

TEST(DaemonRunner, RunsWithoutABusWhenTheDaemonHasNone)
{
    // No bus at all: a daemon without a connection does not need one.
    DaemonOptions options;
    options.connect = nullptr;
    const Outcome outcome = runInChild(options, [](DaemonControl& c) {
        // Without a bus, connection() is null, and the factory has to cope with that. Core then
        // gets an empty pointer, reports "gone" and makes no last call.
        note(c.connection() ? "connected" : "no connection");
        return coreThen(c, [] { std::raise(SIGTERM); });
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.events, "no connection\ncore released, connection gone\n");
}

} // namespace
