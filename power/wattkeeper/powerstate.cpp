/*
 * Carries power-cap settings and host state from D-Bus to the power library's block and the
 * shared-memory state byte. start() installs the matches; a change signal then only arms a timer,
 * so a burst of signals leads to one action after the last of them. The cap path fetches the
 * settings anew and retries on errors, while the host path writes the value the signal carried.
 * Handlers hold weak pointers, so the object must be owned by a shared_ptr before start() is
 * called.
 */
#include "powerstate.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "startup.hpp"
#include "timesync.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <sdbus-c++/Error.h>
#include <vector>

namespace bmc::wattkeeper {

namespace {

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// path_namespace matches the object and those below it. The first argument of PropertiesChanged is
// the interface concerned, so arg0namespace makes the bus filter out changes on the object's
// unrelated interfaces.
std::string propertiesChangedRule(const char* sender, const char* path, const char* interface)
{
    return std::string("type='signal',sender='") + sender +
           "',member='PropertiesChanged',path_namespace='" + path + "',arg0namespace='" +
           interface + "'";
}

// CurrentHostState, or nothing when it cannot be read (logged).
std::optional<std::string> readCurrentHostState(dbus::Connection& conn)
{
    constexpr const char* fn = "getCurrentPowerState";
    try {
        auto reply = conn.call(hostStateService, hostStatePath, propertiesInterface, "Get",
                               std::string(hostStateInterface), std::string("CurrentHostState"));
        sdbus::Variant value;
        reply >> value;
        if (!value.containsValueOfType<std::string>()) {
            wattsuite_logger(2, sourceMain, "%s :bad_variant_access exception (info: %s)", fn,
                             ("CurrentHostState holds " + value.peekValueType()).c_str());
            return std::nullopt;
        }
        auto state = value.get<std::string>();
        wattsuite_logger(4, sourceMain, "%s, CurrentHostState = %s\n", fn, state.c_str());
        return state;
    } catch (const sdbus::Error& e) {
        wattsuite_logger(2, sourceMain, "%s :Error making DBus call: %s ", fn, e.what());
        return std::nullopt;
    }
}

// Has only two results, unlike hostStateByte: a value ending in ".TransitioningToRunning" gives 0
// here and 255 there, since the search text includes the dot.
int runningByte(const std::string& state)
{
    return state.find(".Running") != std::string::npos ? hostRunning : hostOff;
}

} // namespace

std::string powerCapRule()
{
    return propertiesChangedRule(settingsService, powerCapPath, powerCapInterface);
}

std::string hostStateRule()
{
    return propertiesChangedRule(hostStateService, hostStatePath, hostStateInterface);
}

int hostStateByte(const std::string& value)
{
    if (value.find(".Off") != std::string::npos) {
        return hostOff;
    }
    if (value.find(".Running") != std::string::npos) {
        return hostRunning;
    }
    return hostOther;
}

void setPowerCap(PowerdInfo* info, int enabled, int cap)
{
    constexpr const char* fn = "setPowerCap";
    wattsuite_logger(5, sourceTime,
                     "%s, Entering setPowerCap: CapEnabled = %d, UserCapValue = %d Watts \n", fn,
                     enabled, cap);
    // The members are set before the task is queued, because a task that runs at once must find
    // the new values in `info`.
    info->powerCapEnabled = enabled;
    info->userPowerCap = cap;
    if (AddTask_ext("PwrNotifyNMPB", PwrNotifyNMPB, info, 6) != 0) {
        wattsuite_logger(2, sourceMain, "[%s]:AddTask() failed for change Power Cap Value!", fn);
    } else {
        wattsuite_logger(4, sourceMain, "[%s]:after adding task for change Power Cap Value ", fn);
    }
    wattsuite_logger(5, sourceMain, "[%s]:SUCCESS\n", fn);
}

int getCurrentPowerState(dbus::Connection& conn)
{
    const auto state = readCurrentHostState(conn);
    return state ? runningByte(*state) : hostOff;
}

void setPowerOnState(int state, const SegmentAccess& shm)
{
    wattsuite_logger(5, sourceUpdate, "[%s]:SUCCESS new powerState=%d", "setPowerOnState", state);
    const auto byte = static_cast<uint8_t>(state & 0xFF);
    shm.write(hostStateSegment, &byte, hostStateOffset, 1);
}

std::shared_ptr<PowerState> PowerState::create(std::shared_ptr<dbus::Connection> conn,
                                               PowerdInfo* info, const SegmentAccess& shm)
{
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is needed
    // because start() and the timers use weak_from_this().
    return std::shared_ptr<PowerState>(new PowerState(std::move(conn), info, shm));
}

// The timers take their io context from the member conn_, as the parameter has been moved from by
// then; this relies on conn_ being declared before them. `info` and `shm` are not owned and must
// outlive the object.
PowerState::PowerState(std::shared_ptr<dbus::Connection> conn, PowerdInfo* info,
                       const SegmentAccess& shm)
    : conn_(std::move(conn)), info_(info), shm_(shm), capTimer_(conn_->io()),
      hostTimer_(conn_->io())
{}

void PowerState::setPowerCapSettingsValue()
{
    constexpr const char* fn = "setPowerCapSettingsValue";
    wattsuite_logger(5, sourceMain, "%s, Entering\n", fn);
    auto reply = conn_->call(settingsService, powerCapPath, propertiesInterface, "GetAll",
                             std::string(powerCapInterface));
    std::map<std::string, sdbus::Variant> values;
    reply >> values;
    const auto enable = values.find("PowerCapEnable");
    const auto cap = values.find("PowerCap");
    // A reply that lacks one of the two properties leaves the cap as it was. This is a normal
    // return, so rereadPowerCap takes it as a success and does not retry.
    if (enable == values.end() || cap == values.end()) {
        return;
    }
    if (!enable->second.containsValueOfType<bool>()) {
        throw SettingsError("PowerCapEnable holds " + enable->second.peekValueType() +
                            ", not a boolean");
    }
    if (!cap->second.containsValueOfType<uint32_t>()) {
        throw SettingsError("PowerCap holds " + cap->second.peekValueType() + ", not a uint32");
    }
    const bool enabled = enable->second.get<bool>();
    const uint32_t watts = cap->second.get<uint32_t>();
    wattsuite_logger(5, sourceMain, "%s, PowerCapEnable,%s cap %u\n", fn, enabled ? "Yes" : "No",
                     watts);
    // The cast below keeps values up to 2147483647; 3000000000 would come out negative. Only an
    // enabled cap is checked, since a disabled one is forwarded as 0 whatever the setting holds.
    if (enabled && watts > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        wattsuite_logger(2, sourceMain,
                         "%s, PowerCap %u W is above the largest cap the power library takes; "
                         "not forwarded\n",
                         fn, watts);
        return;
    }
    setPowerCap(info_, enabled ? 1 : 0, enabled ? static_cast<int>(watts) : 0);
}

void PowerState::start()
{
    // The matches belong to this object, so a shared pointer captured in their handlers would form
    // a cycle and keep the object alive.
    auto weak = weak_from_this();
    capMatch_ = std::make_unique<dbus::Match>(conn_, powerCapRule(), [weak](sdbus::Message& m) {
        if (auto self = weak.lock()) {
            self->powerdSignalCallback(m);
        }
    });
    hostMatch_ = std::make_unique<dbus::Match>(conn_, hostStateRule(), [weak](sdbus::Message& m) {
        if (auto self = weak.lock()) {
            self->powerdpoweronreq(m);
        }
    });
    ownerMatch_ = std::make_unique<dbus::Match>(
        conn_,
        std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                    "arg0='") +
            hostStateService + "'",
        [weak](sdbus::Message& m) {
            if (auto self = weak.lock()) {
                self->hostOwnerChanged(m);
            }
        });
}

