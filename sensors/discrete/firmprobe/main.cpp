// firmprobe: the BIOS-reported sensors.

#include "firmprobe.hpp"

int main()
{
    return bmc::discrete::runDaemon(
        [](boost::asio::io_context& io) {
            // The callbacks that start registers point at this object, so it is returned to be
            // kept alive.
            auto daemon = std::make_shared<FirmProbeDaemon>();
            daemon->start(io);
            return daemon;
        },
        bmc::firmprobe::exitReport);
}
