/*
 * Waits for configuration to appear on D-Bus, lets it settle, then runs a sensor factory on a
 * matching object. Paths come from PropertiesChanged signals and from one object mapper lookup
 * made at start; both restart the same timer, whose expiry leads to createFromNextObject. The
 * callbacks hold weak pointers, so whoever keeps the pointer from start() keeps the frame working,
 * and a callback that outlives the frame does nothing. runDaemon runs a set-up function on the
 * daemon's event loop with a chosen failure report.
 */
#include "discrete/daemon_frame.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "discrete/sensor_config.hpp"
#include "lineout/lineout.hpp"

#include <chrono>
#include <map>
#include <vector>

namespace bmc::discrete {

namespace {

// Quiet time required after the latest change, before bmc::scaled adjusts it.
constexpr std::chrono::seconds settleTime{1};

using SubTree = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

} // namespace

FrameReport FrameReport::standard()
{
    FrameReport r;
    r.signalError = [] { bmc::err() << "callback method error\n"; };
    r.settleError = [] { bmc::err() << "timer error\n"; };
    r.settled = [] { bmc::err() << "timer is called\n"; };
    return r;
}

namespace {

// Report callbacks may be left empty; calling an empty std::function would throw
// std::bad_function_call.
void report(const std::function<void()>& what)
{
    if (what) {
        what();
    }
}

} // namespace

// The first argument of PropertiesChanged is the interface name, and arg0namespace also accepts
// names that continue it after a dot. isConfigInterface applies the same rule to names from the
// mapper, so the two must change together.
std::string configMatchRule(const std::string& configInterface)
{
    return std::string("type='signal',sender='") + entityManagerService +
           "',member='PropertiesChanged',path_namespace='" + inventoryRoot + "',arg0namespace='" +
           configInterface + "'";
}

// For the configuration interface "a.Sensor", the names "a.Sensor" and "a.Sensor.Limits" match,
// but "a.SensorX" does not, because the prefix must be followed by a dot.
bool isConfigInterface(const std::string& interface, const std::string& configInterface)
{
    if (interface.size() == configInterface.size()) {
        return interface == configInterface;
    }
    return interface.size() > configInterface.size() &&
           interface.compare(0, configInterface.size(), configInterface) == 0 &&
           interface[configInterface.size()] == '.';
}

std::shared_ptr<DaemonFrame> DaemonFrame::start(boost::asio::io_context& io, FrameSettings settings,
                                                CreateSensors createSensors)
{
    auto frame =
        std::make_shared<DaemonFrame>(Private{}, io, std::move(settings), std::move(createSensors));
    // This cannot move into the constructor: weak_from_this() is empty until a shared_ptr owns the
    // frame, so the callbacks would never find it.
    frame->init();
    return frame;
}

DaemonFrame::DaemonFrame(Private, boost::asio::io_context& io, FrameSettings settings,
                         CreateSensors createSensors)
    : io_(io), settings_(std::move(settings)), createSensors_(std::move(createSensors)),
      connection_(bmc::dbus::Connection::system(io)), objectServer_(connection_), configTimer(io)
{}

void DaemonFrame::init()
{
    connection_->requestName(settings_.busName);
    objectServer_.addManager("/");
    // Subscribing before the lookup below means a change made while the mapper is being asked is
    // still noticed.
    configMatch_ =
        std::make_unique<bmc::dbus::Match>(connection_, configMatchRule(settings_.configInterface),
                                           [weak = weak_from_this()](sdbus::Message& message) {
                                               if (auto self = weak.lock()) {
                                                   self->onConfigChanged(message);
                                               }
                                           });

    // Configuration that settled before this daemon started sends no more
    // signals: ask the object mapper for what is there.
    connection_->asyncCall(
        "xyz.openbmc_project.ObjectMapper", "/xyz/openbmc_project/object_mapper",
        "xyz.openbmc_project.ObjectMapper", "GetSubTree",
        [weak = weak_from_this()](const sdbus::Error* error, sdbus::MethodReply& reply) {
            if (auto self = weak.lock()) {
                self->onExistingConfig(error, reply);
            }
        },
        std::chrono::microseconds{0}, std::string(inventoryRoot), int32_t{0},
        std::vector<std::string>{});
}

void DaemonFrame::onExistingConfig(const sdbus::Error* error, sdbus::MethodReply& reply)
{
    if (error != nullptr) {
        bmc::err() << "Cannot look up existing configuration: " << error->getMessage() << "\n";
        return;
    }
    SubTree tree;
    try {
        reply >> tree;
    } catch (const sdbus::Error& e) {
        bmc::err() << "Cannot look up existing configuration: " << e.getMessage() << "\n";
        return;
    }
    std::vector<std::string> found;
    // The lookup names no interfaces, so the choice is made here: the entity manager service must
    // own the object and list a matching interface on it.
    for (const auto& [path, services] : tree) {
        auto owner = services.find(entityManagerService);
        if (owner == services.end()) {
            continue;
        }
        for (const auto& interface : owner->second) {
            if (isConfigInterface(interface, settings_.configInterface)) {
                found.push_back(path);
                // One match is enough; going on would add the same path again for its other
                // matching interfaces.
                break;
            }
        }
    }
    if (found.empty()) {
        return;
    }
    noteConfigPath(found.front());
    // Every matching object counts, in the paths' byte order.
    configObjectPaths.insert(found.begin(), found.end());
    // With A, B and C found, A goes to noteConfigPath while B and C wait here in case the factory
    // refuses an earlier object.
    foundPaths.assign(found.begin() + 1, found.end());
    settle();
}

void DaemonFrame::onConfigChanged(sdbus::Message& message)
{
    if (bmc::dbus::isErrorMessage(message)) {
        report(settings_.report.signalError);
        return;
    }
    const std::string path = message.getPath();
    if (settings_.report.signal) {
        settings_.report.signal(path);
    }
    settle();
    noteConfigPath(path);
}

void DaemonFrame::noteConfigPath(const std::string& path)
{
    // The first path is kept unless followLatestConfigPath is set. An empty path also means the
    // last candidate was refused, so the next signal supplies a new one.
    if (configObjectPath.empty() || settings_.followLatestConfigPath) {
        configObjectPath = path;
    }
    configObjectPaths.insert(path);
}

void DaemonFrame::settle()
{
    // Setting the expiry cancels a wait that is still pending.
    configTimer.expires_after(bmc::scaled(settleTime));
    configTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->onConfigSettled(error);
        }
    });
}

