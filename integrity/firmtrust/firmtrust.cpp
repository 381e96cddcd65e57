/*
 * Runs the firmware check as a child process and turns its exit code into a published state, pin
 * levels, a flag byte in shared memory, event log entries and a sensor bit. A check starts from
 * the constructor or from a bus call; invokeRot spawns it, the reaper hands its end to
 * rotChildHandler, and meROTResponse acts on the result. Each outcome then goes through setState
 * to updateTrustProbe. The sensor may appear before or after an outcome, so its signal and its
 * probe lead to that same push. backendPid_ keeps checks from overlapping, and sensorInitialized_
 * gates the pushes.
 */
#include "firmtrust.hpp"

#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "dbus/interface.hpp"
#include "evtrecord.hpp"
#include "gatesign/gatesign.h"
#include "pinmap/pinmap.h"
#include "segmem.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

namespace bmc::firmtrust {

namespace {

constexpr const char* eventMessageId = "ZUB.ME.ROT.1";
constexpr const char* eventMessageCode = "SWC9032";
constexpr uint8_t eventSeverity = 1;

int stateNumber(rotState state)
{
    return static_cast<int>(state);
}

// A failed write is only logged, so the caller still goes on to set the flag, the state and the
// pins.
void logEvent(const char* argument)
{
    const int rc = addEventLog(eventSeverity, eventMessageId, eventMessageCode, {argument});
    if (rc != 0) {
        logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: Logging to event logs failed with error:%d\n",
                          "meROTResponse", rc);
    }
}

// Takes 0 or 1. If writing 1 fails, nothing remembers the failure: the next one is handled as a
// first failure, and a restarted daemon starts as Unknown.
void writeFlag(uint8_t value)
{
    const int rc = Quor_shm_memwrite(flagSegment, &value, flagOffset, 1);
    if (rc != 0) {
        logLeveledMessage(LOG_LEVEL_CRITICAL,
                          "%s: Unable to write the ME ROT failed-before flag:%d\n", "meROTResponse",
                          rc);
    }
}

// Releases the host from reset; a failure is logged at `failureLevel`.
void releaseHost(unsigned int failureLevel)
{
    // The hold pin keeps the host in reset while it is 1, so writing 0 lets the host go.
    const int rc = BMC_WriteToPin(holdResetPin, 0, nullptr);
    if (rc == 0) {
        logLeveledMessage(LOG_LEVEL_INFO, "%s: Successfully de-asserted RSM_RST to turn ON Host\n",
                          "meROTResponse");
    } else {
        logLeveledMessage(failureLevel, "%s: Unable to de-assert RSM_RST_N:%d\n", "meROTResponse",
                          rc);
    }
}

} // namespace

// The base is initialised before the members, so it still gets a valid `bus` before conn_ takes it
// over by move.
bios::bios(std::shared_ptr<dbus::Connection> bus, const std::string& path,
           boost::asio::io_context& io)
    : BiosBinding(bus, path), conn_(std::move(bus)), reaper_(io)
{
    // Set before the sensor is looked for, so that a sensor found later is told of a failure that
    // still stands.
    meRotStatus(standingState());
    if (registerSensorInitializedEvent() != 0) {
        logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: Failed to register dbus callback handler\n",
                          "bios");
    }
    // Comes after the signal subscription: a sensor made between the two steps is then caught by
    // its signal or by the probe, where the reverse order could miss it.
    followSensorService();
    // Last, because it may start the child, whose SIGCHLD could interrupt the blocking bus calls
    // of the setup above.
    handleACPowerCycle();
}

// The test for a positive pid matters: kill() with -1 would signal every process this daemon may
// signal. The destructor does not wait for the child to end.
bios::~bios()
{
    // The check outlives the object only as an orphan that nobody reaps:
    // stop it, as the service manager stops what its service left running.
    if (backendPid_ > 0) {
        ::kill(backendPid_, SIGTERM);
    }
}

rotState bios::standingState()
{
    // The failed-before flag outlives this daemon (not a controller boot):
    // set, the last check failed and the host is still held, whatever a
    // restart of the daemon would otherwise show.
    uint8_t failedBefore = 0;
    // A failed read, or a byte other than 1, falls through to Unknown.
    if (Quor_shm_memread(flagSegment, &failedBefore, flagOffset, 1) == 0 && failedBefore == 1) {
        logLeveledMessage(LOG_LEVEL_INFO, "%s: ME ROT failed before this start, state %d\n", "bios",
                          stateNumber(rotState::Failed));
        return rotState::Failed;
    }
    return rotState::Unknown;
}

// Returns once the child is started, without its verdict; callers read the outcome later from
// meRotStatus.
void bios::meRotTrigger()
{
    invokeRot(rotRequest);
}

