#pragma once

// firmtrust: the BIOS/ME root-of-trust driver. It runs the host firmware
// check /usr/bin/imgwarden, releases the host or holds it by the outcome,
// records bad outcomes in the event log, publishes the state as meRotStatus
// and pushes it to bit 1 of the root-of-trust sensor.

#include "childproc/childproc.hpp"
#include "dbus/connection_fwd.hpp"
#include "dbus/match.hpp"
#include "dbus/object_probe.hpp"
#include "quordbusintf/object.hpp"
#include "quordbusintf/rot_bios.hpp"
#include "quordbusintf/rot_sensor.hpp"

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <sys/types.h>

namespace bmc::firmtrust {

inline constexpr const char* busName = "xyz.openbmc_project.RoT.bios";
inline constexpr const char* objectPath = "/xyz/openbmc_project/RoT/bios";
inline constexpr const char* backend = "/usr/bin/imgwarden";
// The one request the driver makes of the back end.
inline constexpr int rotRequest = 3;

inline constexpr const char* sensorService = sdbusplus::xyz::openbmc_project::RoT::sensorService;
inline constexpr const char* sensorPath = sdbusplus::xyz::openbmc_project::RoT::sensorObjectPath;
inline constexpr const char* sensorValueInterface =
    sdbusplus::xyz::openbmc_project::RoT::sensorValueInterface;
// The bit of the sensor's value that carries the BIOS/ME result.
inline constexpr uint16_t sensorBit = 1;

// Segment 25 byte 1: set at the first failure, cleared by a pass or an
// internal error; it outlives the daemon for the life of the segment.
inline constexpr int flagSegment = 25;
inline constexpr int flagOffset = 1;

inline constexpr const char* resetReasonPin = "RSM_RST_N_LO_REASON";
inline constexpr const char* holdResetPin = "BMC_HOLD_RSM_RST_N";
inline constexpr const char* rotFailPin = "MM_BIOS_HW_ROT_FAIL";

// Back-end results.
inline constexpr int resultPassed = 0;
inline constexpr int resultFailed = 1;
inline constexpr int resultBusy = 3;
// What a back end that did not exit by itself counts as.
inline constexpr int resultAbnormalEnd = 2;

using BiosBinding =
    sdbusplus::server::object::object<sdbusplus::xyz::openbmc_project::RoT::server::bios>;
using rotState = sdbusplus::xyz::openbmc_project::RoT::server::bios::rotState;

class bios : public BiosBinding
{
public:
    // Serves the object at `path`, then runs the check when the controller
    // booted with the host held in S6.
    bios(std::shared_ptr<dbus::Connection> bus, const std::string& path,
         boost::asio::io_context& io);
    ~bios() override;
    bios(const bios&) = delete;
    bios& operator=(const bios&) = delete;

    // Starts a check, unless one is running: then the running one decides.
    void meRotTrigger() override;

    // The pid of the running back end, -1 when none runs.
    pid_t backendPid() const { return backendPid_; }
    bool sensorInitialized() const { return sensorInitialized_; }

private:
    // The outcome that stands when the daemon starts: failed while the
    // failed-before flag says so, else unknown.
    static rotState standingState();
    void handleACPowerCycle();
    int registerSensorInitializedEvent();
    void followSensorService();
    void invokeRot(int argument);
    void rotChildHandler(pid_t pid, int status);
    void meROTResponse(int result);
    void setState(rotState state);
    void updateTrustProbe();

    std::shared_ptr<dbus::Connection> conn_;
    ChildReaper reaper_;
    pid_t backendPid_ = -1;
    bool sensorInitialized_ = false;
    std::unique_ptr<dbus::Match> sensorMatch_;
    std::unique_ptr<dbus::ObjectProbe> sensorProbe_;
};

// The daemon: bus connection, name, the object; returns the exit status.
int runDaemon();

} // namespace bmc::firmtrust
