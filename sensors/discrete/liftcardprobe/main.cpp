// liftcardprobe: presence of the two risers.

#include "liftcardprobe.hpp"

int main()
{
    return bmc::discrete::runDaemon([](boost::asio::io_context& io) {
        auto daemon = std::make_shared<LiftCardProbeDaemon>();
        daemon->start(io);
        return daemon;
    });
}