void PowerState::powerdSignalCallback(sdbus::Message& message)
{
    if (dbus::isErrorMessage(message)) {
        wattsuite_logger(2, sourceMain, "%s:Error method powerdSignalCallback error", "operator()");
        return;
    }
    // The signal's content is not read: the settings are fetched whole.
    rereadPowerCapAfter(bmc::scaled(std::chrono::seconds(1)));
}

void PowerState::rereadPowerCapAfter(std::chrono::nanoseconds after)
{
    // Setting a new expiry cancels the pending wait, whose handler then gets an error code and
    // does nothing. With an unscaled second, signals at 0, 0.4 and 0.9 s cause one read, at 1.9 s.
    capTimer_.expires_after(after);
    capTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!ec && self) {
            self->rereadPowerCap();
        }
    });
}

void PowerState::rereadPowerCap()
{
    // A passing settings error is no reason to end the daemon (and restart
    // the power library), nor to lose the change: the read is tried again
    // every second until it succeeds or a newer change signal takes over.
    constexpr const char* fn = "setPowerCapSettingsValue";
    std::optional<std::string> problem;
    bool busError = false;
    try {
        setPowerCapSettingsValue();
    } catch (const sdbus::Error& e) {
        problem = e.what();
        busError = true;
    } catch (const SettingsError& e) {
        problem = e.what();
    }
    // No exception means done, even when setPowerCapSettingsValue returned early over a missing
    // property or too large a cap; the next read then waits for a change signal.
    if (!problem) {
        if (failedInARow_ > 0) {
            wattsuite_logger(4, sourceMain, "%s, power cap read after %u failed attempts\n", fn,
                             failedInARow_);
            failedInARow_ = 0;
        }
        return;
    }
    // failedRereads_ only grows, while failedInARow_ goes back to 0 on success. Three failures and
    // then a success add 3 to the first, log the error once and report 3 failed attempts.
    ++failedRereads_;
    if (failedInARow_++ == 0) {
        if (busError) {
            wattsuite_logger(2, sourceMain, "%s :Error making DBus call: %s ", fn,
                             problem->c_str());
        } else {
            wattsuite_logger(2, sourceMain, "%s :bad_variant_access exception (info: %s)", fn,
                             problem->c_str());
        }
        wattsuite_logger(2, sourceMain, "%s, power cap read again every second until it reads\n",
                         fn);
    }
    // The retry shares the timer with the change signals, so a new signal replaces the pending
    // retry instead of starting a second chain of reads.
    rereadPowerCapAfter(bmc::scaled(std::chrono::seconds(1)));
}

