#include "dbus/daemon_runner.hpp"

#include "dbus/connection.hpp"
#include "lineout/lineout.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <optional>
#include <utility>

namespace bmc::dbus {

StartupFailure::StartupFailure(const std::string& what, int status)
    : std::runtime_error(what), status_(status != 0 ? status : 1)
{}

DaemonControl::DaemonControl(boost::asio::io_context& io, std::shared_ptr<Connection> conn)
    : io_(io), conn_(std::move(conn))
{}

void DaemonControl::onStopRequest(std::function<void()> handler)
{
    stopHandler_ = std::move(handler);
}

void DaemonControl::stop()
{
    boost::asio::post(io_, [this] {
        stopped_ = true;
        io_.stop();
    });
}

void DaemonControl::fail(std::exception_ptr error)
{
    boost::asio::post(io_, [this, error = std::move(error)] {
        if (!failure_) {
            failure_ = error;
        }
        io_.stop();
    });
}

void DaemonControl::requestStop()
{
    if (stopHandler_) {
        stopHandler_();
        return;
    }
    stopped_ = true;
    io_.stop();
}

int standardFailureReport(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        bmc::err() << "Exception Type:" << e.what() << "\n";
    } catch (...) {
        bmc::err() << "Exception Type:unknown exception\n";
    }
    return 1;
}

std::shared_ptr<Connection> systemBus(boost::asio::io_context& io)
{
    return Connection::system(io);
}

namespace {

// Whether SIGTERM or SIGINT has come, seen from a handler that keeps the
// loop (EndOnStop); the loop takes the signal through asio's own handler,
// which this one runs after noting it.
std::atomic<bool> stopSignalled{false};
struct sigaction loopActions[NSIG];

void noteStop(int signal, siginfo_t* info, void* context)
{
    stopSignalled.store(true);
    const struct sigaction& next = loopActions[signal];
    if ((next.sa_flags & SA_SIGINFO) != 0) {
        next.sa_sigaction(signal, info, context);
    } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN) {
        next.sa_handler(signal);
    }
}

void noteStopsBeforeTheLoop(int signal)
{
    ::sigaction(signal, nullptr, &loopActions[signal]);
    struct sigaction ours = loopActions[signal];
    ours.sa_sigaction = noteStop;
    ours.sa_flags |= SA_SIGINFO;
    ::sigaction(signal, &ours, nullptr);
}

void setAction(int signal, void (*handler)(int), struct sigaction* old)
{
    struct sigaction action
    {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, old);
}

// The exit status of a failure, reported once.
int reportFailure(const FailureReport& report, const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const StartupFailure& e) {
        return e.status();
    } catch (...) {
    }
    int status = 1;
    try {
        status = report ? report(error) : standardFailureReport(error);
    } catch (...) {
        // A report that cannot be made still ends the daemon as a failure.
        status = 1;
    }
    return status != 0 ? status : 1;
}

} // namespace

int runDaemon(const DaemonOptions& options, const CoreFactory& makeCore)
{
    boost::asio::io_context io;
    // Before anything else, so that a stop asked for during start-up is
    // kept until the loop runs; and until the end, so that one asked for
    // during the teardown does not cut it short.
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    noteStopsBeforeTheLoop(SIGTERM);
    noteStopsBeforeTheLoop(SIGINT);
    int status = 0;
    std::shared_ptr<Connection> conn;
    std::optional<DaemonControl> control;
    std::shared_ptr<void> core;
    bool started = false;
    const FailureReport& loopFailure = options.loopFailure ? options.loopFailure : options.failure;
    try {
        if (options.starting) {
            options.starting();
        }
        if (options.connect) {
            conn = options.connect(io);
        }
        control.emplace(io, conn);
        signals.async_wait([&control](const boost::system::error_code& ec, int) {
            if (!ec) {
                control->requestStop();
            }
        });
        core = makeCore(*control);
        started = true;
    } catch (...) {
        status = reportFailure(options.failure, std::current_exception());
    }
    if (started) {
        try {
            io.run();
            if (control->failure()) {
                status = reportFailure(loopFailure, control->failure());
            } else if (!control->stopRequested()) {
                // Stopped by something other than a stop asked for.
                throw LoopEnded();
            } else if (options.stopped) {
                options.stopped();
            }
        } catch (...) {
            status = reportFailure(loopFailure, std::current_exception());
        }
    }
    // The core first: it may still use the connection as it ends.
    core.reset();
    control.reset();
    conn.reset();
    return status;
}

EndOnStop::EndOnStop() : term_{}, interrupt_{}
{
    setAction(SIGTERM, SIG_DFL, &term_);
    setAction(SIGINT, SIG_DFL, &interrupt_);
    if (stopSignalled.load()) {
        ::raise(SIGTERM);
    }
}

EndOnStop::~EndOnStop()
{
    ::sigaction(SIGTERM, &term_, nullptr);
    ::sigaction(SIGINT, &interrupt_, nullptr);
}

} // namespace bmc::dbus
