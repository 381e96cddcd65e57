// nicbayprobe: presence sensors of the front NIC slots.

#include "lineout/lineout.hpp"
#include "nicbayprobe.hpp"

int main()
{
    // Its slot lines go to a log file: each shows when it is written.
    bmc::out() << std::unitbuf;
    return discrete::runDaemon([](boost::asio::io_context& io) {
        auto daemon = std::make_shared<NicbayProbeDaemon>();
        daemon->start(io);
        return daemon;
    });
}
