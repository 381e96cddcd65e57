#pragma once

// What every threshold daemon shares: the connection and object server, the
// well-known name, the first creation pass posted to the loop, the
// configuration matches whose 1 s settle timer runs a new pass after every
// settled change, the lookups in flight, and the run loop with an orderly
// shutdown.

#include "dbus/connection_fwd.hpp"
#include "dbus/daemon_runner.hpp"
#include "dbus/interface.hpp"
#include "dbus/match.hpp"
#include "threshold/sensor_config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bmc::threshold {

inline constexpr const char* inventoryNamespace = "/xyz/openbmc_project/inventory";

// The rule of the configuration match for one configuration interface.
std::string configurationMatchRule(const std::string& interface);

// A match (or several) whose signals, once they have stopped for 1 s, run
// `settled`. A burst of signals gives one run, 1 s after its last signal.
class SettledMatch : public std::enable_shared_from_this<SettledMatch>
{
public:
    SettledMatch(const std::shared_ptr<dbus::Connection>& conn,
                 const std::vector<std::string>& rules, std::string settledText,
                 std::function<void()> settled);
    ~SettledMatch();
    SettledMatch(const SettledMatch&) = delete;
    SettledMatch& operator=(const SettledMatch&) = delete;

    // The match handler: restarts the settle timer.
    void onConfigChanged(sdbus::Message& message);
    // The settle timer's completion: prints the settled text and runs the pass.
    void onConfigSettled(const boost::system::error_code& ec);

private:
    boost::asio::steady_timer settleTimer_;
    std::string settledText_;
    std::function<void()> settled_;
    std::vector<std::unique_ptr<dbus::Match>> matches_;
};

class DaemonFrame
{
public:
    DaemonFrame(boost::asio::io_context& io, std::shared_ptr<dbus::Connection> conn);
    // Abandons the lookups still running and ends the host power tracking,
    // so nothing is left holding the connection or waiting on the loop.
    ~DaemonFrame();
    DaemonFrame(const DaemonFrame&) = delete;
    DaemonFrame& operator=(const DaemonFrame&) = delete;

    boost::asio::io_context& io() { return io_; }
    const std::shared_ptr<dbus::Connection>& connection() const { return conn_; }
    dbus::ObjectServer& objectServer() { return objectServer_; }

    // Posts the start-up creation pass, then requests the well-known name
    // (a failure leaves as sdbus::Error): the pass is the first handler the
    // loop runs, ahead of the bus dispatch the request posts, so it comes
    // before any signal.
    void start(const std::string& name, std::function<void()> pass);

    // One configuration match per interface, sharing one settle timer that
    // ends in "EM timer is called" and `pass`.
    void watchConfiguration(const std::vector<std::string>& interfaces, std::function<void()> pass);

    // A further match of the daemon's own with its own settle timer.
    void watchSettled(const std::vector<std::string>& rules, std::string settledText,
                      std::function<void()> pass);

    // One configuration lookup with retry count 0, kept track of so that a
    // shutdown can stop it.
    void startLookup(const std::vector<std::string>& interfaces,
                     GetSensorConfiguration::Callback callback);

private:
    boost::asio::io_context& io_;
    std::shared_ptr<dbus::Connection> conn_;
    dbus::ObjectServer objectServer_;
    std::vector<std::shared_ptr<SettledMatch>> matches_;
    std::vector<std::weak_ptr<GetSensorConfiguration>> lookups_;
    // Handlers posted to the loop run only while the frame exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Thrown by a daemon core that cannot start and has said why in its own
// words: runDaemon ends with status 1 without repeating it.
using StartupFailure = dbus::StartupFailure;

// The daemon core a daemon's main makes on the connection.
using DaemonFactory = std::function<std::shared_ptr<void>(
    boost::asio::io_context& io, const std::shared_ptr<dbus::Connection>& conn)>;

// Runs a threshold daemon on the daemon runner (dbus/daemon_runner.hpp):
// status 0 after SIGTERM or SIGINT; a failure is reported with `program`
// and ends with status 1 (a StartupFailure is not reported again). The
// core and the host power tracking are released before the connection.
int runDaemon(const char* program, const DaemonFactory& make);

} // namespace bmc::threshold
