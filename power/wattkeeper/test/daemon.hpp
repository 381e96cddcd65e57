/*
 * Serves the daemon's object from a loop thread and gives tests a client whose calls are already
 * addressed to it. A Daemon is fully set up before its loop starts and is taken apart on the loop
 * before that stops, so construction and teardown never overlap with a request being served.
 */
#pragma once

// The power daemon's core on a private bus, on an asio loop of its own
// thread as the daemon runs it, with a client to call it.

#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "powerd.hpp"
#include "segmem.h"
#include "testing/bus_client.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"

#include <memory>
#include <string>

namespace bmc::wattkeeper::test {

inline constexpr const char* powerdInterface = "xyz.openbmc_project.powerd";

class Daemon : public bmc::testing::LoopThread
{
public:
    explicit Daemon(const SegmentAccess& shm = platformSegments())
    {
        conn = dbus::Connection::system(io);
        server = std::make_unique<dbus::ObjectServer>(conn);
        server->addManager("/");
        conn->requestName(busName);
        object = std::make_unique<powerd>(*server, objectPath, shm);
        start();
    }
    ~Daemon()
    {
        // The object goes before the server it was built on. onLoop needs a running loop, so
        // stop() has to come afterwards.
        onLoop([this] {
            object.reset();
            server.reset();
            return 0;
        });
        stop();
    }

    std::shared_ptr<dbus::Connection> conn;
    std::unique_ptr<dbus::ObjectServer> server;
    std::unique_ptr<powerd> object;
};

// A client of the daemon.
class Client : public bmc::testing::BusClient
{
public:
    template <typename... Args>
    sdbus::MethodReply callPowerd(const std::string& method, const Args&... args)
    {
        // The fold appends the arguments in order, and the C++ type of each sets its D-Bus type,
        // so callers spell it out, as in int32_t{4}.
        return call(busName, objectPath, powerdInterface, method,
                    [&](sdbus::MethodCall& m) { ((m << args), ...); });
    }
    template <typename R, typename... Args>
    R ask(const std::string& method, const Args&... args)
    {
        auto reply = callPowerd(method, args...);
        R result{};
        reply >> result;
        return result;
    }
    template <typename T>
    T property(const std::string& name)
    {
        return get<T>(busName, objectPath, powerdInterface, name);
    }
    template <typename T>
    void setProperty(const std::string& name, const T& value)
    {
        set(busName, objectPath, powerdInterface, name, value);
    }
};

} // namespace bmc::wattkeeper::test
