// gateflash_bridge: the CPLD update service.

#include "cpld_update.hpp"
#include "dbus/interface.hpp"
#include "gatesign/gatesign.h"
#include "lineout/lineout.hpp"

#include <boost/asio/io_context.hpp>
#include <exception>

int main()
{
    using namespace gateflash_bridge;
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Start CPLD Update DBUS\n", "main");
    try {
        boost::asio::io_context io;
        auto bus = bmc::dbus::Connection::system(io);
        bus->requestName(busName);
        bmc::dbus::ObjectServer server(bus);
        server.addManager("/");
        cpldUpdate update(bus, objectPath, io);
        // The bus connection is always watched: run() returns only when a
        // handler lets an exception out.
        io.run();
    } catch (const std::exception& e) {
        bmc::err() << "Exception Type:" << e.what() << std::endl;
    }
    return 1;
}