void PowerState::powerdpoweronreq(sdbus::Message& message)
{
    wattsuite_logger(5, sourceMain, "%s: signal PropertiesChanged", "operator()");
    if (dbus::isErrorMessage(message)) {
        wattsuite_logger(2, sourceMain, "%s :Error method powerdpoweronrequest error",
                         "operator()");
        return;
    }
    std::string interface;
    std::map<std::string, sdbus::Variant> changed;
    std::vector<std::string> invalidated;
    try {
        message >> interface >> changed >> invalidated;
    } catch (const sdbus::Error& e) {
        wattsuite_logger(2, sourceMain, "%s :bad_variant_access exception (info: %s)", "operator()",
                         e.what());
        return;
    }
    for (const auto& [name, value] : changed) {
        if (value.containsValueOfType<std::string>()) {
            wattsuite_logger(4, sourceMain, "%s, powerdpoweronreq:changedProperties - %s - %s",
                             "operator()", name.c_str(), value.get<std::string>().c_str());
        }
    }
    const auto current = changed.find("CurrentHostState");
    // A signal about other properties returns before the timer is touched, so a host state still
    // waiting to be written is kept.
    if (current == changed.end() || !current->second.containsValueOfType<std::string>()) {
        return;
    }
    const int state = hostStateByte(current->second.get<std::string>());
    // The last value wins: Off followed half a second later by Running writes only 1, a scaled
    // second after the second signal.
    hostTimer_.expires_after(bmc::scaled(std::chrono::seconds(1)));
    hostTimer_.async_wait([weak = weak_from_this(), state](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!ec && self) {
            setPowerOnState(state, self->shm_);
        }
    });
}

void PowerState::hostOwnerChanged(sdbus::Message& message)
{
    std::string name, oldOwner, newOwner;
    try {
        message >> name >> oldOwner >> newOwner;
    } catch (const sdbus::Error&) {
        return; // the bus daemon's own signal; nothing else matches the rule
    }
    // An empty new owner means the service left the bus. There is nobody to ask, and a change
    // already waiting on the timer is still written.
    if (newOwner.empty()) {
        return;
    }
    // A host state service that was not there at start-up left the byte at
    // "off", and one that restarted may have changed its state unseen: its
    // own value now replaces any change still waiting.
    hostTimer_.cancel();
    // A failed read leaves the byte as it is, whereas getCurrentPowerState would answer with off.
    // A successful one writes 1 or 0, never 255.
    if (const auto state = readCurrentHostState(*conn_)) {
        setPowerOnState(runningByte(*state), shm_);
    }
}

} // namespace bmc::wattkeeper
