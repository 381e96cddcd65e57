#pragma once

// The installed-software inventory interfaces: the inventory's methods on
// its root object, and the inventory type of each item.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"

#include <memory>
#include <optional>
#include <string>

namespace sdbusplus::xyz::openbmc_project::Software::Installed::server {

class Inventory
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.Software.Installed.Inventory";

    Inventory(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path);
    virtual ~Inventory();
    Inventory(const Inventory&) = delete;
    Inventory& operator=(const Inventory&) = delete;

    // The methods, served to privileged callers under these names.
    virtual void addProgCatalog(std::string itemPath, std::string model, std::string version,
                                std::string purpose) = 0;
    virtual void removeProgCatalog(std::string itemPath) = 0;
    virtual std::string progCatalogLookup(std::string model) = 0;

private:
    std::shared_ptr<bmc::dbus::Interface> iface_;
};

class InventoryType
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.Software.Installed.InventoryType";

    enum class InvType
    {
        Unknown,
        Software,
        Hardware,
    };

    // Served with `initial` from the start.
    InventoryType(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path,
                  InvType initial = InvType::Unknown);
    virtual ~InventoryType();
    InventoryType(const InventoryType&) = delete;
    InventoryType& operator=(const InventoryType&) = delete;

    // Property "inventoryType", read-only on the bus. A setter stores the
    // value; PropertiesChanged follows a change unless skipped.
    virtual InvType inventoryType() const;
    virtual InvType inventoryType(InvType value, bool skipSignal);
    virtual InvType inventoryType(InvType value);

    static std::string convertInvTypeToString(InvType value);
    static std::optional<InvType> convertStringToInvType(const std::string& text);

private:
    std::shared_ptr<bmc::dbus::Interface> iface_;
    bmc::dbus::PropertyRef<std::string> inventoryTypeProperty_;
    InvType type_ = InvType::Unknown;
};

} // namespace sdbusplus::xyz::openbmc_project::Software::Installed::server
