// coolplanload: publishes the drive backplane's type as driveType.

#include "coolplanload.hpp"
#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "dbus/interface.hpp"
#include "lineout/lineout.hpp"

#include <cstdlib>
#include <memory>

// Sets the service up inside the callback given to runDaemon. The property is registered with 15
// before the interface is initialized, so it has a value before the first read.
int main()
{
    using namespace bmc::coolplanload;
    return bmc::dbus::runDaemon({}, [](bmc::dbus::DaemonControl& control) {
        struct Core
        {
            explicit Core(const std::shared_ptr<bmc::dbus::Connection>& conn) : server(conn) {}
            bmc::dbus::ObjectServer server;
            // Declared after the server, so the publisher is destroyed first.
            std::shared_ptr<DrivePublisher> publisher;
        };
        const auto& conn = control.connection();
        auto core = std::make_shared<Core>(conn);
        core->server.addManager("/");
        // Only the variable's presence counts; an empty value turns debug output on too.
        const bool debug = std::getenv("THERMAL_TABLE_DEBUG") != nullptr;
        conn->requestName(busName);
        auto driveType = core->server.addInterface(drivePath, driveInterface);
        driveType->registerProperty<int32_t>("driveType", initialDriveType,
                                             bmc::dbus::Perm::readOnly);
        if (!driveType->initialize()) {
            bmc::err() << "error initializing value interface\n";
        }
        core->publisher = std::make_shared<DrivePublisher>(conn, driveType, debug);
        // The match goes in before the first read, so a change arriving during that read still
        // schedules another.
        core->publisher->start();
        if (core->publisher->readBackplaneBays() != 0) {
            bmc::err() << "no BP config system" << std::endl;
            core->publisher->publish(unreadDriveType);
        }
        return core;
    });
}
