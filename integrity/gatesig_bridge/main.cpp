// gatesig_bridge: the CPLD authentication service.

#include "cpld_auth.hpp"
#include "dbus/interface.hpp"
#include "gatesign/gatesign.h"

#include <boost/asio/io_context.hpp>
#include <exception>

int main()
{
    using namespace gatesig_bridge;
    logMessage(LOG_LEVEL_INFO, "**Starting CPLD AUTH**\n");
    try {
        boost::asio::io_context io;
        auto bus = bmc::dbus::Connection::system(io);
        bus->requestName(busName);
        bmc::dbus::ObjectServer server(bus);
        server.addManager("/");
        cpldAuth auth(bus, objectPath, io);
        // The bus connection is always watched: run() returns only when a
        // handler lets an exception out.
        io.run();
    } catch (const std::exception& e) {
        logMessage(LOG_LEVEL_CRITICAL, "[%s]: Exception Type: %s\n", "main", e.what());
    } catch (...) {
        logMessage(LOG_LEVEL_CRITICAL, "[%s]: Exception", "main");
    }
    return 1;
}
