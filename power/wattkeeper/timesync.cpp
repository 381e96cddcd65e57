/*
 * Runs the clock change as one repeatable step over D-Bus. onBmcTimeTimer first mends a method
 * left over from an earlier run, then passes the node manager's time to setBMCTime; a false from
 * either arms a timer that repeats the whole step. setBMCTime puts its clock write between two
 * method writes, covered by the marker file if the process dies and by HeldStopSignals if it is
 * told to stop. The marker must therefore be written before the method leaves NTP and removed only
 * after NTP is written back.
 */
#include "timesync.hpp"

#include "atomicfile/atomicfile.hpp"
#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "mgmtengine.h"
#include "powerpelma.h"
#include "startup.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sdbus-c++/Error.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace bmc::wattkeeper {

namespace {

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// Returns the variant unchecked: callers test the held type before they take the value, and catch
// the sdbus::Error that a failed call throws.
sdbus::Variant getProperty(dbus::Connection& conn, const char* service, const char* path,
                           const char* interface, const char* name)
{
    auto reply = conn.call(service, path, propertiesInterface, "Get", std::string(interface),
                           std::string(name));
    sdbus::Variant value;
    reply >> value;
    return value;
}

// Properties.Set takes the new value as a variant, so callers wrap it with its exact type, such as
// uint64_t for Elapsed. Errors are thrown to the caller.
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

// The signals that stop the daemon, held back while the method is manual.
constexpr std::array<int, 3> stopSignals{SIGTERM, SIGINT, SIGHUP};

// Zero means no signal so far. volatile sig_atomic_t is the type a signal handler may write and
// the interrupted code may read.
volatile std::sig_atomic_t caughtSignal = 0;
// The pipe end that the handler writes to, or -1 when there is none. The assertion below matters
// because a handler may use only lock-free atomics; one with a lock could deadlock against the
// thread it interrupted.
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void holdStopSignal(int signal)
{
    // write() can change errno, and the interrupted code may be about to read its own value, so it
    // is put back at the end.
    const int saved = errno;
    // The first signal wins: SIGTERM followed by SIGINT is raised again as SIGTERM.
    if (caughtSignal == 0) {
        caughtSignal = signal;
    }
    const int fd = wakeFd.load();
    if (fd >= 0) {
        const char byte = 1;
        // The pipe is non-blocking, so a full one makes this fail instead of hanging the handler.
        // The result can be ignored, as one unread byte is enough to end poll.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// For its lifetime a stop signal, on whichever thread of the process it
// lands, is only noted (and ends pause()); at its end the first one noted
// is raised again with the dispositions restored, and ends the process as
// it would have.
class HeldStopSignals
{
public:
    // The note is cleared and the pipe published before the handlers go in, so a signal that
    // arrives right after sigaction is kept and can already wake pause().
    HeldStopSignals()
    {
        caughtSignal = 0;
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) < 0) {
            pipe_[0] = pipe_[1] = -1;
        }
        wakeFd.store(pipe_[1]);
        struct sigaction held
        {};
        held.sa_handler = holdStopSignal;
        sigemptyset(&held.sa_mask);
        // Interrupted calls that can be restarted go on instead of failing with EINTR. poll is
        // never restarted, which is what lets pause() work even without the pipe.
        held.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < stopSignals.size(); ++i) {
            ::sigaction(stopSignals[i], &held, &old_[i]);
        }
    }
    // Order matters: the old dispositions return first, then the descriptor is withdrawn, then the
    // pipe is closed, so that the handler is not left with a closed or reused number. Raising
    // comes last, when the signal meets its former disposition.
    ~HeldStopSignals()
    {
        for (std::size_t i = 0; i < stopSignals.size(); ++i) {
            ::sigaction(stopSignals[i], &old_[i], nullptr);
        }
        wakeFd.store(-1);
        for (int fd : pipe_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (const int signal = caughtSignal; signal != 0) {
            caughtSignal = 0;
            ::raise(signal);
        }
    }
    HeldStopSignals(const HeldStopSignals&) = delete;
    HeldStopSignals& operator=(const HeldStopSignals&) = delete;

    // Sleeps for `d`; false when a stop signal came first.
    bool pause(std::chrono::nanoseconds d)
    {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + d;
        while (caughtSignal == 0) {
            // Rounded up: 0.3 ms left becomes 1 ms, where rounding down would give 0 and end the
            // pause early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) {
                return true;
            }
            pollfd wake{pipe_[0], POLLIN, 0};
            // Capped at a minute so that the value fits poll's int; a longer pause goes round the
            // loop again.
            const int timeout = static_cast<int>(std::min<int64_t>(left.count(), 60000));
            // Without the pipe the signal still interrupts poll.
            ::poll(pipe_[0] >= 0 ? &wake : nullptr, pipe_[0] >= 0 ? 1 : 0, timeout);
        }
        return false;
    }

private:
    int pipe_[2] = {-1, -1};
    std::array<struct sigaction, stopSignals.size()> old_{};
};

// Only the presence of the file counts, its text is not read. Any lstat failure is taken as no
// marker.
bool markerPresent()
{
    struct stat st
    {};
    return ::lstat(bmc::rooted(switchedMarker).c_str(), &st) == 0;
}