void bios::handleACPowerCycle()
{
    // Only a reading of 0 starts a check. With any other value the hold pin is left alone and the
    // state stays what standingState gave.
    const int status = BMC_ReadPin(resetReasonPin);
    logLeveledMessage(LOG_LEVEL_INFO, "%s: RSMRstLoStatus:%d\n", "handleACPowerCycle", status);
    if (status == 0) {
        logLeveledMessage(LOG_LEVEL_INFO, "%s: BMC booted with system in S6. Performing ME ROT\n",
                          "handleACPowerCycle");
        invokeRot(rotRequest);
    } else {
        logLeveledMessage(LOG_LEVEL_INFO, "%s: System in S5, not performing MEROT\n",
                          "handleACPowerCycle");
    }
}

// Returns 0, or 2 when the subscription throws. The exception stops here so that the constructor
// can go on: the check still runs, and the probe can still find the sensor.
int bios::registerSensorInitializedEvent()
{
    try {
        sensorMatch_ = std::make_unique<dbus::Match>(
            conn_, sdbusplus::xyz::openbmc_project::RoT::sensorInitializedMatch(),
            [this](sdbus::Message& message) {
                logLeveledMessage(LOG_LEVEL_INFO, "%s: ROT Sensor Event!\n", "operator()");
                if (dbus::isErrorMessage(message)) {
                    logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: EM Config callback error\n",
                                      "operator()");
                    return;
                }
                logLeveledMessage(LOG_LEVEL_INFO, "%s: ROT Sensor Initialized!\n", "operator()");
                // Must be set before the push, since updateTrustProbe returns at once while it is
                // false.
                sensorInitialized_ = true;
                updateTrustProbe();
            });
    } catch (const std::exception& e) {
        logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: Failed to register entity manager dbus event\n",
                          "registerSensorInitializedEvent");
        return 2;
    }
    return 0;
}

// The sensor's signal is sent once, when it is created: a sensor that was
// created before this driver started, or by a sensor daemon that started
// again, is found by asking for it.
void bios::followSensorService()
{
    try {
        sensorProbe_ = std::make_unique<dbus::ObjectProbe>(
            conn_, sensorService, sensorPath, sensorValueInterface, "Value",
            dbus::ObjectProbe::Handlers{
                // A new sensor daemon has no sensor until it says so or is
                // found to have one.
                [this] { sensorInitialized_ = false; },
                [this] {
                    logLeveledMessage(LOG_LEVEL_INFO, "%s: ROT Sensor found\n", "probeSensor");
                    sensorInitialized_ = true;
                    updateTrustProbe();
                },
                [](const sdbus::Error& error) {
                    // The flag is left as it is, because the sensor's signal may have set it while
                    // the probe was waiting for its answer.
                    logLeveledMessage(LOG_LEVEL_INFO,
                                      "%s: ROT Sensor not there yet (%s), waiting for its signal\n",
                                      "probeSensor", error.getName().c_str());
                }});
    } catch (const std::exception& e) {
        // Without the probe, the signal is the only thing that can announce the sensor.
        logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: Unable to follow %s: %s\n",
                          "followSensorService", sensorService, e.what());
    }
}

// Starts the back end and returns without waiting for it. The outcome arrives through the reaper,
// or directly from here when no child could be made.
void bios::invokeRot(int argument)
{
    const std::string arg = std::to_string(argument);
    if (backendPid_ > 0) {
        // One check at a time: the running one decides the state.
        logLeveledMessage(LOG_LEVEL_WARNING,
                          "%s: ME ROT already running (%s pid %d), request ignored\n", "invokeRot",
                          backend, static_cast<int>(backendPid_));
        return;
    }
    logLeveledMessage(LOG_LEVEL_INFO, "%s: Spawning backend ROT: %s %s\n", "invokeRot", backend,
                      arg.c_str());
    // The child gets the path and "3" as its arguments. The lambda only logs a failed exec; that
    // child ends with 127, which comes back through rotChildHandler and counts as an internal
    // error.
    const pid_t pid = spawnChild({backend, arg}, [](int error) {
        logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: Failed to spawn %s. Return Code:(%d):%s\n",
                          "invokeRot", backend, error, std::strerror(error));
    });
    if (pid < 0) {
        logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: Failed to fork child\n", "invokeRot");
        // With no child there is no end to wait for, so the result is delivered here. backendPid_
        // is still -1, so a later trigger can try again.
        meROTResponse(resultAbnormalEnd);
        return;
    }
    // From here until rotChildHandler clears it, further requests are ignored and the destructor
    // knows which process to stop.
    backendPid_ = pid;
    logLeveledMessage(LOG_LEVEL_INFO, "%s: Waiting for %s to end\n", "invokeRot", backend);
    reaper_.watch(pid, [this](pid_t ended, int status) { rotChildHandler(ended, status); });
}

