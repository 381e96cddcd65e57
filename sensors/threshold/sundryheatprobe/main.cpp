// sundryheatprobe: the inlet and OCP temperatures behind the I2C multiplexer.

#include "sundryheatprobe.hpp"

#include <quori2c.h>

int main()
{
    return bmc::threshold::runDaemon(
        "sundryheatprobe",
        [](boost::asio::io_context& io, const std::shared_ptr<bmc::dbus::Connection>& conn) {
            auto daemon = std::make_shared<bmc::sundryheat::SundryHeatProbeDaemon>(
                io, conn, BMC_I2C_ReadWrite_RS_GPIOMux);
            daemon->start();
            return daemon;
        });
}
