#pragma once

// The controller inventory publisher: the controller's two firmware
// components registered with the image validation at start (the controller
// module's with ctrl_flasher as its updater, the BMC's without one), and
// one present inventory item for the controller module.

#include "dbus/connection_fwd.hpp"
#include "dbus/server/version_purpose.hpp"
#include "imgcheck.hpp"
#include "item_publisher.hpp"

#include <memory>

namespace bmc::ctrlcatalog {

inline constexpr const char* busName = "xyz.openbmc_project.PELMA.Inventory";
inline constexpr const char* itemPath = "/xyz/openbmc_project/inventory/system/pelma";
inline constexpr const char* bmcPath = "/xyz/openbmc_project/inventory/system/bmc";
inline constexpr const char* interface = "xyz.openbmc_project.Inventory.Item.PELMA";

struct Registration
{
    const char* componentId;
    ValidateVLK::VersionPurpose purpose;
    const char* updater;
    const char* inventoryPath;
    const char* version;
};

// What is registered at start, in this order.
inline constexpr Registration registrations[] = {
    {"25227", ValidateVLK::VersionPurpose::PELMA, "ctrl_flasher", itemPath, "00.00.00.00"},
    {"110356", ValidateVLK::VersionPurpose::BMC, "", bmcPath, "0.0.0.0"},
};

// Makes the registrations; what the library throws goes to the caller.
void registerComponents();

// The item at itemPath (with the object manager above it), present for the
// life of the object. Throws itempub::SetupError.
class CtrlCatalog
{
public:
    explicit CtrlCatalog(dbus::Connection& conn);

private:
    int present_ = 1;
    itempub::Slot manager_;
    itempub::Slot object_;
};

} // namespace bmc::ctrlcatalog
