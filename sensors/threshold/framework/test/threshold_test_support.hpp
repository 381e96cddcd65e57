#pragma once

// Support for the threshold framework's tests: the platform services a
// threshold daemon talks to (the configuration manager, the object mapper,
// host and operating-system state, the DIMM presence service) as small
// fakes on the private bus, each on a loop thread of its own, the daemon
// side of a sensor test, and a bus client that also keeps the arguments of
// ThresholdAsserted.

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "testing/bus_client.hpp"
#include "testing/capture.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"
#include "threshold/config_value.hpp"
#include "threshold/power_state.hpp"
#include "threshold/sensor.hpp"
#include "threshold/sensor_config.hpp"
#include "threshold/thresholds.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <variant>
#include <vector>

namespace bmc::threshold::testing {

using namespace std::chrono_literals;

using bmc::testing::errorName;
using bmc::testing::LoopThread;
using bmc::testing::waitFor;

using bmc::testing::CapturedOutput;

// Sets an environment variable for the life of the object.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied before setenv, which may change or replace the storage getenv
        // points into.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // A variable that was not set before is removed again, since an empty value would not be
        // the same as none.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, at the end of its own life.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Kept as a pointer, not copied, so the caller's string must outlive the object; a literal
    // does.
    const char* name_;
    std::optional<std::string> old_;
};

// A connection of a fake service on a loop of its own, owning `names`.
class FakeBus
{
public:
    // Leaves the loop stopped, so the owner can still add handlers and interfaces from its own
    // thread; start() is the owner's last step of construction.
    explicit FakeBus(const std::vector<std::string>& names)
    {
        conn = dbus::Connection::system(loop.io);
        for (const auto& n : names) {
            conn->requestName(n);
        }
        server = std::make_unique<dbus::ObjectServer>(conn);
        server->addManager("/");
    }
    ~FakeBus()
    {
        // The loop thread must be gone before the interfaces are dropped here, or it could still
        // be dispatching a call to one of them.
        loop.stop();
        interfaces.clear();
    }
    FakeBus(const FakeBus&) = delete;
    FakeBus& operator=(const FakeBus&) = delete;

    void start() { loop.start(); }

    // Declared first and so destroyed last: the connection is made on loop.io, and the server and
    // interfaces hang on the connection.
    LoopThread loop;
    std::shared_ptr<dbus::Connection> conn;
    std::unique_ptr<dbus::ObjectServer> server;
    // Keeps interfaces alive whose maker has no member for them, as FakeObjectMapper does with its
    // only one.
    std::vector<std::shared_ptr<dbus::Interface>> interfaces;
};

// A property of a type outside ConfigValue.
struct FakeObjectPath
{
    // A type of its own, so that the variant can tell a path from a plain string; appendVariant
    // sends it with signature "o" instead of "s".
    std::string path;
};
using FakeValue = std::variant<ConfigValue, FakeObjectPath>;
using FakeInterfaces = std::map<std::string, std::map<std::string, FakeValue>>;

// One Set that was accepted. The value is a double because set() turns down every other type.
struct RecordedSet
{
    std::string path;
    std::string interface;
    std::string property;
    double value;
};

// The configuration manager: objects with interfaces of typed properties,
// served through org.freedesktop.DBus.Properties by hand so that the test
// can count and fail calls and see every Set.
class FakeEntityManager
{
public:
    // The fallback on "/" receives calls for all object paths, so objects can come and go in the
    // map without being registered on the bus. It is added before the loop starts because an
    // sd-bus connection must not be used by two threads at once.
    FakeEntityManager() : bus_({configurationService})
    {
        sd_bus_add_fallback(bus_.conn->sdBus(), &slot_, "/", &FakeEntityManager::handle, this);
        bus_.start();
    }
    // The slot is released only after the loop has stopped, for the same reason of threads. The
    // explicit stop is also needed because the mutex and maps are declared after bus_ and would
    // otherwise be destroyed while handle() could still run.
    ~FakeEntityManager()
    {
        bus_.loop.stop();
        sd_bus_slot_unref(slot_);
    }
    FakeEntityManager(const FakeEntityManager&) = delete;
    FakeEntityManager& operator=(const FakeEntityManager&) = delete;

