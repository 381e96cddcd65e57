#pragma once

// The PSU inventory publisher: the two power supplies as inventory items at
// /xyz/openbmc_project/inventory/system/psu1 and psu2, on a plain sd-bus
// object table. Another component writes each supply's component id and
// firmware version into its item; every such write registers the supply
// again with the image validation, with supply_flasher as its updater.

#include "dbus/connection_fwd.hpp"
#include "dbus/server/version_purpose.hpp"
#include "imgcheck.hpp"
#include "item_publisher.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <systemd/sd-bus.h>
#include <vector>

namespace bmc::supplycatalog {

inline constexpr const char* busName = "xyz.openbmc_project.PSU.Inventory";
inline constexpr const char* pathPrefix = "/xyz/openbmc_project/inventory/system/psu";
inline constexpr const char* interface = "xyz.openbmc_project.Inventory.Item.PowerSupply";
inline constexpr const char* updater = "supply_flasher";
inline constexpr const char* registrationVersion = "0.0.0.0";
inline constexpr ValidateVLK::VersionPurpose purpose = ValidateVLK::VersionPurpose::PSU;
inline constexpr std::size_t supplyCount = 2;

class SupplyCatalog;

// One supply's item, given to sd-bus as the object's data.
struct SupplyRecord
{
    int present = 0; // 0 or 1
    std::string componentId;
    std::string version;
    SupplyCatalog* catalog = nullptr;
};

// The image validation's two calls, as a write of a supply makes them.
class Registrar
{
public:
    virtual ~Registrar() = default;
    virtual void registerInventory(const std::string& componentId, const std::string& path,
                                   const std::string& version) = 0;
    virtual void deregisterInventory(const std::string& componentId, const std::string& path) = 0;
};

// The library's own (ValidateVLK), with the supplies' purpose and updater.
Registrar& libraryRegistrar();

// The supply a path names by its last character ('1' or '2'): 0 or 1, or
// -1 after reporting any other character.
int supplyIndex(const char* path);

// What a write of ComponentID (`writeComponentId`) or Version
// (`writeVersion`) does to the supply at `path`: its record and its
// registration. A refusal or failure of the library is reported and the
// write stands. Returns the properties whose value changed.
std::vector<const char*> writeComponentId(SupplyRecord& record, const std::string& path,
                                          const std::string& text, Registrar& registrar);
std::vector<const char*> writeVersion(SupplyRecord& record, const std::string& path,
                                      const std::string& text, Registrar& registrar);

class SupplyCatalog
{
public:
    // Adds the object manager, registers each supply (with an empty
    // component id) and publishes its item. Throws itempub::SetupError.
    explicit SupplyCatalog(std::shared_ptr<dbus::Connection> conn);
    ~SupplyCatalog();
    SupplyCatalog(const SupplyCatalog&) = delete;
    SupplyCatalog& operator=(const SupplyCatalog&) = delete;

    const SupplyRecord& record(std::size_t index) const { return records_.at(index); }
    dbus::Connection& connection() { return *conn_; }

    // sd-bus property-set handlers of ComponentID and Version.
    static int set_handler(sd_bus* bus, const char* path, const char* iface, const char* property,
                           sd_bus_message* value, void* data, sd_bus_error* error) noexcept;
    static int set_handler_version(sd_bus* bus, const char* path, const char* iface,
                                   const char* property, sd_bus_message* value, void* data,
                                   sd_bus_error* error) noexcept;

private:
    // The record of the supply whose number ends `path`, or null after
    // reporting any other last character.
    static SupplyRecord* recordFor(void* data, const char* path);
    // The checks and reading of a write: < 0 with `error` set, else 0 and
    // the record and text.
    static int startWrite(sd_bus_message* value, void* data, const char* path, const char* what,
                          sd_bus_error* error, SupplyRecord*& record, std::string& text);

    std::shared_ptr<dbus::Connection> conn_;
    std::array<SupplyRecord, supplyCount> records_;
    itempub::Slot manager_;
    std::array<itempub::Slot, supplyCount> objects_;
};

// The item path of supply `number` (1 or 2).
std::string supplyPath(std::size_t number);

} // namespace bmc::supplycatalog
