/*
 * Keeps two process-wide flags, host powered on and POST complete, which sensors consult before
 * they trust a reading. One shared tracker subscribes to the property changes of both state
 * services, then asks each for its current value, and asks again whenever a service gains a new
 * owner. Signals and replies end up in the same two booleans, which the free functions at the end
 * read. setupPowerMatch() has to run before hostPoweredOn(), which throws otherwise. The callbacks
 * hold weak references, so releasing the tracker ends the tracking even with calls or timers
 * outstanding.
 */
#include "threshold/power_state.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "dbus/match.hpp"
#include "dbus/service_follower.hpp"
#include "dbus/variant.hpp"
#include "lineout/lineout.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <sdbus-c++/IProxy.h>
#include <stdexcept>
#include <string>

namespace bmc::threshold {

namespace {

using namespace std::chrono_literals;

// How long a signalled Running state must last before the host counts as powered on; a query reply
// does not wait for it.
constexpr auto hostOnDelay = 10s;
constexpr auto queryRetryDelay = 15s;
// Retries after the first attempt: with 2, a query is sent at most three times, 15 s (scaled)
// after each failure.
constexpr unsigned startupRetries = 2;

bool endsWith(const std::string& text, std::string_view tail)
{
    // The length test comes first because the subtraction is unsigned: for a 3-character text and
    // an 8-character tail, 3 - 8 would wrap to a huge offset and compare() would throw.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isRunning(const std::string& hostState)
{
    // The leading dot makes the match cover a whole last element: "a.Running" is running,
    // "a.NotRunning" is not.
    return endsWith(hostState, ".Running");
}

bool isPostComplete(const std::string& osState)
{
    // Compares the whole string, so every state other than exactly "Inactive" counts as complete.
    return osState != "Inactive";
}

// One of the two watched properties, with its query chain. A query started
// by an owner change supersedes a chain still retrying: older replies and
// timers see a stale generation and do nothing.
struct Watched
{
    const char* service;
    const char* path;
    const char* interface;
    const char* property;
    const char* failureText;
    // Empty until the first failed query; each retry puts a new timer in place of the previous
    // one.
    std::optional<boost::asio::steady_timer> retryTimer;
    sdbus::PendingAsyncCall pending;
    // Raised at every owner change; a reply or timer carrying a lower number belongs to a
    // superseded chain.
    unsigned generation = 0;
};

class PowerTracker : public std::enable_shared_from_this<PowerTracker>
{
public:
    explicit PowerTracker(std::shared_ptr<dbus::Connection> conn)
        : conn_(std::move(conn)), hostOnDelayTimer_(conn_->io())
    {}

    ~PowerTracker()
    {
        // An exception leaving a destructor would end the process, so a failing cancellation is
        // only reported.
        try {
            hostOnDelayTimer_.cancel();
            for (Watched* w : {&host_, &os_}) {
                if (w->retryTimer) {
                    w->retryTimer->cancel();
                }
                if (w->pending.isPending()) {
                    w->pending.cancel();
                }
            }
        } catch (const std::exception& e) {
            bmc::err() << "Error while ending the power tracking: " << e.what() << "\n";
        }
    }

    // Subscribes before it queries, so that a change arriving while the first queries are under
    // way is not missed. It needs weak_from_this(), so the object must already be owned by a
    // shared_ptr and this cannot be done in the constructor.
    void start()
    {
        const std::weak_ptr<PowerTracker> weak = weak_from_this();
        powerMatch_ = std::make_unique<dbus::Match>(conn_, propertiesChangedRule(host_),
                                                    [weak](sdbus::Message& m) {
                                                        if (auto self = weak.lock()) {
                                                            self->onHostStateChanged(m);
                                                        }
                                                    });
        postMatch_ = std::make_unique<dbus::Match>(conn_, propertiesChangedRule(os_),
                                                   [weak](sdbus::Message& m) {
                                                       if (auto self = weak.lock()) {
                                                           self->onOsStateChanged(m);
                                                       }
                                                   });
        hostFollower_ = std::make_unique<dbus::ServiceFollower>(
            conn_, host_.service, [weak](const std::string&) {
                if (auto self = weak.lock()) {
                    self->onNewOwner(self->host_);
                }
            });
        osFollower_ =
            std::make_unique<dbus::ServiceFollower>(conn_, os_.service, [weak](const std::string&) {
                if (auto self = weak.lock()) {
                    self->onNewOwner(self->os_);
                }
            });
        queryHostPowerState(startupRetries);
        queryPostState(startupRetries);
    }

    // Both flags start false, so gated readings stay untrusted until a reply or signal says
    // otherwise.
    bool hostPowerOn = false;
    bool biosPostComplete = false;

private:
    static std::string propertiesChangedRule(const Watched& w)
    {
        // arg0 of PropertiesChanged is the interface whose properties changed, so changes of other
        // interfaces on the same path are filtered out by the bus.
        return std::string("type='signal',interface='org.freedesktop.DBus.Properties',path='") +
               w.path + "',arg0='" + w.interface + "',sender='" + w.service + "'";
    }

    // The property named `w.property` of a PropertiesChanged signal, when it
    // holds a string. A malformed signal is reported and ignored.
    static std::optional<std::string> changedValue(sdbus::Message& m, const Watched& w)
    {
        try {
            std::string interface;
            std::map<std::string, sdbus::Variant> changed;
            m >> interface >> changed;
            return dbus::get<std::string>(changed, w.property);
        } catch (const sdbus::Error& e) {
            bmc::err() << "Unreadable state signal from " << w.service << ": " << e.what() << "\n";
            return std::nullopt;
        }
    }

    void onHostStateChanged(sdbus::Message& m)
    {
        auto state = changedValue(m, host_);
        if (!state) {
            return;
        }
        // Running only starts the delay and leaves hostPowerOn as it is. A second Running signal
        // restarts the wait: with signals at 0 s and 4 s, the flag turns true at 14 s (unscaled).
        if (isRunning(*state)) {
            // expires_after cancels a wait still pending.
            hostOnDelayTimer_.expires_after(bmc::scaled(hostOnDelay));
            hostOnDelayTimer_.async_wait(
                [weak = weak_from_this()](const boost::system::error_code& ec) {
                    if (auto self = weak.lock()) {
                        self->onHostOnDelayExpired(ec);
                    }
                });
        } else {
            // The pending wait has to go as well, or it would expire later and mark a host that is
            // off as powered on.
            hostOnDelayTimer_.cancel();
            hostPowerOn = false;
        }
    }

    void onHostOnDelayExpired(const boost::system::error_code& ec)
    {
        // The wait was cancelled by a later state signal or by the destructor, so it must not
        // touch the flag.
        if (ec == boost::asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            bmc::err() << "Timer error " << ec.message() << "\n";
            return;
        }
        hostPowerOn = true;
    }

    void onOsStateChanged(sdbus::Message& m)
    {
        if (auto state = changedValue(m, os_)) {
            biosPostComplete = isPostComplete(*state);
        }
    }

    // A service that starts (again) is asked at once, so that one that comes
    // up after the start-up retries are spent is still followed.
    void onNewOwner(Watched& w)
    {
        // Raised before the query, which copies the number. A chain of generation 0 waiting for
        // its retry then finds 1 and stops, while the new chain starts with its full number of
        // retries.
        ++w.generation;
        query(w, startupRetries);
    }

    void queryHostPowerState(unsigned retries) { query(host_, retries); }
    void queryPostState(unsigned retries) { query(os_, retries); }

    void query(Watched& w, unsigned retries)
    {
        const unsigned generation = w.generation;
        // Capturing w by reference is sound because it is a member of this tracker, and the
        // callback locks the tracker before it uses w.
        auto done = [weak = weak_from_this(), &w, retries, generation](const sdbus::Error* error,
                                                                       sdbus::MethodReply& reply) {
            if (auto self = weak.lock()) {
                self->onStateReply(w, retries, generation, error, reply);
            }
        };
        try {
            w.pending = conn_->asyncCall(w.service, w.path, "org.freedesktop.DBus.Properties",
                                         "Get", std::move(done), std::chrono::microseconds{0},
                                         std::string(w.interface), std::string(w.property));
        } catch (const sdbus::Error& e) {
            // A call that could not even be sent takes the same retry path as an error reply; the
            // empty reply is not read, because the error pointer is set.
            sdbus::MethodReply none;
            onStateReply(w, retries, generation, &e, none);
        }
    }

    void onStateReply(Watched& w, unsigned retries, unsigned generation, const sdbus::Error* error,
                      sdbus::MethodReply& reply)
    {
        if (generation != w.generation) {
            return;
        }
        // Gathers the failures of both kinds, an error reply and an unreadable value, so that the
        // retry code below serves both.
        std::optional<sdbus::Error> failure;
        if (error != nullptr) {
            failure = *error;
        } else {
            try {
                sdbus::Variant v;
                reply >> v;
                // A value of another type is treated as a failed call and retried.
                if (!v.containsValueOfType<std::string>()) {
                    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                                       "Invalid argument");
                }
                const auto state = v.get<std::string>();
                // The address tells which property was asked for. A host found running here counts
                // as on at once, without the delay a signal goes through.
                if (&w == &host_) {
                    hostPowerOn = isRunning(state);
                } else {
                    biosPostComplete = isPostComplete(state);
                }
                return;
            } catch (const sdbus::Error& e) {
                failure = e;
            }
        }
        // Earlier failures are silent; only the last is reported. The flag keeps its previous
        // value, and a later signal or owner change can still update it.
        if (retries == 0) {
            bmc::err() << w.failureText << failure->getMessage() << "\n";
            return;
        }
        w.retryTimer.emplace(conn_->io());
        w.retryTimer->expires_after(bmc::scaled(queryRetryDelay));
        // The error code can be ignored: a wait cancelled by the destructor finds no tracker, and
        // one cancelled by a newer chain finds another generation.
        w.retryTimer->async_wait(
            [weak = weak_from_this(), &w, retries, generation](const boost::system::error_code&) {
                auto self = weak.lock();
                if (!self || generation != w.generation) {
                    return;
                }
                // Cannot wrap below zero, since a count of 0 has already returned above.
                self->query(w, retries - 1);
            });
    }

    std::shared_ptr<dbus::Connection> conn_;
    boost::asio::steady_timer hostOnDelayTimer_;
    Watched host_{hostStateService,
                  hostStatePath,
                  hostStateInterface,
                  "CurrentHostState",
                  "error getting power status ",
                  {},
                  {},
                  0};
    Watched os_{osStateService,
                osStatePath,
                osStateInterface,
                "OperatingSystemState",
                "error getting post status ",
                {},
                {},
                0};
    std::unique_ptr<dbus::Match> powerMatch_;
    std::unique_ptr<dbus::Match> postMatch_;
    std::unique_ptr<dbus::ServiceFollower> hostFollower_;
    std::unique_ptr<dbus::ServiceFollower> osFollower_;
};

// The single owner of the tracker for the whole process; null before setup and after release.
std::shared_ptr<PowerTracker>& tracker()
{
    static std::shared_ptr<PowerTracker> instance;
    return instance;
}

} // namespace

void setupPowerMatch(const std::shared_ptr<dbus::Connection>& conn)
{
    // Every gated sensor calls this during its own setup; the calls after the first do nothing,
    // and their connection is not used.
    if (tracker()) {
        return;
    }
    auto t = std::make_shared<PowerTracker>(conn);
    tracker() = t;
    t->start();
}

bool hostPoweredOn()
{
    // Throws rather than answering false, so a forgotten setup is not mistaken for a host that is
    // off.
    if (!tracker()) {
        throw std::runtime_error("Power Match Not Created");
    }
    return tracker()->hostPowerOn;
}

bool biosPostComplete()
{
    // Unlike hostPoweredOn(), answers false without a tracker; a caller that must tell the two
    // cases apart asks postMatchCreated() first.
    return tracker() && tracker()->biosPostComplete;
}

bool postMatchCreated()
{
    return static_cast<bool>(tracker());
}

void releasePowerMatch()
{
    // Afterwards hostPoweredOn() throws again, and a new setupPowerMatch() starts a fresh tracker
    // with both flags false.
    tracker().reset();
}

} // namespace bmc::threshold
