/*
 * Registers the controller's components with the image validation library, then serves one
 * inventory item whose Present value is read from the CtrlCatalog object through the pointer
 * handed to addObject.
 */
#include "ctrl_catalog.hpp"

namespace bmc::ctrlcatalog {

namespace {

int getPresent(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
               sd_bus_error*) noexcept
{
    // sd-bus takes a "b" argument as an int, hence the int behind the pointer, not a bool.
    return sd_bus_message_append(reply, "b", *static_cast<int*>(data));
}

const sd_bus_vtable itemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Present", "b", getPresent, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

} // namespace

void registerComponents()
{
    for (const auto& r : registrations) {
        ValidateVLK::registerInventory(r.componentId, r.purpose, r.updater, r.inventoryPath,
                                       r.version);
    }
}

CtrlCatalog::CtrlCatalog(dbus::Connection& conn)
    : manager_(itempub::addObjectManager(conn, itempub::managerPath)),
      object_(itempub::addObject(conn, itemPath, interface, itemVtable, &present_))
{}

} // namespace bmc::ctrlcatalog