    // Replaces the whole object if the path is already there; interfaces missing from the new map
    // are gone. No signal is sent, so a test that wants the change noticed calls emitChanged as
    // well.
    void addObject(const std::string& path, FakeInterfaces interfaces)
    {
        std::lock_guard lock(mutex_);
        objects_[path] = std::move(interfaces);
    }
    void removeObject(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        objects_.erase(path);
    }
    // The next `count` GetAll calls of this interface fail.
    void failGetAll(const std::string& path, const std::string& interface, int count)
    {
        // The count replaces what was left of an earlier one, so 0 ends the failures at once.
        std::lock_guard lock(mutex_);
        failures_[{path, interface}] = count;
    }
    // Counts calls that were answered with an error too, since getAll counts before it checks
    // anything. A pair never asked for gives 0.
    int getAllCalls(const std::string& path, const std::string& interface)
    {
        std::lock_guard lock(mutex_);
        return getAllCalls_[{path, interface}];
    }
    // Returns a copy, so the caller can walk it while the loop thread records further sets.
    std::vector<RecordedSet> sets()
    {
        std::lock_guard lock(mutex_);
        return sets_;
    }
    std::optional<FakeValue> property(const std::string& path, const std::string& interface,
                                      const std::string& name)
    {
        std::lock_guard lock(mutex_);
        auto o = objects_.find(path);
        // Each level is checked before operator[] is used, because operator[] would add an empty
        // entry that later GetAll replies would then show.
        if (o == objects_.end() || !o->second.count(interface) ||
            !o->second[interface].count(name)) {
            return std::nullopt;
        }
        return o->second[interface][name];
    }
    FakeInterfaces object(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        return objects_[path];
    }
    std::vector<std::string> paths()
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [p, i] : objects_) {
            out.push_back(p);
        }
        return out;
    }

    // A PropertiesChanged signal of `interface` on `path`, as the
    // configuration manager sends one when a configuration changes.
    void emitChanged(const std::string& path, const std::string& interface)
    {
        // The signal names the interface but carries no changed or invalidated properties, so a
        // receiver has to read the values again with GetAll. It is sent on the loop because the
        // loop thread owns the connection; the captures by reference hold because onLoop comes
        // back only with the result.
        bus_.loop.onLoop([&] {
            bus_.conn->emitSignal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  interface, std::map<std::string, sdbus::Variant>{},
                                  std::vector<std::string>{});
            return 0;
        });
    }

    FakeBus& bus() { return bus_; }

