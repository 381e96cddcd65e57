// regvoltprobe: the CPU core and memory regulators' output voltages.

#include "regvoltprobe.hpp"

#include <pinmap/pinmap.hpp>
#include <segmem.h>

// Hands runDaemon a factory that binds the daemon to the real pin and shared-memory functions and
// calls start before returning it, so the daemon class names no hardware call itself.
int main()
{
    return bmc::threshold::runDaemon(
        "regvoltprobe",
        [](boost::asio::io_context& io, const std::shared_ptr<bmc::dbus::Connection>& conn) {
            auto daemon = std::make_shared<bmc::regvolt::RegVoltProbeDaemon>(io, conn, BMC_ReadPin,
                                                                             Quor_shm_memread);
            daemon->start();
            return daemon;
        });
}
