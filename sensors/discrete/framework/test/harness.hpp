#pragma once

// Test support for the discrete sensors: a daemon-side loop with its
// connection, a configuration manager and object mapper on the private
// bus, a board root of the test's own, the bus side of a daemon's tests,
// and a daemon process started from its built executable.

#include "dbus/connection_fwd.hpp"
#include "testing/bus_client.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace bmc::discrete::testing {

using namespace std::chrono_literals;

// A loop thread with a system-bus connection on its io_context.
class Loop : public bmc::testing::LoopThread
{
public:
    Loop();
    ~Loop();

    std::shared_ptr<bmc::dbus::Connection> conn;
};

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
    // A configuration object of numbered sub-interfaces at `path`:
    // `interface` with Name `name`, and `interface` + `sub` + i with the
    // properties of index i, for each index that has some.
    void addIndexed(const std::string& path, const std::string& interface, const std::string& name,
                    const std::string& sub,
                    const std::vector<std::optional<FakeProperties>>& indexes, bool listed = true);
    // PropertiesChanged of `interface` at `path`, with every property.
    void emitChanged(const std::string& path, const std::string& interface);
    // Withdraws every object.
    void clear();
    // GetSubTree calls the object mapper has answered.
    int lookups() const { return lookups_; }

private:
    struct Object;
    void serveMapper();

    Loop loop_;
    std::unique_ptr<sdbus::IObject> mapper_;
    std::map<std::string, std::unique_ptr<Object>> objects_;
    std::atomic<int> lookups_{0};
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

// Makes every read and write of CPLD pin or group `number` of the simulated
// board under `root` fail (or work again). The marks are changed in place:
// the CPLD stand-in keeps its files open.
void failCpldNumber(const std::string& root, int number, bool failing = true);

// A board root of its own, the process's path root (BMC_SYSROOT) while it
// lives, with `pinMap` as its pin map when one is given.
class BoardRoot
{
public:
    explicit BoardRoot(const std::string& pinMap = "");
    ~BoardRoot();
    BoardRoot(const BoardRoot&) = delete;
    BoardRoot& operator=(const BoardRoot&) = delete;

    const std::string& path() const { return root_.path(); }
    // Every access of CPLD pin or group `number` fails (or works again).
    void fail(int number, bool failing = true) const;

private:
    TempDir root_;
};

// Waits until `holds` is true; a bus error (the sensor is not served yet)
// counts as not yet.
bool waitForSensor(const std::function<bool()>& holds, std::chrono::milliseconds limit = 20s);

// The bus side of a discrete daemon's tests: the private bus, the
// configuration manager and object mapper, a client, and what the client
// reads of the daemon's sensors. With a `timeScale`, BMC_TIME_SCALE is
// that while the test runs.
class SensorTest : public ::testing::Test
{
protected:
    // `service`: the daemon's bus name; `sensorPathPrefix`: where its
    // sensors are, the sensor's name following.
    SensorTest(std::string service, std::string sensorPathPrefix, const char* timeScale = nullptr);
    ~SensorTest() override;

    // Value, and the DiscreteState's Enabled and Asserted, of the sensor
    // `name`, and of the sensor at `path`.
    double value(const std::string& name) { return valueAt(sensorPathPrefix_ + name); }
    uint8_t enabled(const std::string& name) { return enabledAt(sensorPathPrefix_ + name); }
    uint16_t asserted(const std::string& name) { return assertedAt(sensorPathPrefix_ + name); }
    double valueAt(const std::string& path);
    uint8_t enabledAt(const std::string& path);
    uint16_t assertedAt(const std::string& path);

    bmc::testing::PrivateBus bus;
    FakeConfigManager config;
    bmc::testing::BusClient client;

private:
    std::string service_;
    std::string sensorPathPrefix_;
    bool scaled_;
};

// A built daemon started by a test as the controller starts it: the
// executable that the environment variable `executableVariable` names, on
// the private bus.
class BuiltDaemon
{
public:
    explicit BuiltDaemon(const char* executableVariable) : variable_(executableVariable) {}

    // Starts the daemon with `env` added to its environment.
    DaemonProcess& start(const std::map<std::string, std::string>& env);
    // Ends the daemon if it still runs, and expects no sanitizer report in
    // what it wrote, whether it was ended or ended by itself.
    void finish();

    std::unique_ptr<DaemonProcess> process;

private:
    const char* variable_;
};

} // namespace bmc::discrete::testing