private:
    // Appends one D-Bus variant whose signature follows the C++ type held, so a reader gets the
    // integer width the test chose: int64_t{5} goes out as "x", uint8_t{90} as "y".
    static void appendVariant(sd_bus_message* m, const FakeValue& value)
    {
        if (const auto* p = std::get_if<FakeObjectPath>(&value)) {
            sd_bus_message_append(m, "v", "o", p->path.c_str());
            return;
        }
        std::visit(
            [m](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    // A container inside a variant has to be opened by hand: first the variant
                    // with its full signature "as", then the array with its element type. They are
                    // closed in reverse order.
                    sd_bus_message_open_container(m, 'v', "as");
                    sd_bus_message_open_container(m, 'a', "s");
                    for (const auto& s : v) {
                        sd_bus_message_append_basic(m, 's', s.c_str());
                    }
                    sd_bus_message_close_container(m);
                    sd_bus_message_close_container(m);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    sd_bus_message_append(m, "v", "s", v.c_str());
                } else if constexpr (std::is_same_v<T, bool>) {
                    // sd-bus takes a boolean as an int. The generic branch below passes an
                    // address, through which sd-bus would read a whole int from a one-byte bool.
                    sd_bus_message_append(m, "v", "b", static_cast<int>(v));
                } else {
                    // The last code, 'y', takes whatever type is left, which has to be a single
                    // byte. A type newly added to ConfigValue needs a line of its own here, or it
                    // would be sent as a byte.
                    constexpr char code = std::is_same_v<T, int64_t>    ? 'x'
                                          : std::is_same_v<T, uint64_t> ? 't'
                                          : std::is_same_v<T, double>   ? 'd'
                                          : std::is_same_v<T, int32_t>  ? 'i'
                                          : std::is_same_v<T, uint32_t> ? 'u'
                                          : std::is_same_v<T, int16_t>  ? 'n'
                                          : std::is_same_v<T, uint16_t> ? 'q'
                                                                        : 'y';
                    const char sig[2] = {code, '\0'};
                    sd_bus_message_open_container(m, 'v', sig);
                    // sd-bus reads as many bytes from the address as the code implies, so the code
                    // and the type of v must agree in width.
                    sd_bus_message_append_basic(m, code, &v);
                    sd_bus_message_close_container(m);
                }
            },
            std::get<ConfigValue>(value));
    }

    // Returning 0 tells sd-bus that the message was not handled, and it goes on to its other
    // handlers and finally its own error reply. Get goes that way: only GetAll and Set are served
    // here.
    static int handle(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<FakeEntityManager*>(userdata);
        if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "GetAll") > 0) {
            return self->getAll(m);
        }
        if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Set") > 0) {
            return self->set(m);
        }
        return 0;
    }

    int getAll(sd_bus_message* m)
    {
        const std::string path = sd_bus_message_get_path(m);
        const char* iface = nullptr;
        if (sd_bus_message_read(m, "s", &iface) < 0) {
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
        }
        // A unique_lock, so that it can be released before the reply is sent.
        std::unique_lock lock(mutex_);
        ++getAllCalls_[{path, iface}];
        // With a count of 2 the first two calls fail and take it to 1 and then 0, and the third is
        // answered. The check comes before the lookup, so even an object that does not exist gives
        // the injected error first.
        if (auto f = failures_.find({path, iface}); f != failures_.end() && f->second > 0) {
            --f->second;
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "injected failure");
        }
        // A missing object and a missing interface give different error names, so the caller can
        // tell them apart.
        auto o = objects_.find(path);
        if (o == objects_.end()) {
            return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownObject",
                                              "no object %s", path.c_str());
        }
        auto i = o->second.find(iface);
        if (i == o->second.end()) {
            return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownInterface",
                                              "no interface %s", iface);
        }
        sd_bus_message* reply = nullptr;
        sd_bus_message_new_method_return(m, &reply);
        // The reply is a{sv}: an array of dictionary entries, each a property name and a variant.
        // Every entry is closed before the next is opened. An interface without properties gives
        // an empty array, not an error.
        sd_bus_message_open_container(reply, 'a', "{sv}");
        for (const auto& [key, value] : i->second) {
            sd_bus_message_open_container(reply, 'e', "sv");
            sd_bus_message_append_basic(reply, 's', key.c_str());
            appendVariant(reply, value);
            sd_bus_message_close_container(reply);
        }
        sd_bus_message_close_container(reply);
        // The message holds its own copies of the strings and values by now, so the maps are no
        // longer needed.
        lock.unlock();
        // With a null bus, sd-bus sends on the connection the message belongs to. The reference
        // from new_method_return is still ours and is dropped afterwards; the 1 marks the call as
        // handled.
        const int r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r < 0 ? r : 1;
    }

    int set(sd_bus_message* m)
    {
        const std::string path = sd_bus_message_get_path(m);
        const char* iface = nullptr;
        const char* name = nullptr;
        double value = 0;
        // The second read accepts only a variant that holds a double. An int64 5 therefore gets
        // InvalidArgs, and neither the object nor sets_ changes.
        if (sd_bus_message_read(m, "ss", &iface, &name) < 0 ||
            sd_bus_message_read(m, "v", "d", &value) < 0) {
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "expected a double");
        }
        {
            std::lock_guard lock(mutex_);
            auto o = objects_.find(path);
            if (o == objects_.end() || !o->second.count(iface)) {
                return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownInterface",
                                                  "no interface %s", iface);
            }
            // Only the object and interface must exist: a new property name is added, and a
            // property of another type becomes a double. Later GetAll calls and property() see the
            // new value.
            o->second[iface][name] = ConfigValue{value};
            // Recorded only after the object has taken the value, in order of arrival, so a test
            // that sees the entry here can rely on the object too.
            sets_.push_back({path, iface, name, value});
        }
        return sd_bus_reply_method_return(m, "");
    }

    FakeBus bus_;
    sd_bus_slot* slot_ = nullptr;
    std::mutex mutex_;
    // Object path to interface name to property name to value.
    std::map<std::string, FakeInterfaces> objects_;
    // Failures still to be injected, by path and interface; an entry that has run down stays at 0.
    std::map<std::pair<std::string, std::string>, int> failures_;
    std::map<std::pair<std::string, std::string>, int> getAllCalls_;
    std::vector<RecordedSet> sets_;
};

