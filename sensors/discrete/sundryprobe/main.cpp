// sundryprobe: intrusion, CMOS battery, cables and presence, the OCP slot
// and the boot storage card.

#include "sundryprobe.hpp"

int main()
{
    return bmc::discrete::runDaemon([](boost::asio::io_context& io) {
        auto daemon = std::make_shared<SundryProbeDaemon>();
        daemon->start(io);
        return daemon;
    });
}
