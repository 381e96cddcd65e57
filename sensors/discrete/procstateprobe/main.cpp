// procstateprobe: CPU status and presence.

#include "procstateprobe.hpp"

int main()
{
    return bmc::discrete::runDaemon([](boost::asio::io_context& io) {
        auto daemon = std::make_shared<ProcStateProbeDaemon>();
        daemon->start(io);
        return daemon;
    });
}
