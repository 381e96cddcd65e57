// supplycatalog: the power supplies' inventory items and their registration
// with the image validation.

#include "item_publisher.hpp"
#include "supply_catalog.hpp"

#include <memory>

int main()
{
    return bmc::dbus::runDaemon(
        bmc::itempub::daemonOptions(), [](bmc::dbus::DaemonControl& control) {
            const auto& conn = control.connection();
            auto catalog = std::make_shared<bmc::supplycatalog::SupplyCatalog>(conn);
            bmc::itempub::requestName(*conn, bmc::supplycatalog::busName);
            return catalog;
        });
}
