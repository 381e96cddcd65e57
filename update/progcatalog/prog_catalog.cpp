/*
 * Keeps a map from item path to item object and mirrors it on the bus, with one association on the
 * root object for each item. addProgCatalog checks the path and the purpose before it touches the
 * map, then either builds an item and publishes its association or refreshes the item already
 * there. An item holds its version, model and type as separate bus objects at its own path, and
 * replaces all three on a refresh. The map and the association list have to change together, as
 * removeProgCatalog finds the association again by the item path.
 */
#include "prog_catalog.hpp"

#include "dbus/errors.hpp"

#include <cstdio>
#include <cstring>
#include <utility>

namespace bmc::progcatalog {

namespace {

namespace sw = sdbusplus::xyz::openbmc_project::Software::server;

bool validElement(std::string_view element)
{
    // An empty element comes from a doubled or trailing slash, neither of which an object path may
    // have.
    if (element.empty()) {
        return false;
    }
    for (const char c : element) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

bool validItemPath(std::string_view itemPath)
{
    const std::string_view prefix = rootPath;
    // The root is 29 characters, so the shortest path accepted has 31: the root, a slash and one
    // character. The size test also keeps the index of the slash in range. That slash is what
    // refuses a sibling such as the root with "x/a" appended.
    if (itemPath.size() > maxItemPath || itemPath.size() <= prefix.size() + 1 ||
        !itemPath.starts_with(prefix) || itemPath[prefix.size()] != '/') {
        return false;
    }
    std::string_view rest = itemPath.substr(prefix.size() + 1);
    while (true) {
        const auto slash = rest.find('/');
        // At the last element `slash` is npos and substr takes all that is left. For "a//b" the
        // second round sees an empty element and refuses the path.
        if (!validElement(rest.substr(0, slash))) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(slash + 1);
    }
}

VersionPurpose purposeOf(const std::string& text)
{
    return sw::Version::convertVersionPurposeFromString(text);
}

// In the initializers `text` is the parameter. The base is initialized first and gets the text
// before it is moved into the member of the same name.
Version::Version(std::shared_ptr<dbus::Connection> bus, const std::string& path, std::string text,
                 VersionPurpose purpose)
    : sw::Version(std::move(bus), path, text, purpose), text(std::move(text))
{}

Model::Model(std::shared_ptr<dbus::Connection> bus, const std::string& path, std::string text)
    : sw::Model(std::move(bus), path, text), text(std::move(text))
{}

InventoryType::InventoryType(std::shared_ptr<dbus::Connection> bus, const std::string& path)
    : installed::InventoryType(std::move(bus), path, InvType::Software)
{}

// The base is built from `bus` before the pointer is moved into `bus_`, which is kept for the
// objects setSoftwareInfo makes later.
ProgCatalogObj::ProgCatalogObj(std::shared_ptr<dbus::Connection> bus, const std::string& path,
                               std::string model, std::string version, std::string purpose)
    : Definitions(bus, path, AssociationList{{"inventory", "activation", ""}}),
      model_(std::move(model)), version_(std::move(version)), purpose_(std::move(purpose)),
      bus_(std::move(bus)), path_(path)
{}

void ProgCatalogObj::setSoftwareInfo(const std::string& model, const std::string& version,
                                     const std::string& purposeText, VersionPurpose purpose)
{
    // The reset is not redundant: make_unique alone would build the new object while the old one
    // still held the same interface at the same path. The same goes for the model and the type
    // below.
    versionObject_.reset();
    versionObject_ = std::make_unique<Version>(bus_, path_, version, purpose);
    model_ = model;
    modelObject_.reset();
    modelObject_ = std::make_unique<Model>(bus_, path_, model);
    version_ = version;
    typeObject_.reset();
    typeObject_ = std::make_unique<InventoryType>(bus_, path_);
    purpose_ = purposeText;
}

ProgCatalog::ProgCatalog(std::shared_ptr<dbus::Connection> bus, const std::string& path)
    : object(bus, path), bus_(std::move(bus)), path_(path)
{}

void ProgCatalog::addProgCatalog(std::string itemPath, std::string model, std::string version,
                                 std::string purpose)
{
    if (!validItemPath(itemPath)) {
        throw sdbus::Error(dbus::errorInvalidArgs,
                           "Not a software item path below " + path_ + ": " + itemPath);
    }
    // Throws for an unknown purpose, which is why it runs before the lookup: a refused call leaves
    // both the map and the associations as they were.
    const VersionPurpose value = purposeOf(purpose);

    auto found = items_.find(itemPath);
    if (found == items_.end()) {
        auto item = std::make_unique<ProgCatalogObj>(bus_, itemPath, model, version, purpose);
        // The constructor only stores the texts; the version, model and type objects come into
        // being here, before the item enters the map.
        item->setSoftwareInfo(model, version, purpose, value);
        items_.emplace(itemPath, std::move(item));
        associations_.emplace_back("updateable", "software_version", itemPath);
        // Hands over the whole list, since the property on the root object is replaced and not
        // appended to.
        associations(associations_);
    } else {
        // The association from the first call still stands, so adding the same path again makes no
        // second one.
        found->second->setSoftwareInfo(model, version, purpose, value);
    }
    std::fprintf(
        stderr, "INFO: %s.%d: Add/Updating SW Inventory %s, Model %s, Version %s, Purpose %s\n",
        "addProgCatalog", 271, itemPath.c_str(), model.c_str(), version.c_str(), purpose.c_str());
}

void ProgCatalog::removeProgCatalog(std::string itemPath)
{
    auto found = items_.find(itemPath);
    if (found == items_.end()) {
        return;
    }
    // Destroys the item and, with it, the objects it owns.
    items_.erase(found);
    for (auto it = associations_.begin(); it != associations_.end();) {
        if (std::get<2>(*it) != itemPath) {
            ++it;
            continue;
        }
        // erase returns the entry after the removed one, so the loop does not advance again here.
        it = associations_.erase(it);
        associations(associations_);
        std::fprintf(stderr, "INFO: %s.%d: Removing SW Inventory %s\n", "removeProgCatalog", 291,
                     itemPath.c_str());
    }
}

std::string ProgCatalog::progCatalogLookup(std::string model)
{
    // Compares each item in turn, as the map is keyed by path and not by model; the case of
    // letters counts.
    for (const auto& [path, item] : items_) {
        if (item->model() == model) {
            return item->purpose();
        }
    }
    return sw::convertVersionPurposeToString(VersionPurpose::Unknown);
}

} // namespace bmc::progcatalog