// Reduces the way the child ended to one result code, frees the slot for the next check and passes
// the code on.
void bios::rotChildHandler(pid_t, int status)
{
    logLeveledMessage(LOG_LEVEL_INFO, "%s: Starting ROT backend process handler\n",
                      "rotChildHandler");
    const ChildEnd end = describeEnd(status);
    // Only a normal exit replaces this value. A signal number must not be used as a result: a kill
    // by signal 1 would read as resultFailed, and one by signal 3 as resultBusy.
    int result = resultAbnormalEnd;
    switch (end.kind) {
        case ChildEnd::Kind::exited:
            logLeveledMessage(LOG_LEVEL_INFO, "%s: Imgwarden process exited with return code:%d\n",
                              "rotChildHandler", end.value);
            result = end.value;
            break;
        case ChildEnd::Kind::killed:
            logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: Imgwarden process killed by signal:%d\n",
                              "rotChildHandler", end.value);
            break;
        case ChildEnd::Kind::stopped:
            logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: Imgwarden process stopped by signal:%d\n",
                              "rotChildHandler", end.value);
            break;
        case ChildEnd::Kind::coreDumped:
            logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: Imgwarden process core dumped:%d\n",
                              "rotChildHandler", end.value);
            break;
        case ChildEnd::Kind::unknown:
            logLeveledMessage(LOG_LEVEL_CRITICAL,
                              "%s: Imgwarden process ended with an unknown error:%d\n",
                              "rotChildHandler", end.value);
            break;
    }
    // Cleared before the result is handled, so that no new state is published while the ended
    // check still blocks a trigger.
    backendPid_ = -1;
    logLeveledMessage(LOG_LEVEL_INFO, "%s: BIOS ROT backend return status: %d\n", "rotChildHandler",
                      result);
    meROTResponse(result);
}

// Decides what an outcome does to the host. A pass or an internal error releases it, while a
// failure or a busy back end leaves the hold pin untouched. Exit codes 0, 1 and 3 have their own
// cases; all others, such as 2, 7 or 127, take the default.
void bios::meROTResponse(int result)
{
    switch (result) {
        case resultPassed:
            logLeveledMessage(LOG_LEVEL_INFO, "%s: ME ROT Completed successfully\n",
                              "meROTResponse");
            // Makes the next failure count as a first one again, and keeps a restarted daemon from
            // showing an old failure.
            writeFlag(0);
            setState(rotState::Passed);
            releaseHost(LOG_LEVEL_INFO);
            return;
        case resultFailed: {
            uint8_t failedBefore = 0;
            if (Quor_shm_memread(flagSegment, &failedBefore, flagOffset, 1) != 0) {
                logLeveledMessage(LOG_LEVEL_CRITICAL,
                                  "%s: Unable to read the ME ROT failed-before flag\n",
                                  "meROTResponse");
                // An unreadable flag counts as no earlier failure, so this one takes the branch
                // that raises the pin.
                failedBefore = 0;
            }
            if (failedBefore == 0) {
                logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: ME ROT failed\n", "meROTResponse");
                logEvent(" Integrity check was unsuccessful.");
                // Remembered in shared memory, so a second failure takes the other branch even if
                // the daemon restarts in between.
                writeFlag(1);
                setState(rotState::Failed);
                const int rc = BMC_WriteToPin(rotFailPin, 1, nullptr);
                if (rc == 0) {
                    logLeveledMessage(LOG_LEVEL_INFO,
                                      "%s: Successfully asserted BIOS_HW_ROT_FAIL\n",
                                      "meROTResponse");
                } else {
                    logLeveledMessage(LOG_LEVEL_CRITICAL,
                                      "%s: Unable to assert BIOS_HW_ROT_FAIL:%d\n", "meROTResponse",
                                      rc);
                }
            } else {
                // A failure after an earlier one: the pin is up already and the
                // host stays held; the state and the sensor still show it.
                logLeveledMessage(LOG_LEVEL_CRITICAL,
                                  "%s: ME RoT Failed again after a successful recovery\n",
                                  "meROTResponse");
                logEvent(" Integrity check failed even after recovery, leaving system in S6");
                setState(rotState::Failed);
            }
            return;
        }
        // No verdict was reached, so flag, pins and event log stay as they were. Nothing here
        // retries; another check needs a new trigger.
        case resultBusy:
            logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: HwRoT Resource Busy\n", "meROTResponse");
            setState(rotState::Busy);
            return;
        default:
            logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: ME RoT Internal Error occured - ret=:%d\n",
                              "meROTResponse", result);
            logEvent(" Internal issues are observed but the host is anyway booted.");
            // An internal error is not a failed check: the flag is cleared, so an earlier failure
            // no longer stands after a restart.
            writeFlag(0);
            setState(rotState::InternalError);
            releaseHost(LOG_LEVEL_CRITICAL);
            return;
    }
}

