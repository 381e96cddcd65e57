// regheatprobe: the voltage regulators' temperatures.

#include "regheatprobe.hpp"

#include <pinmap/pinmap.hpp>
#include <quori2c.h>

// The hardware access functions enter only as constructor arguments, so the daemon's code also
// runs on fakes; the returned pointer hands the started daemon over to runDaemon.
int main()
{
    return bmc::threshold::runDaemon(
        "regheatprobe",
        [](boost::asio::io_context& io, const std::shared_ptr<bmc::dbus::Connection>& conn) {
            auto daemon = std::make_shared<bmc::regheat::RegHeatProbeDaemon>(io, conn, BMC_ReadPin,
                                                                             BMC_I2C_ReadWrite);
            daemon->start();
            return daemon;
        });
}
