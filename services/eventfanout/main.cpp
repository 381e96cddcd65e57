// eventfanout: relays SEL records handed to ProcessSELEvent as SignalSELEvent.

#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "dbus/interface.hpp"
#include "sel.hpp"

#include <memory>
#include <optional>

// Builds the service in the callback given to runDaemon and returns it as one shared object.
int main()
{
    return bmc::dbus::runDaemon({}, [](bmc::dbus::DaemonControl& control) {
        struct Core
        {
            explicit Core(const std::shared_ptr<bmc::dbus::Connection>& conn) : server(conn)
            {
                server.addManager("/");
                conn->requestName(bmc::eventfanout::busName);
                broadcast.emplace(conn, bmc::eventfanout::objectPath);
            }
            bmc::dbus::ObjectServer server;
            // Optional so that it is built only after the manager is added and the name requested;
            // declared last, it is withdrawn before the server goes.
            std::optional<bmc::eventfanout::sel> broadcast;
        };
        return std::make_shared<Core>(control.connection());
    });
}
