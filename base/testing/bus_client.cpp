/*
 * Talks to the system bus from the calling thread, with no event loop of its own. Handlers
 * registered through watch run as pump and pumpUntil process pending messages, and readSignal
 * unpacks such a message into plain fields. The property, introspection and name queries all go
 * through call, which waits for the reply, while postAndLeave sends from a separate short-lived
 * connection.
 */
#include "testing/bus_client.hpp"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

namespace bmc::testing {

using namespace std::chrono_literals;

// The body is decoded by member name alone, in the order its arguments are sent; a signal with
// another name gets its header fields only. `detail` is the interface name for PropertiesChanged
// and the object path for the other two.
void readSignal(sdbus::Message& m, Signal& s)
{
    s.sender = m.getSender();
    s.path = m.getPath();
    s.interface = m.getInterfaceName();
    s.member = m.getMemberName();
    if (s.member == "PropertiesChanged") {
        std::vector<std::string> invalidated;
        m >> s.detail >> s.changed >> invalidated;
    } else if (s.member == "InterfacesAdded") {
        sdbus::ObjectPath path;
        std::map<std::string, std::map<std::string, sdbus::Variant>> interfaces;
        m >> path >> interfaces;
        s.detail = path;
        // Only the names are kept, added to what `s.interfaces` already holds.
        for (const auto& [name, properties] : interfaces) {
            s.interfaces.push_back(name);
        }
    } else if (s.member == "InterfacesRemoved") {
        sdbus::ObjectPath path;
        m >> path >> s.interfaces;
        s.detail = path;
    }
}

BusConnection::BusConnection() : bus(sdbus::createSystemBusConnection()) {}

void BusConnection::watch(const std::string& rule, std::function<void(sdbus::Message&)> handler)
{
    // Destroying the slot would remove the match, so it is kept with the connection.
    slots_.push_back(bus->addMatch(rule, std::move(handler)));
}

// `done` is tested before the clock, so a condition met during the last pump still counts, and one
// already true needs no pump. The limit can be overrun by one 10 ms wait plus the time handlers
// take.
bool BusConnection::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        pump(10ms);
    }
    return true;
}

void BusConnection::pump(std::chrono::milliseconds wait)
{
    // Messages already queued in the connection do not make the descriptor readable, so they are
    // handled before poll could sleep on them. The second loop takes what arrived meanwhile.
    while (bus->processPendingRequest()) {
    }
    const auto pd = bus->getEventLoopPollData();
    pollfd p{pd.fd, pd.events, 0};
    ::poll(&p, 1, static_cast<int>(wait.count()));
    while (bus->processPendingRequest()) {
    }
}

// An empty `fill` sends no arguments. An error reply is thrown as sdbus::Error, whose name
// errorName can return.
sdbus::MethodReply BusConnection::call(const std::string& service, const std::string& path,
                                       const std::string& interface, const std::string& method,
                                       const std::function<void(sdbus::MethodCall&)>& fill)
{
    auto proxy = sdbus::createProxy(*bus, service, path);
    auto m = proxy->createMethodCall(interface, method);
    if (fill) {
        fill(m);
    }
    return proxy->callMethod(m);
}

sdbus::Variant BusConnection::getVariant(const std::string& service, const std::string& path,
                                         const std::string& interface, const std::string& member)
{
    auto reply = call(service, path, "org.freedesktop.DBus.Properties", "Get",
                      [&](sdbus::MethodCall& m) { m << interface << member; });
    sdbus::Variant value;
    reply >> value;
    return value;
}

std::string BusConnection::introspect(const std::string& service, const std::string& path)
{
    auto reply = call(service, path, "org.freedesktop.DBus.Introspectable", "Introspect");
    std::string xml;
    reply >> xml;
    return xml;
}

bool BusConnection::hasOwner(const std::string& name)
{
    // The bus daemon itself answers, so a name without an owner gives false rather than an error.
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", [&](sdbus::MethodCall& m) { m << name; });
    bool has = false;
    reply >> has;
    return has;
}

int postAndLeave(const std::string& service, const std::string& path, const std::string& interface,
                 const std::string& method, const std::function<void(sdbus::MethodCall&)>& fill,
                 uid_t uid)
{
    return runAs(
        [&] {
            // Created inside the callable, so the connection is opened and closed within runAs.
            BusConnection caller;
            auto proxy = sdbus::createProxy(*caller.bus, service, path);
            auto call = proxy->createMethodCall(interface, method);
            if (fill) {
                fill(call);
            }
            // With no reply expected, callMethod returns without waiting, and the sender can be
            // gone before the service acts.
            call.dontExpectReply();
            proxy->callMethod(call);
            // Leaving flushes what is still queued, then closes.
            return 0;
        },
        uid, uid);
}

// An empty result means `fn` threw nothing; exceptions other than sdbus::Error pass through.
std::string errorName(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const sdbus::Error& e) {
        return e.getName();
    }
    return "";
}

} // namespace bmc::testing
