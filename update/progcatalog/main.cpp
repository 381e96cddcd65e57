// progcatalog: the software inventory of the installed firmware.

#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "dbus/interface.hpp"
#include "prog_catalog.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

int main()
{
    bmc::dbus::DaemonOptions options;
    options.failure = [](const std::exception_ptr& error) {
        try {
            // Rethrowing is how the type and text behind an exception_ptr are reached; the second
            // handler covers what is not a std::exception.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "FAIL: %s.%d: Error starting Software Inventory Thread: %s\n",
                         "main", 347, e.what());
        } catch (...) {
            std::fprintf(stderr, "FAIL: %s.%d: Error starting Software Inventory Thread: %s\n",
                         "main", 347, "unknown exception");
        }
        return 1;
    };
    return bmc::dbus::runDaemon(options, [](bmc::dbus::DaemonControl& control) {
        struct Core
        {
            explicit Core(const std::shared_ptr<bmc::dbus::Connection>& conn) : server(conn)
            {
                // The order matters: the object manager and the root object are set up before the
                // name is requested, so that a client waiting for the name finds them in place.
                server.addManager(bmc::progcatalog::rootPath);
                catalog.emplace(conn, bmc::progcatalog::rootPath);
                conn->requestName(bmc::progcatalog::busName);
            }
            bmc::dbus::ObjectServer server;
            // Optional, so that it can be built in the constructor's body, after addManager.
            // Declared after `server`, it is destroyed first.
            std::optional<bmc::progcatalog::ProgCatalog> catalog;
        };
        return std::make_shared<Core>(control.connection());
    });
}
