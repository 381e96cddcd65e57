#pragma once

// A daemon's core run in the test's own process: a loop on a thread of its
// own whose connection owns the daemon's name and serves an object server
// with an object manager at "/", as the daemon's frame would.

#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "harness.hpp"

#include <memory>
#include <string>

namespace bmc::discrete::testing {

template <typename Daemon>
class InProcess
{
public:
    explicit InProcess(const std::string& busName)
    {
        loop.conn->requestName(busName);
        server = std::make_unique<bmc::dbus::ObjectServer>(loop.conn);
        server->addManager("/");
        loop.start();
    }
    ~InProcess()
    {
        release();
        loop.stop();
    }
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;

    // A new daemon in place of the last one.
    Daemon& renew()
    {
        release();
        daemon = std::make_unique<Daemon>();
        return *daemon;
    }
    // Releases the daemon (its sensors leave the bus) on the loop.
    void release()
    {
        loop.onLoop([this] {
            daemon.reset();
            return 0;
        });
    }
    template <typename F>
    auto onLoop(F fn) -> decltype(fn())
    {
        return loop.onLoop(std::move(fn));
    }

    Loop loop;
    std::unique_ptr<bmc::dbus::ObjectServer> server;
    std::unique_ptr<Daemon> daemon;
};

} // namespace bmc::discrete::testing