// The state is stored first because updateTrustProbe reads it back from meRotStatus instead of
// taking it as an argument.
void bios::setState(rotState state)
{
    meRotStatus(state);
    logLeveledMessage(LOG_LEVEL_INFO, "%s: ME ROT State set to:%d\n", "meROTResponse",
                      stateNumber(state));
    updateTrustProbe();
}

// Called on every new state and whenever the sensor turns up, so whichever comes last delivers the
// result. A push skipped here is not queued; the later event makes it.
void bios::updateTrustProbe()
{
    if (!sensorInitialized_) {
        logLeveledMessage(LOG_LEVEL_INFO, "%s: Sensor not yet initialized. Returning \n",
                          "updateTrustProbe");
        return;
    }
    logLeveledMessage(LOG_LEVEL_INFO, "%s: Sensor initialised. Updating sensor \n",
                      "updateTrustProbe");
    const rotState state = meRotStatus();
    logLeveledMessage(LOG_LEVEL_INFO, "%s: ME ROT State retrieved:%d\n", "updateTrustProbe",
                      stateNumber(state));
    if (state == rotState::Unknown) {
        // No check has run: a pass would be made up.
        logLeveledMessage(LOG_LEVEL_INFO, "%s: No ME ROT outcome yet, nothing to push\n",
                          "updateTrustProbe");
        return;
    }
    // Only Failed sets the bit; Passed, Busy and InternalError all clear it. With bit 1, a failure
    // adds 1 << 1 = 2 to the sensor's value.
    const double value = state == rotState::Failed ? 1.0 : 0.0;
    logLeveledMessage(LOG_LEVEL_INFO, "%s: Updating ROT Sensor Value\n", "updateTrustProbe");
    // Asynchronous, so a slow sensor daemon does not hold up the loop that also handles the
    // child's end. The reply handler captures nothing and so does not depend on this object still
    // existing.
    conn_->asyncCall(
        sensorService, sensorPath, sensorValueInterface, "updateBitValue",
        [](const sdbus::Error* error, sdbus::MethodReply&) {
            if (error == nullptr) {
                return;
            }
            const std::string& name = error->getName();
            // A missing reply is dropped without a log entry or a retry; the next state change or
            // sensor event pushes the value again.
            if (name == "org.freedesktop.DBus.Error.Timeout" ||
                name == "org.freedesktop.DBus.Error.NoReply") {
                return;
            }
            logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: Unable to set BIOS ROT sensor:%s\n",
                              "updateTrustProbe", error->getMessage().c_str());
        },
        std::chrono::microseconds{0}, value, sensorBit);
}

int runDaemon()
{
    dbus::DaemonOptions options;
    options.starting = [] { logLeveledMessage(LOG_LEVEL_INFO, "**Starting BIOS ROT**\n"); };
    // An exception_ptr can be examined only by rethrowing it. The catch-all also covers thrown
    // types that do not derive from std::exception and so have no what().
    options.failure = [](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            logLeveledMessage(LOG_LEVEL_CRITICAL, "%s: Exception Type: %s\n", "main", e.what());
            std::fprintf(stderr, "main: Exception Type: %s\n", e.what());
        } catch (...) {
            logLeveledMessage(LOG_LEVEL_CRITICAL, "%s Exception\n", "main");
            std::fprintf(stderr, "main Exception\n");
        }
        return 1;
    };
    return dbus::runDaemon(options, [](dbus::DaemonControl& control) {
        // Members are destroyed in reverse order, so the object goes before the server. It is
        // optional so that it can be built in the constructor's body, after the name is taken.
        struct Core
        {
            Core(const std::shared_ptr<dbus::Connection>& conn, boost::asio::io_context& io)
                : server(conn)
            {
                // An object manager as every service of the board has, so
                // that its readers list the object like any other.
                server.addManager("/");
                // The name before the object: the object may start a check
                // at once, and the end of that child (SIGCHLD) would
                // interrupt a blocking call made after it.
                conn->requestName(busName);
                object.emplace(conn, objectPath, io);
            }
            dbus::ObjectServer server;
            std::optional<bios> object;
        };
        return std::make_shared<Core>(control.connection(), control.io());
    });
}

} // namespace bmc::firmtrust
