// wellnesslamp: the health-fault LED follows the Redfish event log.

#include "boardroot/boardroot.hpp"
#include "journal/journal.hpp"
#include "lamp.hpp"

#include <boost/asio/io_context.hpp>

int main()
{
    using namespace bmc::wellnesslamp;
    bmc::journal::log(LOG_INFO, "Starting xyz.openbmc_project.lampkeeper.wellnesslamp");
    boost::asio::io_context io;
    std::shared_ptr<Monitor> monitor;
    try {
        monitor = Monitor::create(io, bmc::rooted(logDirectory));
        monitor->start();
        // The inotify descriptor is always watched, so run() does not return.
        io.run();
    } catch (const Monitor::StartError& e) {
        return e.status();
    } catch (...) {
        bmc::journal::log(LOG_ERR,
                          "Unknown exception in xyz.openbmc_project.lampkeeper.wellnesslamp");
    }
    // Removes the watch and closes the inotify descriptor.
    monitor.reset();
    return exitLoopFailed;
}
