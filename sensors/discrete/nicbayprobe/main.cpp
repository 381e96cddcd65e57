// nicbayprobe: presence sensors of the front NIC slots.

#include "nicbayprobe.hpp"

#include <iostream>

int main()
{
    // Its slot lines go to a log file: each shows when it is written.
    std::cout << std::unitbuf;
    return discrete::runDaemon([](boost::asio::io_context& io) {
        auto daemon = std::make_shared<NicbayProbeDaemon>();
        daemon->start(io);
        return daemon;
    });
}
