#pragma once

// The common frame of a discrete sensor daemon: one event loop, one bus
// connection, one object server with an object manager at "/". Nothing is
// published at start: the daemon waits for the configuration manager to
// announce its configuration objects with PropertiesChanged, lets the
// signals settle for one second and then creates its sensors once, for the
// life of the process. A daemon started after the configuration settled
// finds the existing configuration objects through the object mapper and
// runs the same settle timer once. A configuration object the factory
// cannot read is skipped: the next object the mapper named is tried, or
// else the next signal's.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"
#include "dbus/match.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace bmc::discrete {

// How the frame reports what happens to the configuration signals and
// the settle timer. The defaults print the discrete daemons' texts on
// standard error; a daemon with a logger of its own may replace them.
struct FrameReport
{
    // A configuration signal arrived (its object path).
    std::function<void(const std::string& path)> signal;
    // The match delivered an error message.
    std::function<void()> signalError;
    // A later signal cancelled the settle wait.
    std::function<void()> settleAborted;
    // The settle timer failed.
    std::function<void()> settleError;
    // The settle timer expired (before the sensors are created, if they
    // are).
    std::function<void()> settled;

    static FrameReport standard();
};

struct FrameSettings
{
    // The daemon's well-known name.
    std::string busName;
    // Its configuration interface; its sub-interfaces ("<name>.<more>")
    // count as well.
    std::string configInterface;
    // Every configuration signal replaces the configuration object path;
    // otherwise only the first one counts.
    bool followLatestConfigPath = false;
    FrameReport report = FrameReport::standard();
};

// Match rule for PropertiesChanged of the configuration objects of
// `configInterface`, from the configuration manager only.
std::string configMatchRule(const std::string& configInterface);

// True when `interface` is `configInterface` or one of its sub-interfaces.
bool isConfigInterface(const std::string& interface, const std::string& configInterface);

class DaemonFrame : public std::enable_shared_from_this<DaemonFrame>
{
    struct Private
    {};

public:
    // The daemon's sensor factory, run on the loop until it takes a
    // configuration object: true when it did (it is not run again), false
    // when it skipped configPath() (it said why). An exception it throws
    // leaves the event loop and ends the daemon.
    using CreateSensors = std::function<bool(DaemonFrame&)>;

    // Connects to the system bus, requests the well-known name, installs the
    // configuration match and looks for configuration that is already there.
    static std::shared_ptr<DaemonFrame> start(boost::asio::io_context& io, FrameSettings settings,
                                              CreateSensors createSensors);

    DaemonFrame(Private, boost::asio::io_context& io, FrameSettings settings,
                CreateSensors createSensors);
    DaemonFrame(const DaemonFrame&) = delete;
    DaemonFrame& operator=(const DaemonFrame&) = delete;

    boost::asio::io_context& io() { return io_; }
    const std::shared_ptr<bmc::dbus::Connection>& connection() { return connection_; }
    bmc::dbus::ObjectServer& objectServer() { return objectServer_; }
    // The configuration object's path: of the first signal, or of the
    // latest with followLatestConfigPath; one that was skipped gives way to
    // the next.
    const std::string& configPath() const { return configObjectPath; }
    // Every configuration object seen so far, sorted (byte order): the path
    // of each signal, and each object found at start.
    const std::set<std::string>& configPaths() const { return configObjectPaths; }
    bool created() const { return sensorsCreated; }

private:
    void init();
    void onConfigChanged(sdbus::Message& message);
    void onConfigSettled(const boost::system::error_code& error);
    void onExistingConfig(const sdbus::Error* error, sdbus::MethodReply& reply);
    void settle();
    void noteConfigPath(const std::string& path);
    void createFromNextObject();

    boost::asio::io_context& io_;
    FrameSettings settings_;
    CreateSensors createSensors_;
    std::shared_ptr<bmc::dbus::Connection> connection_;
    bmc::dbus::ObjectServer objectServer_;
    boost::asio::steady_timer configTimer;
    std::unique_ptr<bmc::dbus::Match> configMatch_;
    std::string configObjectPath;
    // Further objects the mapper named, tried in turn when one is skipped.
    std::vector<std::string> foundPaths;
    std::set<std::string> configObjectPaths;
    bool sensorsCreated = false;
};

// How a daemon reports an exception that ended its event loop (or its
// set-up); the result is main's exit status, never 0.
using ExitReport = std::function<int(const std::exception_ptr& error)>;

// The discrete daemons' report: "Exception Type:" and the exception's text
// on standard error, status 1.
int standardExitReport(const std::exception_ptr& error);

// The body of a discrete daemon's main(), on the daemon runner
// (dbus/daemon_runner.hpp): `setUp` builds the daemon, which lives while
// the event loop runs and is released before the loop. SIGTERM or SIGINT
// ends it with status 0; an exception that ends the set-up or the loop
// goes to `report`, whose result is returned.
int runDaemon(const std::function<std::shared_ptr<void>(boost::asio::io_context&)>& setUp,
              const ExitReport& report = standardExitReport);

} // namespace bmc::discrete
