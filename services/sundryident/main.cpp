// sundryident: copies the miscellaneous FRU EEPROMs behind the I2C
// multiplexers to /tmp and has the FRU device service read them, at start
// and on every host state change.

#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "sundryident.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <stdexcept>

int main()
{
    try {
        boost::asio::io_context io;
        auto conn = bmc::dbus::Connection::system(io);
        conn->requestName(bmc::sundryident::busName);
        bmc::dbus::ObjectServer server(conn);
        server.addManager("/");
        bmc::sundryident::Daemon daemon(io, server, conn);
        io.run();
        // The bus connection is always watched, so the loop never runs dry.
        throw std::runtime_error("event loop stopped");
    } catch (const std::exception& e) {
        std::printf("main: Exception Type:%s\n", e.what());
        std::fflush(stdout);
    }
    return 1;
}
