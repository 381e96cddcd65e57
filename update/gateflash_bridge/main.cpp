// gateflash_bridge: the CPLD update service.

#include "cpld_update.hpp"
#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "dbus/interface.hpp"
#include "gatesign/gatesign.h"

#include <memory>
#include <optional>

// Hands runDaemon a factory for the service's objects; the returned shared pointer keeps them
// together.
int main()
{
    using namespace bmc::gateflash_bridge;
    bmc::dbus::DaemonOptions options;
    options.starting = [] {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Start CPLD Update DBUS\n", "main");
    };
    return bmc::dbus::runDaemon(options, [](bmc::dbus::DaemonControl& control) {
        struct Core
        {
            // The bus name is requested and the manager added before the update object is built.
            Core(const std::shared_ptr<bmc::dbus::Connection>& bus, boost::asio::io_context& io)
                : server(bus)
            {
                bus->requestName(busName);
                server.addManager("/");
                update.emplace(bus, objectPath, io);
            }
            bmc::dbus::ObjectServer server;
            // Optional so that it can be built last, in the constructor's body. Declared after
            // server, it is destroyed before it.
            std::optional<cpldUpdate> update;
        };
        return std::make_shared<Core>(control.connection(), control.io());
    });
}
