#include "testing/bus_client.hpp"

#include <poll.h>
#include <thread>

namespace bmc::testing {

BusClient::BusClient() : bus(sdbus::createSystemBusConnection()) {}

void BusClient::watch(const std::string& rule)
{
    slots_.push_back(bus->addMatch(rule, [this](sdbus::Message& m) { record(m); }));
}

bool BusClient::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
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

void BusClient::pump(std::chrono::milliseconds wait)
{
    while (bus->processPendingRequest()) {
    }
    const auto pd = bus->getEventLoopPollData();
    pollfd p{pd.fd, pd.events, 0};
    ::poll(&p, 1, static_cast<int>(wait.count()));
    while (bus->processPendingRequest()) {
    }
}

sdbus::MethodReply BusClient::call(const std::string& service, const std::string& path,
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

sdbus::Variant BusClient::getVariant(const std::string& service, const std::string& path,
                                     const std::string& interface, const std::string& member)
{
    auto r = call(service, path, "org.freedesktop.DBus.Properties", "Get",
                  [&](sdbus::MethodCall& m) { m << interface << member; });
    sdbus::Variant v;
    r >> v;
    return v;
}

std::string BusClient::introspect(const std::string& service, const std::string& path)
{
    auto r = call(service, path, "org.freedesktop.DBus.Introspectable", "Introspect");
    std::string xml;
    r >> xml;
    return xml;
}

bool BusClient::hasOwner(const std::string& service)
{
    auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameHasOwner", [&](sdbus::MethodCall& m) { m << service; });
    bool has = false;
    r >> has;
    return has;
}

std::size_t BusClient::count(const std::string& member, const std::string& property) const
{
    std::size_t n = 0;
    for (const auto& s : seen) {
        if (s.member == member && (property.empty() || s.changed.count(property) != 0)) {
            ++n;
        }
    }
    return n;
}

void BusClient::record(sdbus::Message& m)
{
    Signal s;
    s.sender = m.getSender();
    s.path = m.getPath();
    s.member = m.getMemberName();
    s.interface = m.getInterfaceName();
    if (s.member == "PropertiesChanged") {
        std::vector<std::string> invalidated;
        m >> s.detail >> s.changed >> invalidated;
        s.interface = s.detail;
    } else if (s.member == "InterfacesAdded") {
        sdbus::ObjectPath p;
        std::map<std::string, std::map<std::string, sdbus::Variant>> ifaces;
        m >> p >> ifaces;
        s.detail = p;
        for (auto& [name, props] : ifaces) {
            s.interfaces.push_back(name);
        }
    } else if (s.member == "InterfacesRemoved") {
        sdbus::ObjectPath p;
        m >> p >> s.interfaces;
        s.detail = p;
    }
    if (onRecord) {
        onRecord(m, s);
    }
    if (onSignal) {
        s.note = onSignal(s);
    }
    seen.push_back(std::move(s));
}

std::string errorName(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const sdbus::Error& e) {
        return e.getName();
    }
    return "";
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace bmc::testing
