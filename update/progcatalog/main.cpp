// progcatalog: the software inventory of the installed firmware.

#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "prog_catalog.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <stdexcept>

int main()
{
    try {
        boost::asio::io_context io;
        auto conn = bmc::dbus::Connection::system(io);
        bmc::dbus::ObjectServer server(conn);
        server.addManager(bmc::progcatalog::rootPath);
        bmc::progcatalog::ProgCatalog catalog(conn, bmc::progcatalog::rootPath);
        conn->requestName(bmc::progcatalog::busName);
        io.run();
        // The bus connection is always watched, so the loop never runs dry.
        throw std::runtime_error("event loop stopped");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FAIL: %s.%d: Error starting Software Inventory Thread: %s\n", "main",
                     347, e.what());
    }
    return 1;
}
