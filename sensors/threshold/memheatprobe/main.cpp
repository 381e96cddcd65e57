// memheatprobe: the DIMM temperature sensors of the two CPUs.

#include "memheatprobe.hpp"

#include <segmem.h>

int main()
{
    return bmc::threshold::runDaemon(
        "memheatprobe",
        [](boost::asio::io_context& io, const std::shared_ptr<bmc::dbus::Connection>& conn) {
            auto daemon =
                std::make_shared<bmc::memheat::MemHeatProbeDaemon>(io, conn, Quor_shm_memread);
            daemon->start();
            return daemon;
        });
}
