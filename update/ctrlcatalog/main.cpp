// ctrlcatalog: the controller's firmware components and its module's
// inventory item.

#include "ctrl_catalog.hpp"
#include "item_publisher.hpp"

#include <memory>

int main()
{
    auto options = bmc::itempub::daemonOptions();
    // Made before the bus is opened, so they stand without it.
    options.starting = bmc::ctrlcatalog::registerComponents;
    return bmc::dbus::runDaemon(options, [](bmc::dbus::DaemonControl& control) {
        const auto& conn = control.connection();
        auto catalog = std::make_shared<bmc::ctrlcatalog::CtrlCatalog>(*conn);
        bmc::itempub::requestName(*conn, bmc::ctrlcatalog::busName);
        return catalog;
    });
}