// A service that owns `name` and answers every method call with an error,
// counting the calls by member.
class FailingService
{
public:
    // Nothing is registered but the fallback, so no call finds a real method behind it.
    explicit FailingService(const std::string& name) : bus_({name})
    {
        sd_bus_add_fallback(bus_.conn->sdBus(), &slot_, "/", &FailingService::handle, this);
        bus_.start();
    }
    ~FailingService()
    {
        bus_.loop.stop();
        sd_bus_slot_unref(slot_);
    }
    FailingService(const FailingService&) = delete;
    FailingService& operator=(const FailingService&) = delete;

    // A member never called gives 0. Calls of the same member on different paths or interfaces are
    // added together.
    int calls(const std::string& member)
    {
        std::lock_guard lock(mutex_);
        return calls_[member];
    }

private:
    static int handle(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<FailingService*>(userdata);
        // Never returns 0, so no message is passed on to another sd-bus handler. The call is
        // counted before the error is sent: a client that has its error can already find the call
        // in calls().
        const char* member = sd_bus_message_get_member(m);
        {
            std::lock_guard lock(self->mutex_);
            ++self->calls_[member != nullptr ? member : ""];
        }
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "injected failure");
    }

    FakeBus bus_;
    sd_bus_slot* slot_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, int> calls_;
};

using SubTree = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The object mapper: GetSubTree answers the configuration manager's objects
// that implement one of the requested interfaces, or a reply the test set,
// or fails while told to.
class FakeObjectMapper
{
public:
    // `em` may be null; the answer is then an empty tree unless the test sets a reply.
    explicit FakeObjectMapper(FakeEntityManager* em) : em_(em), bus_({objectMapperService})
    {
        auto iface = bus_.server->addInterface(objectMapperPath, objectMapperInterface);
        // The first two arguments, the root path and the depth, are ignored: the answer covers all
        // objects, wherever they lie.
        iface->registerMethod(
            "GetSubTree",
            [this](const std::string&, int32_t, const std::vector<std::string>& wanted) {
                return answer(wanted);
            },
            dbus::Caller::anyone);
        iface->initialize();
        // The local pointer ends with the constructor; bus_ keeps the interface until its own
        // destructor has stopped the loop.
        bus_.interfaces.push_back(iface);
        bus_.start();
    }
    // The loop stops before the members its handler uses go.
    ~FakeObjectMapper() { bus_.loop.stop(); }
    FakeObjectMapper(const FakeObjectMapper&) = delete;
    FakeObjectMapper& operator=(const FakeObjectMapper&) = delete;

