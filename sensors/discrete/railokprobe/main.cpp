// railokprobe: the power-good failure sensors.

#include "railokprobe.hpp"

int main()
{
    return bmc::discrete::runDaemon([](boost::asio::io_context& io) {
        auto daemon = std::make_shared<RailOkProbeDaemon>();
        daemon->start(io);
        return daemon;
    });
}