// A failure to write the marker is logged and the switch goes ahead; only the protection against a
// run that dies midway is lost.
void keepSwitch()
{
    static constexpr std::string_view text =
        "xyz.openbmc_project.Time.Synchronization.Method.NTP\n";
    const int rc = bmc::atomicfile::replace(
        bmc::rooted(switchedMarker),
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
    if (rc < 0) {
        wattsuite_logger(2, sourceMain,
                         "%s, %s cannot be written (%s): a run that ends before the method is "
                         "back leaves it at Manual\n",
                         "setBMCTime", switchedMarker, std::strerror(-rc));
    }
}

void dropSwitch()
{
    // A marker that is already gone is no error, as keepSwitch may have failed to write it.
    if (::unlink(bmc::rooted(switchedMarker).c_str()) < 0 && errno != ENOENT) {
        wattsuite_logger(2, sourceMain, "%s, %s cannot be removed: %s\n", "setTimeSyncMethod",
                         switchedMarker, std::strerror(errno));
    }
}

} // namespace

// The 0 for no node manager needs no special case later: against a running clock it gives a
// negative lead, which setBMCTime treats as nothing to do.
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

// The constructor is private, which rules out make_shared. The object must be owned by a
// shared_ptr, or weak_from_this in onBmcTimeTimer would yield nothing and the retries would stop.
std::shared_ptr<TimeSync> TimeSync::create(std::shared_ptr<dbus::Connection> conn)
{
    return std::shared_ptr<TimeSync>(new TimeSync(std::move(conn)));
}

TimeSync::TimeSync(std::shared_ptr<dbus::Connection> conn)
    : conn_(std::move(conn)), timer_(conn_->io())
{}

void TimeSync::onBmcTimeTimer()
{
    // While the restore fails, && keeps the node manager from being asked and the clock from being
    // touched.
    if (restoreSwitchedMethod() && setBMCTime(getNMEpochTime())) {
        wattsuite_logger(5, sourceMain, "%s, setting BMC time done \n", "operator()");
        return;
    }
    ++retries_;
    timer_.expires_after(bmc::scaled(std::chrono::seconds(1)));
    // The handler holds a weak reference, so a pending retry does not keep the object alive. There
    // is no limit on the number of retries.
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self) {
            return; // cancelled, or the daemon is going away
        }
        self->onBmcTimeTimer();
    });
    wattsuite_logger(5, sourceMain, "%s, setting BMC time triggered \n", "operator()");
}

bool TimeSync::restoreSwitchedMethod()
{
    if (!markerPresent()) {
        return true;
    }
    wattsuite_logger(2, sourceMain,
                     "%s, an earlier run left TimeSyncMethod switched to Manual: setting NTP\n",
                     "restoreSwitchedMethod");
    // On failure the marker stays, so the next step finds it and tries again.
    if (!writeSyncMethod(true)) {
        return false;
    }
    dropSwitch();
    return true;
}

// If NTP cannot be written the marker is kept, which leaves the mending to a later
// restoreSwitchedMethod.
void TimeSync::switchBack()
{
    if (writeSyncMethod(true)) {
        dropSwitch();
    }
}

bool TimeSync::setBMCTime(uint32_t t1)
{
    constexpr const char* fn = "setBMCTime";
    wattsuite_logger(4, sourceMain, "%s, value = %lu\n", fn, static_cast<unsigned long>(t1));
    // Read once, up front, and used for both the switch and the way back. An unreadable method
    // counts as not NTP, and then the clock is set with no switch.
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
    // Signed on purpose: with t1 = 0 and t2 = 1780000000 the lead is -1780000000, where an
    // unsigned difference would wrap to a huge lead and set the clock.
    const int64_t lead = static_cast<int64_t>(t1) - static_cast<int64_t>(t2);
    if (lead <= nodeManagerLead) {
        return true; // behind, level, or less than 100 days ahead
    }

    wattsuite_logger(2, sourceMain, "%s : NTP time is not in sync NM time t1 = %lu, t2 = %lu ", fn,
                     static_cast<unsigned long>(t1), static_cast<unsigned long>(t2));
    // From here until the method is back a stop signal waits for it.
    std::optional<HeldStopSignals> held;
    if (ntp) {
        held.emplace();
        // Marker first: a run that dies between the two lines leaves a marker with the method
        // still at NTP, and mending that is harmless. The other way round, manual could remain
        // with nothing to show for it.
        keepSwitch();
        setTimeSyncMethod(false);
        if (!held->pause(bmc::scaled(std::chrono::seconds(2)))) {
            wattsuite_logger(2, sourceMain,
                             "%s : stopped while TimeSyncMethod is Manual: the clock is left, "
                             "NTP set back",
                             fn);
            switchBack();
            return false; // ends the process with the signal
        }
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
        // No early return here: the method has to go back to NTP whether or not the clock was
        // written.
        done = false;
    }
    if (ntp) {
        switchBack();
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
        // Matches the last part of the enumeration name: "...Method.NTP" contains it,
        // "...Method.Manual" does not.
        return method.find(".NTP") != std::string::npos;
    } catch (const sdbus::Error& e) {
        logBusError(fn, e);
        return false;
    }
}

int TimeSync::setTimeSyncMethod(bool ntp)
{
    writeSyncMethod(ntp);
    return 0;
}

// Catches the bus error itself and reports it as false, so switchBack and restoreSwitchedMethod
// can tie the marker's removal to the result. setTimeSyncMethod drops that result.
bool TimeSync::writeSyncMethod(bool ntp)
{
    constexpr const char* fn = "setTimeSyncMethod";
    wattsuite_logger(4, sourceMain, "%s \n", fn);
    const std::string method = ntp ? syncMethodNtp : syncMethodManual;
    try {
        setProperty(*conn_, settingsService, syncMethodPath, syncInterface, "TimeSyncMethod",
                    sdbus::Variant(method));
        wattsuite_logger(4, sourceMain, "%s, Setting TimeSyncMethod = %s\n", fn, method.c_str());
        return true;
    } catch (const sdbus::Error& e) {
        logBusError(fn, e);
        return false;
    }
}

} // namespace bmc::wattkeeper
