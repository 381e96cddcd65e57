#pragma once

// The user's power cap and the host's power state, for the power library:
// the cap settings go to the library's information block and the library
// is told through its PwrNotifyNMPB task; the host state goes to shared
// memory (segment 5, byte 451: 1 running, 0 off, 255 anything else). Both
// are read at start-up and again a second after each change signal of
// their service, each with a debounce timer of its own. A power-cap read
// that fails after a change is tried again every second until it reads.

#include "dbus/connection_fwd.hpp"
#include "dbus/match.hpp"
#include "powerpelma.h"
#include "segments.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

namespace bmc::wattkeeper {

inline constexpr const char* powerCapPath = "/xyz/openbmc_project/control/host0/power_cap";
inline constexpr const char* powerCapInterface = "xyz.openbmc_project.Control.Power.Cap";
inline constexpr const char* hostStateService = "xyz.openbmc_project.State.Host";
inline constexpr const char* hostStatePath = "/xyz/openbmc_project/state/host0";
inline constexpr const char* hostStateInterface = "xyz.openbmc_project.State.Host";

inline constexpr int hostStateSegment = 5;
inline constexpr int hostStateOffset = 451;
// Byte values of the host state.
inline constexpr int hostOff = 0;
inline constexpr int hostRunning = 1;
inline constexpr int hostOther = 255;

// The match rules: PropertiesChanged of the settings' power-cap object and
// of the host state object, each only from its own service.
std::string powerCapRule();
std::string hostStateRule();

// A CurrentHostState value as its byte: ".Off" 0, else ".Running" 1, else 255.
int hostStateByte(const std::string& value);

// Stores the cap members of `info` and queues the library's PwrNotifyNMPB
// task; a failed queueing is logged and the members keep the new values.
void setPowerCap(PowerdInfo* info, int enabled, int cap);

// 1 when the host is running, 0 otherwise and when CurrentHostState cannot
// be read (logged).
int getCurrentPowerState(dbus::Connection& conn);
// Writes the low byte of `state` to the host state byte.
void setPowerOnState(int state, const SegmentAccess& shm = platformSegments());

// Thrown by setPowerCapSettingsValue for a reply it cannot use.
class SettingsError : public std::runtime_error
{
    using std::runtime_error::runtime_error;
};

class PowerState : public std::enable_shared_from_this<PowerState>
{
public:
    static std::shared_ptr<PowerState> create(std::shared_ptr<dbus::Connection> conn,
                                              PowerdInfo* info,
                                              const SegmentAccess& shm = platformSegments());
    PowerState(const PowerState&) = delete;
    PowerState& operator=(const PowerState&) = delete;

    // Reads the power-cap settings and hands them to setPowerCap. A bus
    // error is thrown as sdbus::Error, a property of the wrong type as
    // SettingsError. A cap above what the library's int32 member holds is
    // logged and not forwarded.
    void setPowerCapSettingsValue();

    // Installs the two change matches, and the watch for a new owner of the
    // host state service (the host state is read again then).
    void start();

    // The match handlers.
    void powerdSignalCallback(sdbus::Message& message);
    void powerdpoweronreq(sdbus::Message& message);

    // Power-cap reads after a change that failed, each tried again a
    // second later (the first failure of a run is logged).
    unsigned failedRereads() const { return failedRereads_; }

private:
    PowerState(std::shared_ptr<dbus::Connection> conn, PowerdInfo* info, const SegmentAccess& shm);
    void hostOwnerChanged(sdbus::Message& message);
    // Reads the power cap `after` from now (a wait in progress is replaced).
    void rereadPowerCapAfter(std::chrono::nanoseconds after);
    void rereadPowerCap();

    std::shared_ptr<dbus::Connection> conn_;
    PowerdInfo* info_;
    const SegmentAccess& shm_;
    boost::asio::steady_timer capTimer_;
    boost::asio::steady_timer hostTimer_;
    std::unique_ptr<dbus::Match> capMatch_;
    std::unique_ptr<dbus::Match> hostMatch_;
    std::unique_ptr<dbus::Match> ownerMatch_;
    unsigned failedRereads_ = 0;
    unsigned failedInARow_ = 0;
};

} // namespace bmc::wattkeeper
