/*
 * Runs the authentication back end as a child process for a D-Bus object, turns its exit code into
 * the published state and passes that state on to a sensor that another service owns. A run goes
 * from invokeCpldAuth through the child reaper to cpldAuthChildHandler and cpldAuthResponse, which
 * may start the next run itself. The sensor is found on a separate path, by signal or by probe,
 * and both end in sensorFound. The two paths meet in updateAuthSensor, so whichever of result and
 * sensor comes last delivers the value.
 */
#include "cpld_auth.hpp"

#include "dbus/connection.hpp"
#include "gatesign/gatesign.h"

#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace bmc::gatesig_bridge {

namespace {

// The static is built at the first call and shared by the whole process. An empty string means
// that no sensor has been reported yet.
std::string& sensorPathStore()
{
    static std::string path;
    return path;
}

int stateNumber(AuthServer::AuthState state)
{
    return static_cast<int>(state);
}

} // namespace

// Gives a reference to the live store, not a copy: a caller that keeps it sees the path appear
// once sensorFound has recorded one.
const std::string& reportedSensorPath()
{
    return sensorPathStore();
}

cpldAuth::cpldAuth(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path,
                   boost::asio::io_context& io)
    : object(bus, path), bus_(std::move(bus)), reaper_(io)
{
    // Set before the sensor callbacks exist, so that a sensor found before the first result meets
    // Unknown and gets no value.
    authStatus(AuthState::Unknown);

    // Without the match the sensor is still found: at start and whenever
    // the sensor service gets a new owner, below. The start-up run goes on
    // either way, so that authReady and AuthFinished always come.
    if (registerSensorCallback() != 0) {
        logMessage(LOG_LEVEL_CRITICAL, "[%s]: Failed to register dbus callback handler\n",
                   "cpldAuth");
    }
    followSensorService();

    // Comes last because a failed spawn is answered inside this call: cpldAuthResponse then sets
    // the state and emits AuthFinished before the constructor returns.
    invokeCpldAuth(requestBoot);
}

cpldAuth::~cpldAuth() = default;

// Returns 0 once the match is in place and 1 when creating it threw. The handler captures this, so
// the match is kept in a member and goes away with the object.
int cpldAuth::registerSensorCallback()
{
    constexpr const char* tag = "registerSensorCallback";
    const std::string rule = sdbusplus::xyz::openbmc_project::RoT::sensorInitializedMatch();
    try {
        sensorMatch_ =
            std::make_unique<bmc::dbus::Match>(bus_, rule, [this](sdbus::Message& message) {
                constexpr const char* handlerTag = "operator()";
                logMessage(LOG_LEVEL_INFO, "[%s]: BIOS RoT Sensor Initialized signal callback\n",
                           handlerTag);
                if (bmc::dbus::isErrorMessage(message)) {
                    logMessage(LOG_LEVEL_CRITICAL,
                               "[%s]: BIOS RoT Sensor Initialized  callback error\n", handlerTag);
                    return;
                }
                sensorFound(message.getPath());
            });
    } catch (const std::exception&) {
        logMessage(LOG_LEVEL_CRITICAL, "[%s]: Failed to register sensor initialized dbus event\n",
                   tag);
        return 1;
    }
    return 0;
}

void cpldAuth::followSensorService()
{
    // A sensor service that was up before us, or that is restarted later,
    // announced its sensor to nobody: ask it whether the sensor is there.
    try {
        // While the first handler's flag is false, updateAuthSensor drops its pushes. The second
        // handler then resends the current state through sensorFound, which is how a restarted
        // sensor service gets a result decided before it came up.
        sensorProbe_ = std::make_unique<bmc::dbus::ObjectProbe>(
            bus_, sensorService, sensorPath, sensorValueInterface, "Value",
            bmc::dbus::ObjectProbe::Handlers{
                // A new process has no sensor until it says so or shows it.
                [this] { sensorInitialized_ = false; },
                [this] {
                    logMessage(LOG_LEVEL_INFO, "[%s]: RoT sensor found at %s\n", "probeSensor",
                               sensorPath);
                    sensorFound(sensorPath);
                },
                // Not there yet: its SensorInitializedSignal tells.
                [](const sdbus::Error& error) {
                    logMessage(LOG_LEVEL_DEBUG, "[%s]: No RoT sensor yet: %s\n", "probeSensor",
                               error.getName().c_str());
                }});
    } catch (const std::exception& e) {
        // Not passed on to the constructor: the signal match, if registered, can still report the
        // sensor.
        logMessage(LOG_LEVEL_ERROR, "[%s]: Cannot follow %s: %s\n", "followSensorService",
                   sensorService, e.what());
    }
}

