// runDaemon: how an exception that ends the loop is reported, that the
// daemon never ends with status 0 after one, and that SIGTERM ends it with 0.

#include "discrete/daemon_frame.hpp"

#include <boost/asio/post.hpp>
#include <csignal>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using Start = std::function<std::shared_ptr<void>(boost::asio::io_context&)>;

TEST(RunDaemon, AnEscapingExceptionGoesToTheDaemonsReport)
{
    // Throws before any handler is posted, so the exception leaves the start function itself
    // rather than the running loop.
    const Start throwsInSetUp = [](boost::asio::io_context&) -> std::shared_ptr<void> {
        throw std::runtime_error("cannot start");
    };
    const Start throwsOnTheLoop = [](boost::asio::io_context& io) {
        boost::asio::post(io, [] { throw std::logic_error("handler failed"); });
        return std::make_shared<int>(0);
    };
    // An int does not derive from std::exception, so the report has no what() to print and needs a
    // fallback text.
    const Start throwsAnInt = [](boost::asio::io_context& io) {
        boost::asio::post(io, [] { throw 7; });
        return std::make_shared<int>(0);
    };
    // Stops the loop from inside without a signal. Nothing is thrown by the handler, yet runDaemon
    // must still report a failure.
    const Start ends = [](boost::asio::io_context& io) {
        boost::asio::post(io, [&io] { io.stop(); });
        return std::make_shared<int>(0);
    };
    // The signal is raised from a handler, once the loop runs, so that runDaemon can turn it into
    // an orderly end. With SIGTERM's default action it would kill the test process.
    const Start terminated = [](boost::asio::io_context& io) {
        boost::asio::post(io, [] { std::raise(SIGTERM); });
        return std::make_shared<int>(0);
    };
    // Returns 0 for a failure; the expected status is 1, so a report cannot make a failed daemon
    // look successful. Its printed words are still kept.
    const bmc::discrete::ExitReport claimsSuccess = [](const std::exception_ptr&) {
        std::fputs("own words\n", stderr);
        return 0;
    };
    // 255 differs from both 0 and the standard 1. With throwsOnTheLoop it must come through
    // unchanged, while in the sigterm case the expected 0 shows that this report does not decide
    // the status.
    const bmc::discrete::ExitReport own = [](const std::exception_ptr&) { return 255; };

    struct Case
    {
        const char* name;
        Start start;
        bmc::discrete::ExitReport report;
        int status;
        const char* printed;
    };
    const std::vector<Case> cases{
        {"standard_in_set_up", throwsInSetUp, bmc::discrete::standardExitReport, 1,
         "Exception Type:cannot start\n"},
        {"standard_on_the_loop", throwsOnTheLoop, bmc::discrete::standardExitReport, 1,
         "Exception Type:handler failed\n"},
        {"standard_not_an_exception", throwsAnInt, bmc::discrete::standardExitReport, 1,
         "Exception Type:unknown exception\n"},
        {"own_status", throwsOnTheLoop, own, 255, ""},
        {"a_report_claiming_success", throwsOnTheLoop, claimsSuccess, 1, "own words\n"},
        // A loop that ends without a stop asked for is a failure too.
        {"loop_stopped", ends, bmc::discrete::standardExitReport, 1,
         "Exception Type:event loop stopped\n"},
        {"sigterm", terminated, own, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        // runDaemon returns its status instead of ending the process, which lets all cases run one
        // after another here.
        EXPECT_EQ(bmc::discrete::runDaemon(c.start, c.report), c.status);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
    }
}

} // namespace
