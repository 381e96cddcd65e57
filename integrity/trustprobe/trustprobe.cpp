/*
 * Brings up one sensor on the bus and reports how that went. TrustProbeDaemon::start() hands its
 * frame a set of logging callbacks and a creation callback; when the frame calls the latter,
 * createSensors() reads the configuration and builds a BIOSTrustProbe. The probe's constructor
 * registers its interfaces, sets the starting values and only then announces itself. A failed
 * creation is logged and not passed on, so the daemon keeps running without a sensor.
 */
#include "trustprobe.hpp"

#include "discrete/sensor_config.hpp"
#include "gatesign/gatesign.h"
#include "sensorutil/sensorutil.hpp"

namespace bmc::trustprobe {

// Rethrows the stored exception so that the catch clauses can recover its type: one derived from
// std::exception is logged with its text, anything else without. `error` must hold an exception,
// as rethrowing a null pointer is undefined.
int exitReport(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: Exception Type: %s\n", "main", e.what());
    } catch (...) {
        logLeveledMessage(LOG_LEVEL_CRITICAL, "%s Exception", "main");
    }
    return 1;
}

} // namespace bmc::trustprobe

// The framework gets the name as underscoreSpaces() returns it, while rotName keeps the name as
// given, for the log.
BIOSTrustProbe::BIOSTrustProbe(const std::string& name, const std::string& objectPath, int enabled,
                               const DiscreteSensorProperties& properties,
                               bmc::dbus::ObjectServer& objectServer,
                               const std::shared_ptr<bmc::dbus::Connection>& bus)
    : RotSensorObject(bus, objectPath),
      DiscreteSensor(bmc::sensorutil::underscoreSpaces(name), objectPath, enabled, properties),
      objectServer(objectServer), rotName(name)
{
    logLeveledMessage(LOG_LEVEL_INFO, "Object initialized:\n");
    // `this->` picks the inherited member; plain `enabled` would be the constructor's parameter.
    logLeveledMessage(LOG_LEVEL_INFO, "%s: Sensor Name:%s:%d\n", "BIOSTrustProbe", rotName.c_str(),
                      static_cast<int>(this->enabled));
    createInterfaces(objectServer);
    associationEndpoint = bmc::trustprobe::boardPath;
    try {
        setInitialProperties(bmc::trustprobe::sensorType);
    } catch (...) {
        // A constructor that throws never reaches its own destructor, so the interfaces registered
        // above have to be taken back here before the exception goes on to createSensors().
        removeInterfaces(objectServer);
        throw;
    }
    logLeveledMessage(LOG_LEVEL_INFO,
                      "%s: Sensor initialisation complete. Emitting initialized signal\n",
                      __func__);
    // Must stay last: the pushing services take this signal as leave to send their bits, so the
    // interfaces and starting values have to be in place.
    sensorInitializedSignal();
}

// Uses the object server by reference, so that server must still be alive when the last owner lets
// the sensor go.
BIOSTrustProbe::~BIOSTrustProbe()
{
    removeInterfaces(objectServer);
}

bmc::discrete::FrameReport TrustProbeDaemon::report()
{
    // The frame calls these on the loop while this daemon, which owns it,
    // lives.
    bmc::discrete::FrameReport r;
    r.signal = [this](const std::string& path) {
        // The tag is a literal, which keeps these lines the same wherever the lambda is written.
        logLeveledMessage(LOG_LEVEL_INFO, "%s: EM Config signal callback\n", "operator()");
        // The frame records the first path; this is that signal.
        if (frame && frame->configPath().empty()) {
            logLeveledMessage(LOG_LEVEL_INFO, "%s: EM Path:%s\n", "operator()", path.c_str());
        }
    };
    r.signalError = [] {
        logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: EM Config callback error\n", "operator()");
    };
    r.settleAborted = [] {
        logLeveledMessage(LOG_LEVEL_INFO, "%s: EM Config callback timer callback\n", "operator()");
        logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: EM Config timer callback operation aborted\n",
                          "operator()");
    };
    r.settleError = [] {
        logLeveledMessage(LOG_LEVEL_INFO, "%s: EM Config callback timer callback\n", "operator()");
        logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: EM Config callback timer error\n", "operator()");
    };
    r.settled = [] {
        logLeveledMessage(LOG_LEVEL_INFO, "%s: EM Config callback timer callback\n", "operator()");
        logLeveledMessage(LOG_LEVEL_INFO, "%s: EM Config callback timer called\n", "operator()");
    };
    return r;
}

void TrustProbeDaemon::start(boost::asio::io_context& io)
{
    bmc::discrete::FrameSettings settings{bmc::trustprobe::busName,
                                          bmc::trustprobe::configInterface, false, report()};
    frame = bmc::discrete::DaemonFrame::start(
        io, std::move(settings), [this](bmc::discrete::DaemonFrame& f) {
            // The frame is told true even when no sensor could be made, because createSensors()
            // reports that only in the log.
            createSensors(f.objectServer(), f.connection(), f.configPath());
            return true;
        });
}

void TrustProbeDaemon::createSensors(bmc::dbus::ObjectServer& objectServer,
                                     const std::shared_ptr<bmc::dbus::Connection>& connection,
                                     const std::string& configObjectPath)
{
    if (sensorCreated) {
        return;
    }
    // Set before the attempt, so a failed creation is not tried again: created() is then true
    // while sensor() is null.
    sensorCreated = true;
    // An unreadable configuration leaves the description at zero; the
    // sensor is still made.
    DiscreteSensorProperties properties;
    getSensorProperties(*connection, configObjectPath, bmc::trustprobe::configInterface,
                        properties);
    try {
        rotSensor = std::make_shared<BIOSTrustProbe>(bmc::trustprobe::sensorName,
                                                     bmc::trustprobe::sensorPath, 1, properties,
                                                     objectServer, connection);
    } catch (const std::exception& e) {
        // Its path is taken on the bus: nobody could push to it. The daemon
        // stays, with nothing to serve.
        logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: ROT sensor not created: %s\n", __func__,
                          e.what());
    }
}
