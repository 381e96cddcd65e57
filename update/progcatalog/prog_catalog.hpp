#pragma once

// The software inventory: one item object per installed software, added,
// refreshed and removed by the update components through the root object
// /xyz/openbmc_project/software, each carrying its version with the
// version's purpose, its model and its inventory type, and linked to the
// root by associations.

#include "dbus/connection_fwd.hpp"
#include "dbus/server/association_definitions.hpp"
#include "dbus/server/software_model.hpp"
#include "dbus/server/software_version.hpp"
#include "quordbusintf/object.hpp"
#include "quordbusintf/software_installed.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace bmc::progcatalog {

inline constexpr const char* busName = "xyz.openbmc_project.Software.Installed.Inventory";
inline constexpr const char* rootPath = "/xyz/openbmc_project/software";
// The longest item path served.
inline constexpr std::size_t maxItemPath = 255;

using Definitions = sdbusplus::xyz::openbmc_project::Association::server::Definitions;
using AssociationList = Definitions::AssociationList;
using VersionPurpose = sdbusplus::xyz::openbmc_project::Software::server::VersionPurpose;
namespace installed = sdbusplus::xyz::openbmc_project::Software::Installed::server;

// Whether `itemPath` may name an item: a valid object path below the root
// (not the root itself), at most maxItemPath long.
bool validItemPath(std::string_view itemPath);

// The purpose a text names; an sdbus::Error InvalidArgs for any other text.
VersionPurpose purposeOf(const std::string& text);

// The item's interfaces, each holding a copy of the text it was made from.
class Version : public sdbusplus::xyz::openbmc_project::Software::server::Version
{
public:
    Version(std::shared_ptr<dbus::Connection> bus, const std::string& path, std::string text,
            VersionPurpose purpose);
    const std::string text;
};

class Model : public sdbusplus::xyz::openbmc_project::Software::server::Model
{
public:
    Model(std::shared_ptr<dbus::Connection> bus, const std::string& path, std::string text);
    const std::string text;
};

class InventoryType : public installed::InventoryType
{
public:
    InventoryType(std::shared_ptr<dbus::Connection> bus, const std::string& path);
};

// One software item at its item path.
class ProgCatalogObj : public Definitions
{
public:
    // The item with its association to the activation; its software
    // information follows with setSoftwareInfo().
    ProgCatalogObj(std::shared_ptr<dbus::Connection> bus, const std::string& path,
                   std::string model, std::string version, std::string purpose);

    // Replaces the version, model and type objects (each old one leaves the
    // bus before its replacement comes) and keeps the texts. `purpose` is
    // the value `purposeText` names.
    void setSoftwareInfo(const std::string& model, const std::string& version,
                         const std::string& purposeText, VersionPurpose purpose);

    const std::string& model() const { return model_; }
    const std::string& version() const { return version_; }
    const std::string& purpose() const { return purpose_; }

private:
    std::string model_;
    std::string version_;
    std::string purpose_;
    std::shared_ptr<dbus::Connection> bus_;
    std::string path_;
    std::unique_ptr<Version> versionObject_;
    std::unique_ptr<Model> modelObject_;
    std::unique_ptr<InventoryType> typeObject_;
};

// The root object: the inventory's methods and an association to every item.
class ProgCatalog : public sdbusplus::server::object::object<Definitions, installed::Inventory>
{
public:
    ProgCatalog(std::shared_ptr<dbus::Connection> bus, const std::string& path);

    // Creates or refreshes the item. A path that may not name an item or a
    // purpose that names none is refused (InvalidArgs) before anything
    // changes.
    void addProgCatalog(std::string itemPath, std::string model, std::string version,
                        std::string purpose) override;
    // Removes the item and its association; an unknown path is ignored.
    void removeProgCatalog(std::string itemPath) override;
    // The purpose text of the first item (in path order) with `model`; the
    // text of purpose Unknown when none has it.
    std::string progCatalogLookup(std::string model) override;

    const std::map<std::string, std::unique_ptr<ProgCatalogObj>>& items() const { return items_; }

private:
    std::shared_ptr<dbus::Connection> bus_;
    std::string path_;
    std::map<std::string, std::unique_ptr<ProgCatalogObj>> items_;
    AssociationList associations_;
};

} // namespace bmc::progcatalog
