#pragma once

// gatesig_bridge: CPLD authentication on D-Bus. The back end gatesig runs
// once at start (request 1) and again on every cpldAuthTrigger (request 2);
// its exit code becomes authStatus and bit 5 of the root-of-trust sensor, and
// the end of the start-up run is announced with authReady and AuthFinished.

#include "childproc/childproc.hpp"
#include "dbus/connection_fwd.hpp"
#include "dbus/match.hpp"
#include "dbus/object_probe.hpp"
#include "quordbusintf/cpld_aur_auth.hpp"
#include "quordbusintf/object.hpp"
#include "quordbusintf/rot_sensor.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <sys/types.h>

namespace bmc::gatesig_bridge {

inline constexpr const char* busName = "xyz.openbmc_project.CPLD_AUR.auth";
inline constexpr const char* objectPath = "/xyz/openbmc_project/CPLD_AUR/auth";
inline constexpr const char* backendPath = "/usr/bin/gatesig";

inline constexpr const char* sensorService = sdbusplus::xyz::openbmc_project::RoT::sensorService;
inline constexpr const char* sensorPath = sdbusplus::xyz::openbmc_project::RoT::sensorObjectPath;
inline constexpr const char* sensorValueInterface =
    sdbusplus::xyz::openbmc_project::RoT::sensorValueInterface;
// The bit of the root-of-trust sensor that carries the CPLD result.
inline constexpr uint16_t sensorBit = 5;

inline constexpr int requestBoot = 1;
inline constexpr int requestPowerCycle = 2;

using AuthServer = sdbusplus::xyz::openbmc_project::CPLD_AUR::server::auth;

class cpldAuth : public sdbusplus::server::object::object<AuthServer>
{
public:
    // Serves the interface at `path` and starts the start-up run.
    cpldAuth(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path,
             boost::asio::io_context& io);
    ~cpldAuth() override;

    void cpldAuthTrigger() override;
    int32_t startCPLDRecovery() override;
    int32_t cpldAuthFailSensorTest() override;
    int32_t cpldAuthPassSensorTest() override;

    // The request of the run in progress or last started (0 before any).
    int request() const { return request_; }
    // Whether a back end is running.
    bool running() const { return childPid_ > 0; }

private:
    int registerSensorCallback();
    void followSensorService();
    void sensorFound(const std::string& path);
    void invokeCpldAuth(int request);
    void cpldAuthChildHandler(int status, int request);
    void cpldAuthResponse(int result, int request);
    void updateAuthSensor();

    std::shared_ptr<bmc::dbus::Connection> bus_;
    int request_ = 0;
    pid_t childPid_ = -1;
    bool sensorInitialized_ = false;
    bool authFinishedSent_ = false;
    bmc::ChildReaper reaper_;
    std::unique_ptr<bmc::dbus::Match> sensorMatch_;
    std::unique_ptr<bmc::dbus::ObjectProbe> sensorProbe_;
};

// The path of the root-of-trust sensor as first reported (only logged).
const std::string& reportedSensorPath();

} // namespace bmc::gatesig_bridge
