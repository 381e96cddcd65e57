// wellnesslamp: the health-fault LED follows the Redfish event log.

#include "boardroot/boardroot.hpp"
#include "dbus/daemon_runner.hpp"
#include "journal/journal.hpp"
#include "lamp.hpp"

#include <boost/asio/io_context.hpp>
#include <exception>

int main()
{
    using namespace bmc::wellnesslamp;
    bmc::dbus::DaemonOptions options;
    options.starting = [] {
        bmc::journal::log(LOG_INFO, "Starting xyz.openbmc_project.lampkeeper.wellnesslamp");
    };
    // The monitor makes the one call it needs on a connection of its own.
    options.connect = nullptr;
    options.failure = [](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const Monitor::StartError& e) {
            // Already reported.
            return e.status();
        } catch (const bmc::dbus::LoopEnded&) {
            // The inotify descriptor is always watched, so the loop does
            // not run dry.
        } catch (...) {
            bmc::journal::log(LOG_ERR,
                              "Unknown exception in xyz.openbmc_project.lampkeeper.wellnesslamp");
        }
        return exitLoopFailed;
    };
    return bmc::dbus::runDaemon(options, [](bmc::dbus::DaemonControl& control) {
        // Removes the watch and closes the inotify descriptor as it goes.
        auto monitor = Monitor::create(control.io(), bmc::rooted(logDirectory));
        monitor->start();
        return monitor;
    });
}
