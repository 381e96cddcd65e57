// The shared library as the power daemon uses it: a process that hosts the
// monitor on its own io_context, reads from another thread and ends
// normally, with the exported readers showing the board's values.

#include "board.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using bmc::wattgauge::test::MonitorBoard;
using bmc::wattgauge::test::vrReading;

// Runs the probe on `board`: its exit status and standard output.
std::pair<int, std::string> runProbe()
{
    int out[2];
    if (::pipe(out) != 0) {
        return {-1, ""};
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(WATTGAUGE_EXIT_PROBE, WATTGAUGE_EXIT_PROBE, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {status, text};
}

TEST(Exports, AProcessHostsTheMonitorAndEndsNormally)
{
    MonitorBoard board;
    board.vrTable(MonitorBoard::table(12));
    board.regulators();
    board.powerdActive(true);
    ASSERT_EQ(peci_sim_set_counter(0x30, 3, 0, 150.0), 0);
    ASSERT_EQ(peci_sim_set_counter(0x30, 4, 0, 20.0), 0);
    ::setenv("BMC_TIME_SCALE", "0.1", 1);
    const auto [status, out] = runProbe();
    ::unsetenv("BMC_TIME_SCALE");

    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::istringstream fields(out);
    std::string word;
    unsigned cpu = 0;
    unsigned mem = 0;
    fields >> word >> cpu >> word >> mem >> word;
    EXPECT_GT(cpu, 0u) << out;
    EXPECT_GT(mem, 0u) << out;
    for (std::size_t i = 0; i < WATTGAUGE_VR_COUNT; ++i) {
        int reading = 0;
        fields >> reading;
        EXPECT_EQ(reading, vrReading(i)) << "regulator " << i << ": " << out;
    }
}

} // namespace
