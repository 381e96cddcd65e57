// gatesig_bridge: the CPLD authentication service.

#include "cpld_auth.hpp"
#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "dbus/interface.hpp"
#include "gatesign/gatesign.h"

#include <exception>
#include <memory>
#include <optional>

// Hands runDaemon the logging hooks and a factory for Core, which owns the object server and the
// authentication object, so building Core claims the bus name and starts the first back-end run.
int main()
{
    using namespace bmc::gatesig_bridge;
    bmc::dbus::DaemonOptions options;
    options.starting = [] { logMessage(LOG_LEVEL_INFO, "**Starting CPLD AUTH**\n"); };
    options.failure = [](const std::exception_ptr& error) {
        try {
            // An exception_ptr gives no direct access to its exception, so rethrowing is how
            // what() is reached.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            logMessage(LOG_LEVEL_CRITICAL, "[%s]: Exception Type: %s\n", "main", e.what());
        } catch (...) {
            logMessage(LOG_LEVEL_CRITICAL, "[%s]: Exception", "main");
        }
        return 1;
    };
    return bmc::dbus::runDaemon(options, [](bmc::dbus::DaemonControl& control) {
        struct Core
        {
            Core(const std::shared_ptr<bmc::dbus::Connection>& bus, boost::asio::io_context& io)
                : server(bus)
            {
                bus->requestName(busName);
                server.addManager("/");
                auth.emplace(bus, objectPath, io);
            }
            bmc::dbus::ObjectServer server;
            // Optional so that the constructor body can request the name and add the manager
            // first; declared after server, it is destroyed before it.
            std::optional<cpldAuth> auth;
        };
        return std::make_shared<Core>(control.connection(), control.io());
    });
}
