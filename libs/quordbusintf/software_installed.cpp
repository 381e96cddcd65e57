/*
 * Publishes the inventory's methods and, separately, the type of an item. Inventory only forwards
 * bus calls to pure virtual functions. InventoryType holds its value as an enumerator for the
 * getter and as text in the bus property, and its setter with two arguments updates both. Both
 * constructors end in serve, which throws when the interface cannot be initialized.
 */
#include "quordbusintf/software_installed.hpp"

#include "quordbusintf/enums.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace sdbusplus::xyz::openbmc_project::Software::Installed::server {

namespace {

constexpr std::string_view typePrefix =
    "xyz.openbmc_project.Software.Installed.InventoryType.InvType";
// Same order as InvType, since the enumerator is the index: Hardware is 2 and reads as the prefix,
// a dot and "Hardware".
constexpr std::array<std::string_view, 3> typeNames{"Unknown", "Software", "Hardware"};

void serve(bmc::dbus::Interface& iface, const char* name, const std::string& path)
{
    if (!iface.initialize()) {
        throw std::runtime_error(std::string("Cannot serve ") + name + " at " + path);
    }
}

} // namespace

Inventory::Inventory(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface))
{
    // This handler and the next return nothing, so the reply is empty; a lookup answers with the
    // string of the derived class.
    iface_->registerMethod("addProgCatalog", [this](std::string itemPath, std::string model,
                                                    std::string version, std::string purpose) {
        addProgCatalog(std::move(itemPath), std::move(model), std::move(version),
                       std::move(purpose));
    });
    iface_->registerMethod("removeProgCatalog", [this](std::string itemPath) {
        removeProgCatalog(std::move(itemPath));
    });
    iface_->registerMethod("progCatalogLookup", [this](std::string model) {
        return progCatalogLookup(std::move(model));
    });
    serve(*iface_, interface, path);
}

Inventory::~Inventory() = default;

std::string InventoryType::convertInvTypeToString(InvType value)
{
    return bmc::quordbusintf::enumToString(typePrefix, typeNames, value);
}

std::optional<InventoryType::InvType> InventoryType::convertStringToInvType(const std::string& text)
{
    // Text that is not exactly the prefix, a dot and one of the three names gives nullopt.
    return bmc::quordbusintf::enumFromString<InvType>(typePrefix, typeNames, text);
}

InventoryType::InventoryType(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path,
                             InvType initial)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface)), type_(initial)
{
    // type_ is already set from the argument, so the first value a reader can see is the initial
    // one and no setter call is needed after construction.
    inventoryTypeProperty_ =
        iface_->registerProperty("inventoryType", convertInvTypeToString(type_));
    serve(*iface_, interface, path);
}

InventoryType::~InventoryType() = default;

InventoryType::InvType InventoryType::inventoryType() const
{
    return type_;
}

InventoryType::InvType InventoryType::inventoryType(InvType value, bool skipSignal)
{
    // The conversion throws for a value outside the enumeration, so it comes before type_ changes.
    const auto text = convertInvTypeToString(value);
    type_ = value;
    // Quiet or not, the property gets the new text. A failure is logged, while type_ keeps the new
    // value and is returned.
    if (!(skipSignal ? inventoryTypeProperty_.setQuietly(text)
                     : inventoryTypeProperty_.set(text))) {
        std::fprintf(stderr, "Cannot set inventoryType at %s\n", iface_->path().c_str());
    }
    return type_;
}

InventoryType::InvType InventoryType::inventoryType(InvType value)
{
    return inventoryType(value, false);
}

} // namespace sdbusplus::xyz::openbmc_project::Software::Installed::server
