// ctrlcatalog: the controller's firmware components and its module's
// inventory item.

#include "ctrl_catalog.hpp"
#include "item_publisher.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>

int main()
{
    try {
        // Made before the bus is opened, so they stand without it.
        bmc::ctrlcatalog::registerComponents();
        boost::asio::io_context io;
        auto conn = bmc::itempub::connect(io);
        bmc::ctrlcatalog::CtrlCatalog catalog(*conn);
        bmc::itempub::requestName(*conn, bmc::ctrlcatalog::busName);
        return bmc::itempub::serve(io);
    } catch (const bmc::itempub::SetupError& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Exception Type:%s\n", e.what());
    }
    return 1;
}
