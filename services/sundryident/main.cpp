// sundryident: copies the miscellaneous FRU EEPROMs behind the I2C
// multiplexers to /tmp and has the FRU device service read them, at start
// and on every host state change.

#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "dbus/interface.hpp"
#include "sundryident.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

int main()
{
    bmc::dbus::DaemonOptions options;
    options.failure = [](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::printf("main: Exception Type:%s\n", e.what());
        } catch (...) {
            std::printf("main: Exception Type:unknown exception\n");
        }
        std::fflush(stdout);
        return 1;
    };
    return bmc::dbus::runDaemon(options, [](bmc::dbus::DaemonControl& control) {
        struct Core
        {
            Core(boost::asio::io_context& io, const std::shared_ptr<bmc::dbus::Connection>& conn)
                : server(conn)
            {
                conn->requestName(bmc::sundryident::busName);
                server.addManager("/");
                daemon.emplace(io, server, conn);
            }
            bmc::dbus::ObjectServer server;
            std::optional<bmc::sundryident::Daemon> daemon;
        };
        return std::make_shared<Core>(control.io(), control.connection());
    });
}
