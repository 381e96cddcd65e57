#include "timesync.hpp"

#include "boardroot/boardroot.hpp"
#include "mgmtengine.h"
#include "powerpelma.h"
#include "startup.hpp"

#include <chrono>
#include <sdbus-c++/Error.h>
#include <string>
#include <thread>

namespace bmc::wattkeeper {

namespace {

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

sdbus::Variant getProperty(dbus::Connection& conn, const char* service, const char* path,
                           const char* interface, const char* name)
{
    auto reply = conn.call(service, path, propertiesInterface, "Get", std::string(interface),
                           std::string(name));
    sdbus::Variant value;
    reply >> value;
    return value;
}

void setProperty(dbus::Connection& conn, const char* service, const char* path,
                 const char* interface, const char* name, const sdbus::Variant& value)
{
    conn.call(service, path, propertiesInterface, "Set", std::string(interface), std::string(name),
              value);
}

void logBusError(const char* function, const sdbus::Error& e)
{
    wattsuite_logger(2, sourceMain, "%s :Error making DBus call: %s ", function, e.what());
}

} // namespace

uint32_t getNMEpochTime()
{
    wattsuite_logger(5, sourceMain, "[%s]: called ", "getNMEpochTime");
    if (isNMavailable() == 0) {
        return 0;
    }
    const uint32_t t1 = QuorNodeMgrGetTimeObmc();
    wattsuite_logger(5, sourceTime, "%s: QuorNodeMgrGetTime epochTime = %lu\n", "getNMEpochTime",
                     static_cast<unsigned long>(t1));
    return t1;
}

std::shared_ptr<TimeSync> TimeSync::create(std::shared_ptr<dbus::Connection> conn)
{
    return std::shared_ptr<TimeSync>(new TimeSync(std::move(conn)));
}

TimeSync::TimeSync(std::shared_ptr<dbus::Connection> conn)
    : conn_(std::move(conn)), timer_(conn_->io())
{}

void TimeSync::onBmcTimeTimer()
{
    const uint32_t t1 = getNMEpochTime();
    if (setBMCTime(t1)) {
        wattsuite_logger(5, sourceMain, "%s, setting BMC time done \n", "operator()");
        return;
    }
    ++retries_;
    timer_.expires_after(bmc::scaled(std::chrono::seconds(1)));
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self) {
            return; // cancelled, or the daemon is going away
        }
        self->onBmcTimeTimer();
    });
    wattsuite_logger(5, sourceMain, "%s, setting BMC time triggered \n", "operator()");
}

bool TimeSync::setBMCTime(uint32_t t1)
{
    constexpr const char* fn = "setBMCTime";
    wattsuite_logger(4, sourceMain, "%s, value = %lu\n", fn, static_cast<unsigned long>(t1));
    const bool ntp = ntpTimeSyncMethod();

    uint64_t elapsed = 0;
    try {
        const auto value =
            getProperty(*conn_, timeManagerService, bmcTimePath, epochTimeInterface, "Elapsed");
        if (!value.containsValueOfType<uint64_t>()) {
            wattsuite_logger(2, sourceMain, "%s :bad_variant_access exception (info: %s)", fn,
                             ("Elapsed holds " + value.peekValueType()).c_str());
            return false;
        }
        elapsed = value.get<uint64_t>();
    } catch (const sdbus::Error& e) {
        logBusError(fn, e);
        return false;
    }

    // Both clocks in 64 bits: the controller clock after 2038 and a node
    // manager clock past INT32_MAX keep their sign.
    const uint64_t t2 = elapsed / 1000000;
    wattsuite_logger(4, sourceMain, "%s, Time Manager value = %lu, t2 = %lu \n", fn,
                     static_cast<unsigned long>(elapsed), static_cast<unsigned long>(t2));
    const int64_t lead = static_cast<int64_t>(t1) - static_cast<int64_t>(t2);
    if (lead <= nodeManagerLead) {
        return true; // behind, level, or less than 100 days ahead
    }

    wattsuite_logger(2, sourceMain, "%s : NTP time is not in sync NM time t1 = %lu, t2 = %lu ", fn,
                     static_cast<unsigned long>(t1), static_cast<unsigned long>(t2));
    if (ntp) {
        setTimeSyncMethod(false);
        std::this_thread::sleep_for(bmc::scaled(std::chrono::seconds(2)));
    }
    const uint64_t t = uint64_t{t1} * 1000000;
    bool done = true;
    try {
        setProperty(*conn_, timeManagerService, bmcTimePath, epochTimeInterface, "Elapsed",
                    sdbus::Variant(t));
        wattsuite_logger(2, sourceMain, "%s : Setting BMC local time t = %llu", fn,
                         static_cast<unsigned long long>(t));
    } catch (const sdbus::Error& e) {
        logBusError(fn, e);
        done = false;
    }
    if (ntp) {
        setTimeSyncMethod(true);
    }
    return done;
}

bool TimeSync::ntpTimeSyncMethod()
{
    constexpr const char* fn = "ntpTimeSyncMethod";
    wattsuite_logger(4, sourceMain, "%s \n", fn);
    try {
        const auto value =
            getProperty(*conn_, settingsService, syncMethodPath, syncInterface, "TimeSyncMethod");
        if (!value.containsValueOfType<std::string>()) {
            wattsuite_logger(2, sourceMain, "%s :bad_variant_access exception (info: %s)", fn,
                             ("TimeSyncMethod holds " + value.peekValueType()).c_str());
            return false;
        }
        const auto method = value.get<std::string>();
        wattsuite_logger(4, sourceMain, "%s, timesyncmethod = %s\n", fn, method.c_str());
        return method.find(".NTP") != std::string::npos;
    } catch (const sdbus::Error& e) {
        logBusError(fn, e);
        return false;
    }
}

int TimeSync::setTimeSyncMethod(bool ntp)
{
    constexpr const char* fn = "setTimeSyncMethod";
    wattsuite_logger(4, sourceMain, "%s \n", fn);
    const std::string method = ntp ? syncMethodNtp : syncMethodManual;
    try {
        setProperty(*conn_, settingsService, syncMethodPath, syncInterface, "TimeSyncMethod",
                    sdbus::Variant(method));
        wattsuite_logger(4, sourceMain, "%s, Setting TimeSyncMethod = %s\n", fn, method.c_str());
    } catch (const sdbus::Error& e) {
        logBusError(fn, e);
    }
    return 0;
}

} // namespace bmc::wattkeeper
