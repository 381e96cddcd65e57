#pragma once

// Test support for the discrete sensors: a daemon-side loop with its
// connection, a configuration manager and object mapper on the private
// bus, and a daemon process started from its built executable.

#include "dbus/connection.hpp"
#include "testing/loop_thread.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace discrete::testing {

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

} // namespace discrete::testing
