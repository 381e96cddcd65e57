// eventfanout: relays SEL records handed to ProcessSELEvent as SignalSELEvent.

#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "sel.hpp"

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
        server.addManager("/");
        conn->requestName(bmc::eventfanout::busName);
        bmc::eventfanout::sel broadcast(conn, bmc::eventfanout::objectPath);
        io.run();
        // The bus connection is always watched, so the loop never runs dry.
        throw std::runtime_error("event loop stopped");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Exception Type:%s\n", e.what());
    }
    return 1;
}
