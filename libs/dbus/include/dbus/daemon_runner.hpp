#pragma once

// How every daemon runs: one event loop, the system bus connection on it,
// SIGTERM and SIGINT as a requested stop, the daemon's core made by a
// factory, and an ordered end: the core first, then the connection, then
// the loop. The exit status is 0 after a requested stop and non-zero after
// a failure (a core that cannot start, an exception that leaves the loop,
// a loop that ends by itself); a failure is reported once.

#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace bmc::dbus {

class Connection;

// What a loop that ends without a stop asked for (io_context::stop() called
// by a handler, say) is reported as.
class LoopEnded : public std::runtime_error
{
public:
    LoopEnded() : std::runtime_error("event loop stopped") {}
};

// Thrown by a core that cannot start and has already said why in its own
// words: the run ends with `status()` (never 0) and reports nothing more.
class StartupFailure : public std::runtime_error
{
public:
    explicit StartupFailure(const std::string& what, int status = 1);
    int status() const { return status_; }

private:
    int status_;
};

// What the core factory is handed: the loop, the connection, and the ways
// to end the run.
class DaemonControl
{
public:
    DaemonControl(boost::asio::io_context& io, std::shared_ptr<Connection> conn);
    DaemonControl(const DaemonControl&) = delete;
    DaemonControl& operator=(const DaemonControl&) = delete;

    boost::asio::io_context& io() { return io_; }
    // The system bus connection; null for a daemon that runs without one.
    const std::shared_ptr<Connection>& connection() const { return conn_; }

    // Replaces what SIGTERM and SIGINT do (end the loop at once): `handler`
    // runs on the loop and the run ends when something calls stop(). For a
    // core that has work to wind down first.
    void onStopRequest(std::function<void()> handler);

    // Ends the run as a requested stop (status 0). Callable from any thread.
    void stop();
    // Ends the run as a failure with `error`, reported as the daemon reports
    // its failures. Callable from any thread.
    void fail(std::exception_ptr error);

    // Used by the runner.
    void requestStop();
    bool stopRequested() const { return stopped_; }
    std::exception_ptr failure() const { return failure_; }

private:
    boost::asio::io_context& io_;
    std::shared_ptr<Connection> conn_;
    std::function<void()> stopHandler_;
    bool stopped_ = false;
    std::exception_ptr failure_;
};

// The daemon core: whatever the factory makes lives while the loop runs and
// is released before the connection.
using CoreFactory = std::function<std::shared_ptr<void>(DaemonControl& control)>;

// Reports a failure in the daemon's words; the result is the exit status
// (0 is taken as 1: a failure never ends as a success).
using FailureReport = std::function<int(const std::exception_ptr& error)>;

// "Exception Type:<what>" on standard error, status 1.
int standardFailureReport(const std::exception_ptr& error);

// Connection::system.
std::shared_ptr<Connection> systemBus(boost::asio::io_context& io);

struct DaemonOptions
{
    // Runs first, before the connection is opened: the daemon's start-up
    // message, and whatever must stand without the bus.
    std::function<void()> starting;
    // Opens the connection the core is handed, before the core is made; it
    // is released after the core. Empty for a daemon without one (or whose
    // core opens its own).
    std::function<std::shared_ptr<Connection>(boost::asio::io_context&)> connect = systemBus;
    // A failure to start: opening the connection or making the core.
    FailureReport failure = standardFailureReport;
    // A failure once the loop runs: an exception out of a handler, fail(),
    // LoopEnded. Empty: reported as a failure to start is.
    FailureReport loopFailure;
    // Runs after a requested stop has ended the loop, before the core goes.
    std::function<void()> stopped;
};

// Runs a daemon to its end; the result is main's exit status.
int runDaemon(const DaemonOptions& options, const CoreFactory& makeCore);

// Held over a wait that only the controller's own reset or power cycle is
// meant to end (a handler that keeps the loop until the process is ended):
// while one is held, SIGTERM and SIGINT end the process at once by their
// default action, as the reset ends it, instead of waiting for a loop that
// would take them only after the wait, and after whatever the wait's end
// leads to. One already received and not yet taken by the loop ends the
// process as the wait begins.
class EndOnStop
{
public:
    EndOnStop();
    ~EndOnStop();
    EndOnStop(const EndOnStop&) = delete;
    EndOnStop& operator=(const EndOnStop&) = delete;

private:
    struct sigaction term_;
    struct sigaction interrupt_;
};

} // namespace bmc::dbus
