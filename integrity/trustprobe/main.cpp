// trustprobe: the root-of-trust sensor.

#include "gatesign/gatesign.h"
#include "trustprobe.hpp"

// Logs the start, then gives runDaemon a factory that creates and starts the daemon, with
// exitReport to handle an exception.
int main()
{
    logLeveledMessage(LOG_LEVEL_INFO, "**Starting ROT Sensor**\n");
    return bmc::discrete::runDaemon(
        [](boost::asio::io_context& io) {
            auto daemon = std::make_shared<TrustProbeDaemon>();
            daemon->start(io);
            return daemon;
        },
        bmc::trustprobe::exitReport);
}
