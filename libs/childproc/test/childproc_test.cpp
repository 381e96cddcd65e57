// Children started by path with an argument vector and reaped on the loop,
// each with its own handler, alongside a child the reaper was not given.

#include "childproc/childproc.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using bmc::ChildEnd;
using bmc::ChildReaper;
using bmc::spawnChild;
namespace fs = std::filesystem;

namespace {

// Runs the loop until `done` holds, or a generous limit has passed.
template <typename F>
bool runUntil(boost::asio::io_context& io, F done)
{
    // Gives run_one() something to wake up for when no child ends, so a lost handler fails the
    // test after 30 seconds and does not hang it.
    boost::asio::steady_timer guard(io, std::chrono::seconds(30));
    bool expired = false;
    guard.async_wait([&](const boost::system::error_code& e) { expired = !e; });
    while (!done() && !expired) {
        io.run_one();
    }
    guard.cancel();
    io.restart();
    return done();
}

TEST(ChildProcesses, EachChildIsReapedByItsOwnHandlerWithItsOwnStatus)
{
    boost::asio::io_context io;
    ChildReaper reaper(io);
    std::map<int, ChildEnd> ended; // by exit code asked for
    // Covers both ends of the range an exit status can carry, 0 and 255.
    for (int code : {0, 9, 34, 36, 255}) {
        const pid_t pid = spawnChild({"/bin/sh", "-c", "exit " + std::to_string(code)});
        ASSERT_GT(pid, 0);
        // `code` is captured by value because each handler runs after its loop round is over. Five
        // different keys mean that the map reaches size 5 only when every child was reported.
        reaper.watch(pid, [&ended, code](pid_t, int status) {
            ended.emplace(code, bmc::describeEnd(status));
        });
    }
    ASSERT_TRUE(runUntil(io, [&] { return ended.size() == 5; }));
    for (const auto& [code, end] : ended) {
        EXPECT_EQ(end.kind, ChildEnd::Kind::exited) << code;
        EXPECT_EQ(end.value, code);
    }
    EXPECT_EQ(reaper.pending(), 0u);
}

TEST(ChildProcesses, AProgramThatCannotRunEndsWith127AndTellsItsError)
{
    // The exec error arises in the child's copy of the memory, where setting a variable would not
    // reach the test; the pipe carries the number back.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    boost::asio::io_context io;
    ChildReaper reaper(io);
    const pid_t pid = spawnChild({"/nonexistent/program", "1"}, [&](int error) {
        [[maybe_unused]] auto n = ::write(pipeFds[1], &error, sizeof error);
    });
    ::close(pipeFds[1]);
    ASSERT_GT(pid, 0);
    int status = 0;
    bool done = false;
    reaper.watch(pid, [&](pid_t, int s) {
        status = s;
        done = true;
    });
    ASSERT_TRUE(runUntil(io, [&] { return done; }));
    const auto end = bmc::describeEnd(status);
    EXPECT_EQ(end.kind, ChildEnd::Kind::exited);
    EXPECT_EQ(end.value, bmc::execFailedStatus);
    int error = 0;
    // The parent has closed its own write end, so a child that sent nothing would give end of file
    // here and not a blocked read.
    ASSERT_EQ(::read(pipeFds[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
    EXPECT_EQ(error, ENOENT);
    ::close(pipeFds[0]);

    // Cleared first, so that EINVAL can only come from the call below.
    errno = 0;
    EXPECT_EQ(spawnChild({}), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(ChildProcesses, AKilledChildIsToldAndAForeignChildIsLeftToItsParent)
{
    boost::asio::io_context io;
    ChildReaper reaper(io);
    // Ends at once with status 5 and is never handed to the reaper. A reaper waiting for any child
    // would collect it, and the waitpid() further down would then fail.
    const pid_t foreign = ::fork();
    if (foreign == 0) {
        ::_exit(5);
    }
    const pid_t pid = spawnChild({"/bin/sleep", "30"});
    ASSERT_GT(pid, 0);
    std::optional<ChildEnd> end;
    reaper.watch(pid, [&](pid_t p, int s) {
        EXPECT_EQ(p, pid);
        end = bmc::describeEnd(s);
    });
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(runUntil(io, [&] { return end.has_value(); }));
    EXPECT_EQ(end->kind, ChildEnd::Kind::killed);
    EXPECT_EQ(end->value, SIGKILL);

    int status = 0;
    ASSERT_EQ(::waitpid(foreign, &status, 0), foreign)
        << "the reaper took a child it was not given";
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(ChildProcesses, TheProgramIsFoundUnderThePathRootAndAHandlerMayStartTheNext)
{
    const fs::path root = fs::temp_directory_path() / ("childproc-" + std::to_string(::getpid()));
    fs::create_directories(root / "usr/bin");
    {
        // The inner scope closes the script before it is started: Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream script(root / "usr/bin/answer");
        script << "#!/bin/sh\nexit \"$1\"\n";
    }
    fs::permissions(root / "usr/bin/answer", fs::perms::owner_all);
    ::setenv("BMC_SYSROOT", root.c_str(), 1);

    boost::asio::io_context io;
    ChildReaper reaper(io);
    std::vector<int> codes;
    // Held in a named std::function so that it can pass itself on. It hands over a new child from
    // inside the reaper's own pass: status 34 makes size 1 and starts 35, then 36, and at size 3
    // it stops.
    std::function<void(pid_t, int)> next = [&](pid_t, int status) {
        codes.push_back(bmc::describeEnd(status).value);
        if (codes.size() < 3) {
            reaper.watch(spawnChild({"/usr/bin/answer", std::to_string(34 + codes.size())}), next);
        }
    };
    reaper.watch(spawnChild({"/usr/bin/answer", "34"}), next);
    // The result is kept and asserted only after the cleanup, since a failing ASSERT returns at
    // once and would leave the path root set for later tests.
    const bool finished = runUntil(io, [&] { return codes.size() == 3; });
    ::unsetenv("BMC_SYSROOT");
    fs::remove_all(root);
    ASSERT_TRUE(finished);
    EXPECT_EQ(codes, (std::vector<int>{34, 35, 36}));
}

} // namespace
