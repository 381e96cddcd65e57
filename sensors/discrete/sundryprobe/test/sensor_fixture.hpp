#pragma once

// Sensors made in the test's own process, on a private bus, as the
// daemon's factory makes them: a loop on a thread of its own with its
// connection and object server, and a client that reads the sensors back.

#include "dbus/connection.hpp"
#include "discrete/discrete_sensor.hpp"
#include "harness.hpp"
#include "testing/bus_client.hpp"
#include "testing/private_bus.hpp"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace bmc::sundryprobe::testing {

inline constexpr const char* service = "xyz.openbmc_project.SundryProbe";
inline constexpr const char* valueIface = "xyz.openbmc_project.Sensor.Value";
inline constexpr const char* stateIface = "xyz.openbmc_project.Sensor.DiscreteState";
inline constexpr const char* propsIface = "xyz.openbmc_project.Sensor.Properties";

class SensorTest : public ::testing::Test
{
protected:
    // The poll timers (2 s and more) stay 20 s and more off while the tests
    // poll by hand; the pin sleeps (10 and 15 ms) stay short. A poll of the
    // timer that still comes between reads what the next one reads.
    SensorTest()
    {
        ::setenv("BMC_TIME_SCALE", "10", 1);
        loop.conn->requestName(service);
        server = std::make_unique<bmc::dbus::ObjectServer>(loop.conn);
        server->addManager("/");
        loop.start();
    }
    ~SensorTest() override
    {
        release();
        loop.stop();
        ::unsetenv("BMC_TIME_SCALE");
    }

    // Runs `fn` on the loop and gives what it wrote on standard output and
    // then on standard error.
    std::string onLoopCapturing(const std::function<void()>& fn)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        loop.onLoop([&] {
            fn();
            return 0;
        });
        const std::string err = ::testing::internal::GetCapturedStderr();
        return ::testing::internal::GetCapturedStdout() + err;
    }
    // Polls the sensor once; what it wrote.
    std::string poll()
    {
        return onLoopCapturing([&] { sensor->pollSensor(); });
    }
    void release()
    {
        loop.onLoop([&] {
            sensor.reset();
            return 0;
        });
    }
    double value(const std::string& path)
    {
        return client.get<double>(service, path, valueIface, "Value");
    }

    bmc::testing::PrivateBus bus;
    discrete::testing::Loop loop;
    std::unique_ptr<bmc::dbus::ObjectServer> server;
    bmc::testing::BusClient client;
    std::shared_ptr<DiscreteSensor> sensor;
};

} // namespace bmc::sundryprobe::testing