void DaemonFrame::onConfigSettled(const boost::system::error_code& error)
{
    // settle() moved the expiry while this wait was pending. The newer wait takes over, so no
    // sensors are created from this one.
    if (error == boost::asio::error::operation_aborted) {
        report(settings_.report.settleAborted);
        return;
    }
    if (error) {
        report(settings_.report.settleError);
        return;
    }
    report(settings_.report.settled);
    createFromNextObject();
}

// Offers objects to the factory until it accepts one or none are left. If A is current and B
// waits, refusing A makes B current; refusing B leaves the path empty and ends the loop until
// another signal arrives. After a success sensorsCreated stays true, so later expiries do nothing.
void DaemonFrame::createFromNextObject()
{
    while (!sensorsCreated && !configObjectPath.empty()) {
        // Set first: the factory runs once even when it throws.
        sensorsCreated = true;
        if (createSensors_(*this)) {
            foundPaths.clear();
            return;
        }
        sensorsCreated = false;
        // Skipped: the next object the mapper named, or the next signal's.
        configObjectPath.clear();
        if (!foundPaths.empty()) {
            configObjectPath = foundPaths.front();
            foundPaths.erase(foundPaths.begin());
        }
    }
}

int standardExitReport(const std::exception_ptr& error)
{
    return bmc::dbus::standardFailureReport(error);
}

int runDaemon(const std::function<std::shared_ptr<void>(boost::asio::io_context&)>& setUp,
              const ExitReport& report)
{
    bmc::dbus::DaemonOptions options;
    // The frame opens the daemon's connection and releases it after its
    // sensors.
    options.connect = nullptr;
    options.failure = report ? report : ExitReport(standardExitReport);
    // The lambda borrows setUp by reference, so it must not be kept beyond this call.
    return bmc::dbus::runDaemon(
        options, [&setUp](bmc::dbus::DaemonControl& control) { return setUp(control.io()); });
}

} // namespace bmc::discrete
