// coolplanload: publishes the drive backplane's type as driveType.

#include "coolplanload.hpp"
#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "lineout/lineout.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <stdexcept>

int main()
{
    using namespace bmc::coolplanload;
    try {
        boost::asio::io_context io;
        auto conn = bmc::dbus::Connection::system(io);
        bmc::dbus::ObjectServer server(conn);
        server.addManager("/");
        const bool debug = std::getenv("THERMAL_TABLE_DEBUG") != nullptr;
        conn->requestName(busName);
        auto driveType = server.addInterface(drivePath, driveInterface);
        driveType->registerProperty<int32_t>("driveType", initialDriveType,
                                             bmc::dbus::Perm::readOnly);
        if (!driveType->initialize()) {
            bmc::err() << "error initializing value interface\n";
        }
        auto publisher = std::make_shared<DrivePublisher>(conn, driveType, debug);
        publisher->start();
        if (publisher->readBackplaneBays() != 0) {
            bmc::err() << "no BP config system" << std::endl;
            publisher->publish(unreadDriveType);
        }
        io.run();
        // The bus connection is always watched, so the loop never runs dry.
        throw std::runtime_error("event loop stopped");
    } catch (const std::exception& e) {
        bmc::err() << "Exception Type:" << e.what() << std::endl;
    }
    return 1;
}
