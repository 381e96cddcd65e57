#pragma once

// The outside program of a test: a plain sdbus-c++ connection served from
// the test's own thread, which calls, reads and writes properties and
// records the signals of the match rules it watches.

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <vector>

namespace bmc::testing {

using namespace std::chrono_literals;

// One signal as a watching client saw it.
struct Signal
{
    std::string sender;
    std::string path;
    std::string member;
    // PropertiesChanged: the interface whose properties changed; any other
    // signal: the signal's own interface.
    std::string interface;
    // PropertiesChanged: that interface too; InterfacesAdded/Removed: the
    // object path they are about.
    std::string detail;
    // PropertiesChanged: the changed properties with their values.
    std::map<std::string, sdbus::Variant> changed;
    // InterfacesAdded/Removed: the interfaces.
    std::vector<std::string> interfaces;
    // What the client's onSignal hook noted, and what its onRecord hook
    // read from the message.
    std::string note;
    std::any extra;
};

class BusClient
{
public:
    BusClient();
    virtual ~BusClient() = default;
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    // Records every signal matching `rule` in `seen`.
    void watch(const std::string& rule);

    // Processes incoming messages until `done` holds; false on time-out.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);
    // Processes what has come, then waits at most `wait` for more.
    void pump(std::chrono::milliseconds wait);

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
    // Whether `service` has an owner on the bus.
    bool hasOwner(const std::string& service);

    // Signals seen with `member` (and, when given, changing `property`).
    std::size_t count(const std::string& member, const std::string& property = "") const;

    // Run as each watched signal is recorded: onRecord may read more of the
    // message into the record; onSignal's result is kept as its note.
    std::function<void(sdbus::Message&, Signal&)> onRecord;
    std::function<std::string(const Signal&)> onSignal;

    std::vector<Signal> seen;
    std::unique_ptr<sdbus::IConnection> bus;

private:
    void record(sdbus::Message& message);
    std::vector<sdbus::Slot> slots_;
};

// The name of the D-Bus error `fn` throws, or "" when it throws none.
std::string errorName(const std::function<void()>& fn);

// Waits for `done`, checking every few milliseconds; false when `limit`
// passed first.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);

} // namespace bmc::testing