    // Takes precedence over a reply given with setReply, and leaves that reply in place for when
    // failing is switched off.
    void failAlways(bool fail) { failAlways_ = fail; }
    // An empty optional goes back to answering from the configuration manager's objects.
    void setReply(std::optional<SubTree> reply)
    {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    int calls() const { return calls_; }

private:
    SubTree answer(const std::vector<std::string>& wanted)
    {
        // Counted first, so calls() includes the calls that fail.
        ++calls_;
        if (failAlways_) {
            throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "mapper is down");
        }
        {
            // Released before the configuration manager is asked, which locks a mutex of its own;
            // the two are never held together.
            std::lock_guard lock(mutex_);
            if (reply_) {
                return *reply_;
            }
        }
        SubTree out;
        if (em_ == nullptr) {
            return out;
        }
        // paths() and object() lock separately, so an object may be removed between them. It then
        // has no interfaces, matches nothing and is left out.
        for (const auto& path : em_->paths()) {
            std::vector<std::string> ifaces;
            bool match = false;
            for (const auto& [name, props] : em_->object(path)) {
                ifaces.push_back(name);
                // Names are compared whole, and one match is enough to list the object with all
                // its interfaces. Asking for Configuration.Probe by its full name also brings that
                // object's Configuration.Probe.Thresholds0. An empty request matches nothing.
                match = match || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
            }
            if (match) {
                out[path][configurationService] = ifaces;
            }
        }
        return out;
    }

    // Not owned, and read from this fake's loop thread, so the configuration manager must outlive
    // the mapper: declare it first in a test.
    FakeEntityManager* em_;
    FakeBus bus_;
    // Written by the test's thread and read by the loop thread without the mutex.
    std::atomic<bool> failAlways_{false};
    std::atomic<int> calls_{0};
    std::mutex mutex_;
    std::optional<SubTree> reply_;
};

// One string property of a state service (host or operating system).
class FakeStateService
{
public:
    FakeStateService(const std::string& service, const std::string& path,
                     const std::string& interface, const std::string& property,
                     const std::string& initial)
        : bus_({service}), property_(property)
    {
        // The property is registered before initialize, and the loop starts last, so the first
        // client to be answered already finds the initial state.
        iface_ = bus_.server->addInterface(path, interface);
        iface_->registerProperty(property, initial, dbus::Perm::writableByAnyone);
        iface_->initialize();
        bus_.start();
    }
    // The loop stops before the interface it serves goes.
    ~FakeStateService() { bus_.loop.stop(); }
    FakeStateService(const FakeStateService&) = delete;
    FakeStateService& operator=(const FakeStateService&) = delete;

    // Changes the state; the change is announced with PropertiesChanged.
    void set(const std::string& state)
    {
        // The change has been made by the time onLoop returns. When the daemon under test notices
        // it is another matter, and a test has to wait for that.
        bus_.loop.onLoop([&] { return iface_->setProperty(property_, state); });
    }

private:
    FakeBus bus_;
    std::string property_;
    std::shared_ptr<dbus::Interface> iface_;
};

// Returned by pointer, so a test can end the service in mid-test by resetting it. The state is
// served as given, without a check, so it must be the full value, such as hostRunning below.
inline std::unique_ptr<FakeStateService> fakeHost(const std::string& state)
{
    return std::make_unique<FakeStateService>(
        "xyz.openbmc_project.State.Host", "/xyz/openbmc_project/state/host0",
        "xyz.openbmc_project.State.Host", "CurrentHostState", state);
}

// Unlike the host, this service has an interface name that differs from its bus name: it ends in
// ".Status".
inline std::unique_ptr<FakeStateService> fakeOs(const std::string& state)
{
    return std::make_unique<FakeStateService>(
        "xyz.openbmc_project.State.OperatingSystem", "/xyz/openbmc_project/state/os",
        "xyz.openbmc_project.State.OperatingSystem.Status", "OperatingSystemState", state);
}

