// supplycatalog: the power supplies' inventory items and their registration
// with the image validation.

#include "item_publisher.hpp"
#include "supply_catalog.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>

int main()
{
    try {
        boost::asio::io_context io;
        auto conn = bmc::itempub::connect(io);
        bmc::supplycatalog::SupplyCatalog catalog(conn);
        bmc::itempub::requestName(*conn, bmc::supplycatalog::busName);
        return bmc::itempub::serve(io);
    } catch (const bmc::itempub::SetupError& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Exception Type:%s\n", e.what());
    }
    return 1;
}