// May run more than once for the same sensor, for example from the signal and from the probe; the
// later call just pushes the current state again.
void cpldAuth::sensorFound(const std::string& path)
{
    auto& recorded = sensorPathStore();
    // The first path reported is kept; later ones are only logged.
    if (recorded.empty()) {
        recorded = path;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Sensor Path:%s\n", "operator()", path.c_str());
    // Must precede the push, since updateAuthSensor returns early while this is false.
    sensorInitialized_ = true;
    updateAuthSensor();
}

// Returns once the child is started, without waiting for its result, which arrives later through
// cpldAuthChildHandler.
void cpldAuth::cpldAuthTrigger()
{
    constexpr const char* tag = "cpldAuthTrigger";
    try {
        logMessage(LOG_LEVEL_INFO, "[%s]: Start CPLD Auth Handler\n", tag);
        invokeCpldAuth(requestPowerCycle);
    } catch (const std::exception& e) {
        logMessage(LOG_LEVEL_CRITICAL, "[%s]: CPLD Auth Handler Exception Type: %s\n", tag,
                   e.what());
    }
}

// Unlike an authentication run, the recovery is called in this process and not in a child. Its
// return code goes to the caller unchanged; 1 also stands for an exception.
int32_t cpldAuth::startCPLDRecovery()
{
    constexpr const char* tag = "startCPLDRecovery";
    try {
        logMessage(LOG_LEVEL_INFO, "[%s]: Start CPLD Recovery\n", tag);
        // Returns only when no controller reset came. Recorded, so that
        // the next start of the service in this boot undoes a request that
        // this process did not live to undo.
        return cpld_recovery_recorded(CPLD_RECOVERY_USER, 0);
    } catch (const std::exception& e) {
        logMessage(LOG_LEVEL_CRITICAL, "[%s]: CPLD Recovery Exception Type: %s\n", tag, e.what());
        return 1;
    }
}

// Overwrites the published state without running the back end, and the state stays Failed until
// the next deciding result or test. A D-Bus error of the push is caught in updateAuthSensor, so 0
// does not tell that the sensor took the value.
int32_t cpldAuth::cpldAuthFailSensorTest()
{
    try {
        authStatus(AuthState::Failed);
        updateAuthSensor();
        return 0;
    } catch (const std::exception& e) {
        logMessage(LOG_LEVEL_CRITICAL, "[%s]: CPLD Auth Fail Sensor Test Exception Type: %s\n",
                   "cpldAuthFailSensorTest", e.what());
        return 1;
    }
}

// Same steps as the failure test, but the sensor is sent 0.0. It replaces a real failure state
// too, until the next deciding result.
int32_t cpldAuth::cpldAuthPassSensorTest()
{
    try {
        authStatus(AuthState::Passed);
        updateAuthSensor();
        return 0;
    } catch (const std::exception& e) {
        logMessage(LOG_LEVEL_CRITICAL, "[%s]: CPLD Auth Pass Sensor Test Exception Type: %s\n",
                   "cpldAuthPassSensorTest", e.what());
        return 1;
    }
}

void cpldAuth::invokeCpldAuth(int request)
{
    constexpr const char* tag = "invokeCpldAuth";
    // One back end at a time: a second one would only find the first one's
    // in-progress flag, and its result would be taken for the first one's.
    if (running()) {
        logMessage(LOG_LEVEL_WARNING, "[%s]: %s is running (request %d): request %d not started\n",
                   tag, backendPath, request_, request);
        // Answers the refused request, not the running one. A power-cycle trigger during the boot
        // run ends here with request 2: the state stays as it is, no AuthFinished is sent, and the
        // boot child goes on to give its own result.
        cpldAuthResponse(CPLDAUTH_BUSY, request);
        return;
    }
    const std::vector<std::string> argv{backendPath, std::to_string(request)};
    logMessage(LOG_LEVEL_INFO, "[%s]: Spawning backend CpldAuth: %s %s\n", tag, argv[0].c_str(),
               argv[1].c_str());
    const pid_t pid = bmc::spawnChild(argv, [&argv](int error) {
        logMessage(LOG_LEVEL_CRITICAL, "[%s]: Failed to spawn %s. Return Code:(%d):%s\n",
                   "invokeCpldAuth", argv[0].c_str(), error, std::strerror(error));
    });
    if (pid < 0) {
        logMessage(LOG_LEVEL_CRITICAL, "[%s]: Failed to fork child\n", tag);
        // Handled like a result of the back end: the default case sets InternalError, and a boot
        // request still gets its AuthFinished.
        cpldAuthResponse(CPLDAUTH_GENERIC_FAILURE, request);
        return;
    }
    childPid_ = pid;
    request_ = request;
    logMessage(LOG_LEVEL_INFO, "[%s]: Waiting for %s to end\n", tag, argv[0].c_str());
    // The request is captured by value, so the handler knows which run ended, and a retry repeats
    // that one.
    reaper_.watch(pid,
                  [this, request](pid_t, int status) { cpldAuthChildHandler(status, request); });
}

void cpldAuth::cpldAuthChildHandler(int status, int request)
{
    constexpr const char* tag = "cpldAuthChildHandler";
    logMessage(LOG_LEVEL_INFO, "[%s]: Starting CpldAuth backend process handler\n", tag);
    const auto end = bmc::describeEnd(status);
    // Kept for every end but a normal exit, because a signal number is no result code: a child
    // killed by signal 9 would otherwise read as 9, which is a pass.
    int result = CPLDAUTH_GENERIC_FAILURE;
    switch (end.kind) {
        case bmc::ChildEnd::Kind::exited:
            logMessage(LOG_LEVEL_INFO, "[%s]: CpldAuth process exited with return code:%d\n", tag,
                       end.value);
            result = end.value;
            break;
        case bmc::ChildEnd::Kind::killed:
            logMessage(LOG_LEVEL_CRITICAL, "[%s]: CpldAuth process killed by signal:%d\n", tag,
                       end.value);
            break;
        case bmc::ChildEnd::Kind::stopped:
            logMessage(LOG_LEVEL_CRITICAL, "[%s]: CpldAuth process stopped by signal:%d\n", tag,
                       end.value);
            break;
        case bmc::ChildEnd::Kind::coreDumped:
            logMessage(LOG_LEVEL_CRITICAL, "[%s]: CpldAuth process core dumped:%d\n", tag,
                       end.value);
            break;
        case bmc::ChildEnd::Kind::unknown:
            logMessage(LOG_LEVEL_CRITICAL,
                       "[%s]: CpldAuth process ended with an unknown error:%d\n", tag, end.value);
            break;
    }
    // The child is marked as gone before its result is handled, because a retry starts the next
    // child from within cpldAuthResponse.
    childPid_ = -1;
    logMessage(LOG_LEVEL_INFO, "[%s]: CpldAuth backend return status: %d\n", tag, result);
    cpldAuthResponse(result, request);
}

// Failure, success and unlisted codes set a new state and push it. CPLDAUTH_OK and CPLDAUTH_BUSY
// decide nothing and leave the earlier state standing.
void cpldAuth::cpldAuthResponse(int result, int request)
{
    constexpr const char* tag = "cpldAuthResponse";
    bool changed = false;
    switch (result) {
        case CPLDAUTH_OK:
            logMessage(LOG_LEVEL_INFO, "[%s]: CpldAuth ret=CPLDAUTH_OK\n", tag);
            break;
        case CPLDAUTH_FAILURE:
            logMessage(LOG_LEVEL_CRITICAL, "[%s]: CPLD Auth failed\n", tag);
            logMessage(LOG_LEVEL_CRITICAL, "[%s]: CpldAuth ret=CPLDAUTH_FAILURE\n", tag);
            authStatus(AuthState::Failed);
            changed = true;
            break;
        case CPLDAUTH_SUCCESS:
            logMessage(LOG_LEVEL_INFO, "[%s]: CPLD Auth Completed successfully\n", tag);
            logMessage(LOG_LEVEL_INFO, "[%s]: CpldAuth ret=CPLDAUTH_SUCCESS\n", tag);
            authStatus(AuthState::Passed);
            changed = true;
            break;
        case CPLDAUTH_RETRY:
            logMessage(LOG_LEVEL_CRITICAL, "[%s]: CpldAuth ret=CPLDAUTH_RETRY\n", tag);
            // Again with the request of the run that asked for it.
            invokeCpldAuth(request);
            // Leaves before the AuthFinished step, so that the signal waits for the final result.
            // No count is kept here: the back end's internal_error_check stops asking for retries
            // once its own budget is spent.
            return;
        case CPLDAUTH_BUSY:
            logMessage(LOG_LEVEL_CRITICAL, "[%s]: CPLD Auth Already in Progress\n", tag);
            logMessage(LOG_LEVEL_CRITICAL, "[%s]: CpldAuth ret=CPLDAUTH_BUSY\n", tag);
            break;
        default:
            logMessage(LOG_LEVEL_CRITICAL, "[%s]: CPLD Auth Internal Error occured - ret=:%d\n",
                       tag, result);
            authStatus(AuthState::InternalError);
            changed = true;
            break;
    }
    if (changed) {
        logMessage(LOG_LEVEL_INFO, "[%s]: CPLD Auth State set to:%d\n", tag,
                   stateNumber(authStatus()));
        updateAuthSensor();
    }
    // Sent at most once per object, whatever the boot run's outcome. A power-cycle result does not
    // trigger it, even if it comes first.
    if (request == requestBoot && !authFinishedSent_) {
        logMessage(LOG_LEVEL_INFO, "[%s]: Emit AuthFinished Signal and set AuthReady\n", tag);
        authFinishedSent_ = true;
        // Set before the signal, so that a client reading the property on AuthFinished finds it
        // already "true".
        authReady("true");
        authFinished();
    }
}

void cpldAuth::updateAuthSensor()
{
    constexpr const char* tag = "updateAuthSensor";
    // The value is not lost: the state is already stored, and sensorFound calls this again.
    if (!sensorInitialized_) {
        logMessage(LOG_LEVEL_INFO, "[%s]: Sensor not yet initialized. Returning \n", tag);
        return;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Sensor initialized. Updating sensor \n", tag);
    const auto state = authStatus();
    logMessage(LOG_LEVEL_INFO, "[%s]: Auth State retrieved: %d\n", tag, stateNumber(state));
    if (state == AuthState::Unknown) {
        // Nothing has been decided yet: a pass would be made up.
        logMessage(LOG_LEVEL_INFO, "[%s]: No CPLD Auth outcome yet, nothing to push\n", tag);
        return;
    }
    // The sensor has no separate value for an internal error: Failed and InternalError both give
    // 1.0, Passed gives 0.0.
    const double value =
        state == AuthState::Failed || state == AuthState::InternalError ? 1.0 : 0.0;
    try {
        bus_->call(sensorService, sensorPath, sensorValueInterface, "updateBitValue", value,
                   sensorBit);
    } catch (const sdbus::Error& e) {
        // rfind with position 0 tests for a prefix. A name such as
        // org.freedesktop.DBus.Error.ServiceUnknown means that the call itself failed. Either way
        // the error is only logged and the state kept; the next push comes with a new result, a
        // sensor test or the next sensorFound.
        if (e.getName().rfind("org.freedesktop.DBus.Error.", 0) == 0 ||
            e.getName().rfind("org.sdbuscpp.", 0) == 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error making signal DBus call: %s\n", tag, e.what());
        } else {
            // The sensor answered with an error of its own.
            logMessage(LOG_LEVEL_ERROR, "[%s]: Unable to set CPLD ROT sensor \n", tag);
        }
    }
}

} // namespace bmc::gatesig_bridge