inline constexpr const char* hostRunning = "xyz.openbmc_project.State.Host.HostState.Running";
inline constexpr const char* hostOff = "xyz.openbmc_project.State.Host.HostState.Off";

// A signal as the client saw it, with ThresholdAsserted's arguments.
struct Seen : bmc::testing::Signal
{
    // The sensor's name, the threshold interface, the alarm property, whether it is asserted, and
    // the reading. Other signals leave this at its defaults.
    std::tuple<std::string, std::string, std::string, bool, double> asserted;
};

// The outside program: a plain connection served from the test's thread.
class Client : public bmc::testing::BasicBusClient<Seen>
{
public:
    Client()
    {
        onSignal = [](sdbus::Message& m, Seen& s) {
            // Only this signal has the arguments "sssbd"; reading them from another one would fail
            // on its types.
            if (s.member == "ThresholdAsserted") {
                // The names refer to the tuple's elements, so the reads below fill it in place, in
                // the order of the signature.
                auto& [a, b, c, d, e] = s.asserted;
                m >> a >> b >> c >> d >> e;
            }
        };
    }
};

class TestSensor : public Sensor
{
public:
    using Sensor::Sensor;
    // Goes straight to the framework's evaluation, with nothing of a particular daemon in between.
    void runThresholdCheck() override
    {
        ++checks;
        evaluateThresholds(*this);
    }
    // A plain int, raised on whichever thread runs the check; while the loop runs, read it there.
    int checks = 0;
};

inline constexpr const char* sensorService = "bmc.test.Sensors";
inline constexpr const char* sensorConfigPath =
    "/xyz/openbmc_project/inventory/system/board/Board/Probe";
// Threshold sub-interfaces are this name with ".Thresholds" and a number added.
inline constexpr const char* sensorConfigInterface = "xyz.openbmc_project.Configuration.Probe";

// The daemon side of a sensor test: a connection owning bmc.test.Sensors
// with an object server, and sensors made on it as a daemon makes them.
class SensorDaemon
{
public:
    // Does not start the loop. A test may add sensors first and then call loop.start(), or the
    // other way round.
    SensorDaemon()
    {
        conn = dbus::Connection::system(loop.io);
        conn->requestName(sensorService);
        server = std::make_unique<dbus::ObjectServer>(conn);
        server->addManager("/");
    }
    // The sensors go after the loop has stopped, so no handler is using them, and while the
    // connection and server they were made on still exist. The power match is released in the same
    // window.
    ~SensorDaemon()
    {
        loop.stop();
        sensors.clear();
        releasePowerMatch();
    }
    SensorDaemon(const SensorDaemon&) = delete;
    SensorDaemon& operator=(const SensorDaemon&) = delete;

    static std::string path(const std::string& name)
    {
        return "/xyz/openbmc_project/sensors/temperature/" + name;
    }

    // Makes a sensor with its interfaces, on the loop when it runs.
    std::shared_ptr<TestSensor> add(const std::string& name, std::vector<ThresholdEntry> thresholds,
                                    ReadGate gate, double max = 127.0, double min = 0.0,
                                    const std::string& configPath = sensorConfigPath)
    {
        // Everything is captured by reference, and `thresholds` is moved from inside, which holds
        // because onLoop returns only with the finished sensor.
        return loop.onLoop([&] {
            auto s = std::make_shared<TestSensor>(name, configPath, sensorConfigInterface,
                                                  std::move(thresholds), conn, max, min, gate);
            // Built from the name the sensor keeps, not from the argument, so path and sensor
            // agree.
            const auto p = path(s->name);
            s->sensorInterface = server->addInterface(p, valueInterfaceName);
            // Walks the sensor's own list, the argument having been moved from. Each level gets
            // one interface however many thresholds it has: warning high, warning low and critical
            // high make one warning and one critical interface. A level without thresholds leaves
            // its pointer null.
            for (const auto& t : s->thresholds) {
                if (t.level == ThresholdLevel::warning && !s->warningInterface) {
                    s->warningInterface = server->addInterface(p, warningInterfaceName);
                }
                if (t.level == ThresholdLevel::critical && !s->criticalInterface) {
                    s->criticalInterface = server->addInterface(p, criticalInterfaceName);
                }
            }
            s->associationInterface = server->addInterface(p, associationInterfaceName);
            s->setInitialProperties(conn, "xyz.openbmc_project.Sensor.Value.Unit.DegreesC");
            // The daemon shares the sensor with the caller, so it goes only when both this list
            // and the test's pointer let go of it.
            sensors.push_back(s);
            return s;
        });
    }

