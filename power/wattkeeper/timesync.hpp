#pragma once

// Node-manager time synchronisation: at start-up the controller clock (the
// time manager's Elapsed) is set to the node manager's clock when that is
// more than 100 days ahead, with the time synchronisation method switched
// from NTP to manual around the change. A step whose bus calls fail is
// tried again every second until one succeeds.
//
// While the method stands at manual, a file says so (switchedMarker), and a
// stop signal (SIGTERM, SIGINT, SIGHUP) ends the daemon only after the
// method is back: during the pause it ends the pause, the clock is left and
// the method restored. A run that ended all the same (killed, or the
// controller reset) left the file, and the next start restores the method
// before anything else.

#include "dbus/connection_fwd.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>

namespace bmc::wattkeeper {

inline constexpr const char* timeManagerService = "xyz.openbmc_project.Time.Manager";
inline constexpr const char* bmcTimePath = "/xyz/openbmc_project/time/bmc";
inline constexpr const char* epochTimeInterface = "xyz.openbmc_project.Time.EpochTime";
inline constexpr const char* settingsService = "xyz.openbmc_project.Settings";
inline constexpr const char* syncMethodPath = "/xyz/openbmc_project/time/sync_method";
inline constexpr const char* syncInterface = "xyz.openbmc_project.Time.Synchronization";
inline constexpr const char* syncMethodNtp = "xyz.openbmc_project.Time.Synchronization.Method.NTP";
inline constexpr const char* syncMethodManual =
    "xyz.openbmc_project.Time.Synchronization.Method.Manual";

// Kept while this daemon holds the method at manual.
inline constexpr const char* switchedMarker = "/var/lib/wattkeeper/timesync-switched";

// How far ahead the node manager must be before the controller clock
// follows it: more than this many seconds.
inline constexpr int64_t nodeManagerLead = 100 * 86400;

// The node manager's clock in epoch seconds, 0 when there is none.
uint32_t getNMEpochTime();

class TimeSync : public std::enable_shared_from_this<TimeSync>
{
public:
    static std::shared_ptr<TimeSync> create(std::shared_ptr<dbus::Connection> conn);
    TimeSync(const TimeSync&) = delete;
    TimeSync& operator=(const TimeSync&) = delete;

    // One step: restoreSwitchedMethod, the node manager's time, then
    // setBMCTime; when that fails the step runs again a second later.
    void onBmcTimeTimer();

    // Sets the method back to NTP when an earlier run left it switched
    // (switchedMarker). False when that write failed.
    bool restoreSwitchedMethod();

    // Sets the controller clock to `t1` when `t1` is more than 100 days
    // ahead of it. False only when a bus call failed.
    bool setBMCTime(uint32_t t1);
    // Whether the time synchronisation method is NTP (false when it cannot
    // be read).
    bool ntpTimeSyncMethod();
    // Writes the NTP or the manual method; failures are logged. Returns 0.
    int setTimeSyncMethod(bool ntp);

    // Steps that failed and were scheduled again, since creation.
    unsigned retries() const { return retries_; }

private:
    explicit TimeSync(std::shared_ptr<dbus::Connection> conn);
    // setTimeSyncMethod: true when the write succeeded.
    bool writeSyncMethod(bool ntp);
    // NTP again, and the marker gone once that is written.
    void switchBack();

    std::shared_ptr<dbus::Connection> conn_;
    boost::asio::steady_timer timer_;
    unsigned retries_ = 0;
};

} // namespace bmc::wattkeeper
