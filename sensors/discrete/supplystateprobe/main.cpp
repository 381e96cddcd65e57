// supplystateprobe: status, presence and power-good failure of the power
// supplies.

#include "supplystateprobe.hpp"

int main()
{
    return bmc::discrete::runDaemon([](boost::asio::io_context& io) {
        auto daemon = std::make_shared<SupplyStateProbeDaemon>();
        daemon->start(io);
        return daemon;
    });
}