    // Returns after the reading has been published on the loop, so its effect on the sensor can be
    // checked at once. Signals reach a client later; use syncWith for those.
    void publish(const std::shared_ptr<TestSensor>& s, double v)
    {
        loop.onLoop([&] {
            s->publishReading(v);
            return 0;
        });
    }

    // A signal after everything sent so far: once a client has seen it, it
    // has seen all the daemon's signals before it.
    void mark()
    {
        // Sent on the sensors' own connection, because D-Bus keeps the order of messages only for
        // one sender.
        loop.onLoop([&] {
            conn->emitSignal("/bmc/test", "bmc.test.Marker", "Done");
            return 0;
        });
    }

    bool hostOn()
    {
        return loop.onLoop([] { return hostPoweredOn(); });
    }

    LoopThread loop;
    std::shared_ptr<dbus::Connection> conn;
    std::unique_ptr<dbus::ObjectServer> server;
    std::vector<std::shared_ptr<TestSensor>> sensors;
};

// A client that watches the sensor daemon's signals and its marker.
inline void watchSensorDaemon(Client& c)
{
    // The rule names the sender alone, so the marker passes as well as the sensors' signals, while
    // those of the other fakes do not. Needed before syncWith, which would otherwise wait for a
    // marker that never arrives.
    c.watch(std::string("type='signal',sender='") + sensorService + "'");
}

// Waits until the client has seen the daemon's next marker.
inline bool syncWith(SensorDaemon& d, Client& c)
{
    // Counted before the marker is sent, so one from an earlier call does not end the wait: with
    // one already seen, it waits for the second.
    const auto before = c.count("Done");
    d.mark();
    return c.pumpUntil([&] { return c.count("Done") > before; });
}

// Runs `body` as nobody with a client of its own; returns the D-Bus error
// name of its failure, or "" when it succeeded.
inline std::string asNobody(const std::function<void(Client&)>& body)
{
    // The index is the status that the body below returns: 0 for success, 1 for AccessDenied, 2
    // for InvalidArgs, 3 for the rest. A number is all that comes back through runAs, so a test
    // for another error name needs an entry before the last.
    static const std::vector<std::string> names{"", "org.freedesktop.DBus.Error.AccessDenied",
                                                "org.freedesktop.DBus.Error.InvalidArgs",
                                                "other error"};
    const int status = bmc::testing::runAs([&] {
        try {
            // Connected in here, not passed in, because the bus takes a peer's identity when it
            // connects.
            Client c;
            body(c);
        } catch (const sdbus::Error& e) {
            // Leaves out both ends, the empty name of success and the catch-all; with four names
            // it tries 1 and 2.
            for (std::size_t i = 1; i + 1 < names.size(); ++i) {
                if (e.getName() == names[i]) {
                    return static_cast<int>(i);
                }
            }
            // Must stay the index of the last name.
            return 3;
        }
        return 0;
    });
    // A status outside the table, such as -1 or 4, says nothing about D-Bus and is reported as
    // such.
    return status >= 0 && status < static_cast<int>(names.size()) ? names[status] : "no status";
}

} // namespace bmc::threshold::testing
