// nicbayprobe: presence sensors of the front NIC slots.

#include "lineout/lineout.hpp"
#include "nicbayprobe.hpp"

#include <cstdio>

int main()
{
    // Its slot lines go to a log file: each shows when it is written.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return bmc::discrete::runDaemon([](boost::asio::io_context& io) {
        auto daemon = std::make_shared<NicbayProbeDaemon>();
        daemon->start(io);
        return daemon;
    });
}
