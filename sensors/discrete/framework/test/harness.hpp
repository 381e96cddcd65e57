#pragma once

// Test support for the discrete sensors: a daemon-side loop on a thread of
// its own, a plain client pumped from the test's thread, a configuration
// manager and object mapper on the private bus, and a daemon process
// started from its built executable.

#include "dbus/connection.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <variant>
#include <vector>

namespace discrete::testing {

using namespace std::chrono_literals;

// An io_context with a system-bus connection, run on a thread of its own.
class Loop
{
public:
    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    void start();
    void stop();
    // run() has returned (`escaped` tells why when it threw).
    bool ended() const { return ended_; }

    // Runs `fn` on the loop's thread and waits for its result; once the
    // loop has ended, on the caller's thread.
    template <typename F>
    auto onLoop(F fn) -> decltype(fn())
    {
        if (ended_) {
            return fn();
        }
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        boost::asio::post(io, [&task] { task(); });
        return result.get();
    }

    boost::asio::io_context io;
    std::shared_ptr<bmc::dbus::Connection> conn;
    // The text of an exception that ended run().
    std::string escaped;

private:
    std::thread thread_;
    std::atomic<bool> ended_{false};
};

struct Signal
{
    std::string sender;
    std::string path;
    std::string member;
    // PropertiesChanged: the interface; InterfacesAdded/Removed: the path.
    std::string detail;
    // Changed properties with their values, or the interfaces added.
    std::map<std::string, sdbus::Variant> changed;
    std::vector<std::string> interfaces;
    // What `onSignal` noted when the signal arrived.
    std::string note;
};

// Another program on the bus: a plain connection read from the test's
// thread.
class Client
{
public:
    Client();

    void watch(const std::string& rule);
    // Processes incoming messages until `done` holds; false on time-out.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);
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

    // Called as each watched signal arrives; its result is kept as the
    // signal's note.
    std::function<std::string(const Signal&)> onSignal;
    std::vector<Signal> seen;
    std::unique_ptr<sdbus::IConnection> bus;

private:
    void record(sdbus::Message& message);
    std::vector<sdbus::Slot> slots_;
};

// The name of the D-Bus error `fn` throws, or "" when it throws none.
std::string errorName(const std::function<void()>& fn);

// A configuration property as the configuration manager publishes it.
using FakeValue = std::variant<uint64_t, int64_t, double, std::string, bool, std::vector<uint64_t>,
                               std::vector<std::string>>;
using FakeProperties = std::map<std::string, FakeValue>;

// The configuration manager (xyz.openbmc_project.EntityManager) and the
// object mapper on the private bus, serving configuration objects.
class FakeConfigManager
{
public:
    FakeConfigManager();
    ~FakeConfigManager();

    // Adds an interface with its properties at `path`; `listed`: the
    // object mapper knows of it.
    void addInterface(const std::string& path, const std::string& interface,
                      const FakeProperties& properties, bool listed = true);
    // PropertiesChanged of `interface` at `path`, with every property.
    void emitChanged(const std::string& path, const std::string& interface);
    // Withdraws every object.
    void clear();

private:
    struct Object;
    void serveMapper();

    Loop loop_;
    std::unique_ptr<sdbus::IObject> mapper_;
    std::map<std::string, std::unique_ptr<Object>> objects_;
};

// A built daemon run as a child process on the private bus, its standard
// error kept in a file.
class DaemonProcess
{
public:
    DaemonProcess(const std::string& executable, const std::map<std::string, std::string>& env);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Ends the daemon with SIGTERM; returns its wait status.
    int stop();
    // Waits for the daemon to end on its own; its exit code, or -1 when it
    // did not exit within `limit`.
    int waitExit(std::chrono::milliseconds limit = 20s);
    std::string output() const;
    // Waits until the daemon's standard error holds `text` `count` times.
    bool waitOutput(const std::string& text, int count = 1,
                    std::chrono::milliseconds limit = 20s) const;

private:
    pid_t pid_ = -1;
    std::string logPath_;
};

// A fresh directory of its own under /tmp, removed with the object.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    void write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;

private:
    std::string path_;
};

// Waits, polling, until `done` holds; false on time-out.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);

} // namespace discrete::testing
