/*
 * Drives a threshold daemon from one event loop: a first creation pass is posted, configuration
 * signals restart a settle timer, and its expiry runs a further pass. Lookups are tracked through
 * weak pointers, so teardown can abandon those still running without prolonging finished ones.
 * Teardown drops the matches first, then the lookups, then the shared power tracking, while the
 * connection is still held.
 */
#include "threshold/daemon_frame.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "lineout/lineout.hpp"
#include "threshold/power_state.hpp"

#include <boost/asio/post.hpp>
#include <chrono>

namespace bmc::threshold {

namespace {
constexpr auto settleDelay = std::chrono::seconds(1);
} // namespace

std::string configurationMatchRule(const std::string& interface)
{
    // The first argument of PropertiesChanged is the interface name, and arg0namespace also
    // matches dotted children: a rule for a.b accepts a.b and a.b.Thresholds0, but not a.bc.
    return std::string("type='signal',member='PropertiesChanged',path_namespace='") +
           inventoryNamespace + "',arg0namespace='" + interface + "',sender='" +
           configurationService + "'";
}

SettledMatch::SettledMatch(const std::shared_ptr<dbus::Connection>& conn,
                           const std::vector<std::string>& rules, std::string settledText,
                           std::function<void()> settled)
    : settleTimer_(conn->io()), settledText_(std::move(settledText)), settled_(std::move(settled))
{
    for (const auto& rule : rules) {
        matches_.push_back(std::make_unique<dbus::Match>(
            conn, rule, [this](sdbus::Message& message) { onConfigChanged(message); }));
    }
}

SettledMatch::~SettledMatch()
{
    // The match handlers hold a bare `this`, so they go before the timer they would restart.
    matches_.clear();
    try {
        settleTimer_.cancel();
    } catch (const boost::system::system_error& e) {
        bmc::err() << "Cannot cancel the settle timer: " << e.what() << "\n";
    }
}

void SettledMatch::onConfigChanged(sdbus::Message& message)
{
    if (dbus::isErrorMessage(message)) {
        bmc::err() << "callback method error\n";
        return;
    }
    // Setting the expiry cancels a wait still pending.
    settleTimer_.expires_after(bmc::scaled(settleDelay));
    // A cancelled wait still has its handler called later from the loop, perhaps after this object
    // is gone; the weak pointer makes that call do nothing. It works only if a shared_ptr owns the
    // object, as watchSettled arranges.
    settleTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (auto self = weak.lock()) {
            self->onConfigSettled(ec);
        }
    });
}

void SettledMatch::onConfigSettled(const boost::system::error_code& ec)
{
    // Each restart ends the previous wait with an error. Signals at 0, 0.4 and 0.9 s give two
    // aborted waits and one pass at 1.9 s, before time scaling.
    if (ec) {
        return;
    }
    bmc::out() << settledText_ << std::endl;
    settled_();
}

DaemonFrame::DaemonFrame(boost::asio::io_context& io, std::shared_ptr<dbus::Connection> conn)
    : io_(io), conn_(std::move(conn)), objectServer_(conn_)
{
    objectServer_.addManager("/");
}

DaemonFrame::~DaemonFrame()
{
    // An exception leaving a destructor would terminate the process, so a failure here is only
    // logged.
    try {
        matches_.clear();
        for (auto& weak : lookups_) {
            if (auto lookup = weak.lock()) {
                lookup->abandon();
            }
        }
        lookups_.clear();
        releasePowerMatch();
    } catch (const std::exception& e) {
        bmc::err() << "Error while stopping: " << e.what() << "\n";
    }
}

void DaemonFrame::start(const std::string& name, std::function<void()> pass)
{
    // The posted pass can outlast the frame, for instance when requestName throws and the owner
    // gives up; the expired token then keeps it from running.
    boost::asio::post(io_, [alive = std::weak_ptr<bool>(alive_), pass = std::move(pass)] {
        if (alive.lock()) {
            pass();
        }
    });
    conn_->requestName(name);
}

void DaemonFrame::watchConfiguration(const std::vector<std::string>& interfaces,
                                     std::function<void()> pass)
{
    std::vector<std::string> rules;
    for (const auto& interface : interfaces) {
        rules.push_back(configurationMatchRule(interface));
    }
    watchSettled(rules, "EM timer is called", std::move(pass));
}

void DaemonFrame::watchSettled(const std::vector<std::string>& rules, std::string settledText,
                               std::function<void()> pass)
{
    matches_.push_back(
        std::make_shared<SettledMatch>(conn_, rules, std::move(settledText), std::move(pass)));
}

void DaemonFrame::startLookup(const std::vector<std::string>& interfaces,
                              GetSensorConfiguration::Callback callback)
{
    // Pruning at each start keeps the list from growing with every settled change.
    std::erase_if(lookups_, [](const auto& weak) { return weak.expired(); });
    auto lookup = std::make_shared<GetSensorConfiguration>(conn_, std::move(callback));
    // Only a weak reference is kept: once this function returns, the lookup lives as long as its
    // own pending work holds it.
    lookups_.push_back(lookup);
    lookup->findConfigObjects(interfaces, 0);
}

int runDaemon(const char* program, const DaemonFactory& make)
{
    dbus::DaemonOptions options;
    // Rethrowing recovers the type behind the exception_ptr. `program` is captured as a bare
    // pointer, so its text must outlive the run.
    options.failure = [program](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            bmc::err() << program << ": " << e.what() << "\n";
        } catch (...) {
            bmc::err() << program << ": unknown exception\n";
        }
        return 1;
    };
    return dbus::runDaemon(options, [&make](dbus::DaemonControl& control) {
        // The host power tracking the sensors share ends with the core,
        // while the connection is still there.
        struct Core
        {
            ~Core()
            {
                daemon.reset();
                releasePowerMatch();
            }
            std::shared_ptr<void> daemon;
        };
        // Made before the daemon, so that its destructor releases the power tracking even if
        // `make` throws halfway.
        auto core = std::make_shared<Core>();
        core->daemon = make(control.io(), control.connection());
        return core;
    });
}

} // namespace bmc::threshold
