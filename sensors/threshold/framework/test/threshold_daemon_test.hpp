#pragma once

// The fixture of a threshold daemon core's tests: the private bus, the
// loop the core runs on with its connection, and the core itself, made by
// startDaemon() with the seams the test hands it. The core is stopped in
// TearDown(), before the members of the test's own fixture (the fakes its
// seams reach) go.

#include "threshold_test_support.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace bmc::threshold::testing {

// The properties of a Thresholds<n> interface of a configuration object.
inline std::map<std::string, FakeValue>
thresholdProperties(uint64_t severity, const std::string& direction, double value)
{
    return {{"Severity", ConfigValue{severity}},
            {"Direction", ConfigValue{direction}},
            {"Value", ConfigValue{value}}};
}

template <typename Daemon>
class DaemonTest : public ::testing::Test
{
protected:
    // `service`: the core's bus name; `sensorPathPrefix`: where it puts
    // its sensors; `timeScale`: BMC_TIME_SCALE while the test runs.
    DaemonTest(std::string service, std::string sensorPathPrefix, const std::string& timeScale)
        : scale("BMC_TIME_SCALE", timeScale), service_(std::move(service)),
          sensorPathPrefix_(std::move(sensorPathPrefix))
    {}

    void TearDown() override { stop(); }

    // Makes the core on a new connection with `seams` after the loop and
    // the connection, starts it and then the loop.
    template <typename... Seams>
    void startDaemon(Seams&&... seams)
    {
        conn = dbus::Connection::system(loop.io);
        daemon = std::make_unique<Daemon>(loop.io, conn, std::forward<Seams>(seams)...);
        daemon->start();
        loop.start();
    }
    void stop()
    {
        loop.stop();
        daemon.reset();
        conn.reset();
    }

    std::size_t sensorCount()
    {
        return loop.onLoop([&] { return daemon->sensors().size(); });
    }
    // The Value of the sensor `name`, and of the sensor at `path`.
    double value(Client& c, const std::string& name)
    {
        return valueAt(c, sensorPathPrefix_ + name);
    }
    double valueAt(Client& c, const std::string& path)
    {
        return c.get<double>(service_, path, valueInterfaceName, "Value");
    }

    bmc::testing::PrivateBus bus;
    ScopedEnv scale;
    LoopThread loop;
    std::shared_ptr<dbus::Connection> conn;
    std::unique_ptr<Daemon> daemon;

private:
    std::string service_;
    std::string sensorPathPrefix_;
};

} // namespace bmc::threshold::testing
