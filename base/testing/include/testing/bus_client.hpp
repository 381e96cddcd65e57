#pragma once

// Another program on the bus, as a test plays it: a plain sdbus-c++
// connection served from the test's own thread. It calls methods, reads
// and writes properties, and records the signals of the match rules it
// watches.

#include "testing/private_bus.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace bmc::testing {

// One signal as a client recorded it.
struct Signal
{
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    // PropertiesChanged: the interface whose properties changed;
    // InterfacesAdded and InterfacesRemoved: the object's path.
    std::string detail;
    // PropertiesChanged: the changed properties with their values.
    std::map<std::string, sdbus::Variant> changed;
    // InterfacesAdded and InterfacesRemoved: the interfaces' names.
    std::vector<std::string> interfaces;
    // What the client's onSignal hook noted when the signal arrived.
    std::string note;
};

// Fills `signal` from `message`: the header, and the arguments of
// PropertiesChanged, InterfacesAdded and InterfacesRemoved. The arguments
// of any other member are left unread.
void readSignal(sdbus::Message& message, Signal& signal);

// The connection of a client and what it asks of the bus.
class BusConnection
{
public:
    BusConnection();

    // Hands every message that matches `rule` to `handler`, as long as the
    // connection lives.
    void watch(const std::string& rule, std::function<void(sdbus::Message&)> handler);

    // Processes incoming messages until `done` holds; false when it did not
    // within `limit`, a generous one by default.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Processes what has arrived, then what arrives within `wait`.
    void pump(std::chrono::milliseconds wait);

    // Calls `method`, its arguments written by `fill`; throws sdbus::Error
    // when the call fails.
    sdbus::MethodReply call(const std::string& service, const std::string& path,
                            const std::string& interface, const std::string& method,
                            const std::function<void(sdbus::MethodCall&)>& fill = {});

    sdbus::Variant getVariant(const std::string& service, const std::string& path,
                              const std::string& interface, const std::string& member);
    template <typename T>
    T get(const std::string& service, const std::string& path, const std::string& interface,
          const std::string& member)
    {
        return getVariant(service, path, interface, member).get<T>();
    }
    template <typename T>
    void set(const std::string& service, const std::string& path, const std::string& interface,
             const std::string& member, const T& value)
    {
        call(service, path, "org.freedesktop.DBus.Properties", "Set",
             [&](sdbus::MethodCall& m) { m << interface << member << sdbus::Variant(value); });
    }

    std::string introspect(const std::string& service, const std::string& path);
    // Whether `name` has an owner on the bus.
    bool hasOwner(const std::string& name);

    std::unique_ptr<sdbus::IConnection> bus;

private:
    std::vector<sdbus::Slot> slots_;
};

// A client that records the signals it watches as `Record`s: Signal, or a
// type made from it that holds more of a message, filled by onSignal.
template <typename Record = Signal>
class BasicBusClient : public BusConnection
{
public:
    using BusConnection::watch;

    // Records every signal that matches `rule` in `seen`.
    void watch(const std::string& rule)
    {
        watch(rule, [this](sdbus::Message& m) { record(m); });
    }

    // How many signals of `member` were recorded; with `property`, only
    // those that changed it.
    std::size_t count(const std::string& member, const std::string& property = "") const
    {
        std::size_t n = 0;
        for (const auto& s : seen) {
            if (s.member == member && (property.empty() || s.changed.count(property) != 0)) {
                ++n;
            }
        }
        return n;
    }

    // Called as each watched signal arrives, with the record filled so far:
    // it may read the rest of the message or note what holds at that time.
    std::function<void(sdbus::Message&, Record&)> onSignal;
    std::vector<Record> seen;

private:
    void record(sdbus::Message& m)
    {
        Record r;
        readSignal(m, r);
        if (onSignal) {
            onSignal(m, r);
        }
        seen.push_back(std::move(r));
    }
};

// The client most tests want: it records Signals.
class BusClient : public BasicBusClient<>
{};

// Sends one method call that asks for no reply, from a process of its own
// running as `uid` (its gid the same number), which leaves the bus at once:
// a fire-and-forget caller that is gone before it is served. Returns once
// that process has ended: 0 when the call went out.
int postAndLeave(const std::string& service, const std::string& path, const std::string& interface,
                 const std::string& method,
                 const std::function<void(sdbus::MethodCall&)>& fill = {}, uid_t uid = 0);

// The name of the D-Bus error `fn` throws, or "" when it throws none.
std::string errorName(const std::function<void()>& fn);

// Runs `body` as nobody with a `Client` of its own: 0 when it succeeded,
// 13 when it was denied access, 1 when it failed with another D-Bus error.
template <typename Client = BusClient>
int asNobody(const std::type_identity_t<std::function<void(Client&)>>& body)
{
    return runAs([&] {
        Client c;
        try {
            body(c);
        } catch (const sdbus::Error& e) {
            return e.getName() == "org.freedesktop.DBus.Error.AccessDenied" ? 13 : 1;
        }
        return 0;
    });
}

} // namespace bmc::testing
