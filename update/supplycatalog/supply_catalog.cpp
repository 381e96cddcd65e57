/*
 * Publishes an object for each power supply on D-Bus and keeps its registration with the
 * validation library in step with what clients write. A write passes from the sd-bus handler
 * through startWrite, which checks the sender, reads the text and finds the record, to
 * writeComponentId or writeVersion. Those deregister first, then store and register again if the
 * supply is present, and return the names of the properties that changed for announce to signal.
 * The records belong to the catalog and point back to it, and the library is reached through the
 * Registrar interface, so the write functions also work without it.
 */
#include "supply_catalog.hpp"

#include "dbus/connection.hpp"
#include "dbus/errors.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace bmc::supplycatalog {

namespace {

// data is the SupplyRecord handed over when the object was added. The value goes through an int
// because sd-bus expects one for the type "b" in a variable argument list.
int getPresent(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
               sd_bus_error*) noexcept
{
    const int present = static_cast<SupplyRecord*>(data)->present;
    return sd_bus_message_append(reply, "b", present);
}

int getComponentId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                   void* data, sd_bus_error*) noexcept
{
    return sd_bus_message_append(reply, "s", static_cast<SupplyRecord*>(data)->componentId.c_str());
}

int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
               sd_bus_error*) noexcept
{
    return sd_bus_message_append(reply, "s", static_cast<SupplyRecord*>(data)->version.c_str());
}

// The flag only declares that changes are signalled; sending the signal is left to announce.
constexpr uint64_t announced = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
// Writers are checked by the handlers themselves (root and our own uid), so
// sd-bus's capability check, which asks the bus on every call, is off.
constexpr uint64_t writable = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE | SD_BUS_VTABLE_UNPRIVILEGED;

// The offsets are 0, so getters and setters receive the record's own address as their data.
const sd_bus_vtable supplyVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Present", "b", getPresent, 0, announced),
    SD_BUS_WRITABLE_PROPERTY("ComponentID", "s", getComponentId, SupplyCatalog::set_handler, 0,
                             writable),
    SD_BUS_WRITABLE_PROPERTY("Version", "s", getVersion, SupplyCatalog::set_handler_version, 0,
                             writable),
    SD_BUS_VTABLE_END,
};

// PropertiesChanged for the properties that changed; a failure is reported
// (the write itself stands).
void announce(sd_bus* bus, const char* path, std::vector<const char*> changed)
{
    if (changed.empty()) {
        return;
    }
    // sd-bus expects a list that ends with a null pointer. The vector was passed by value, so the
    // caller's list is not altered.
    changed.push_back(nullptr);
    const int r = sd_bus_emit_properties_changed_strv(bus, path, interface,
                                                      const_cast<char**>(changed.data()));
    if (r < 0) {
        std::fprintf(stderr, "Cannot announce the change of %s: %s\n", path, std::strerror(-r));
    }
}

// Adds the fixed purpose and updater to each call. Exceptions of the library pass through to the
// constructor or the write functions, which catch them.
class LibraryRegistrar : public Registrar
{
public:
    void registerInventory(const std::string& componentId, const std::string& path,
                           const std::string& version) override
    {
        ValidateVLK::registerInventory(componentId, purpose, updater, path, version);
    }
    void deregisterInventory(const std::string& componentId, const std::string& path) override
    {
        ValidateVLK::deregisterInventory(componentId, purpose, updater, path);
    }
};

void reportLibraryError(const std::exception& e)
{
    std::fprintf(stderr, "set_handler: exception thrown by registerInventory(): %s\n", e.what());
}

// An error reply for what escaped a handler.
int failed(sd_bus_error* error, const char* what) noexcept
{
    // sd_bus_error_setf returns a negative error number, so a handler can return this result as it
    // is.
    return sd_bus_error_setf(error, dbus::errorFailed, "%s failed", what);
}

// The character only labels log lines; an empty path gets a question mark because back() on an
// empty string is undefined.
char digitOf(const std::string& path)
{
    return path.empty() ? '?' : path.back();
}

} // namespace

// Supplies are numbered from 1, so record 0 has the path ending in 1; supplyIndex makes the
// opposite conversion.
std::string supplyPath(std::size_t number)
{
    return std::string(pathPrefix) + std::to_string(number);
}

// For each supply, the record is filled in and registered before its object is added. A library
// exception is caught inside the loop, so one supply's failure does not keep the next from being
// published.
SupplyCatalog::SupplyCatalog(std::shared_ptr<dbus::Connection> conn) : conn_(std::move(conn))
{
    manager_ = itempub::addObjectManager(*conn_, itempub::managerPath);

    for (std::size_t i = 0; i < supplyCount; ++i) {
        SupplyRecord& record = records_[i];
        // The handlers reach the catalog through this pointer, so it must be set before the object
        // is added, and the catalog must stay at its address while the objects exist.
        record.catalog = this;
        const std::string path = supplyPath(i + 1);
        record.present = 0;
        try {
            libraryRegistrar().registerInventory(record.componentId, path, registrationVersion);
        } catch (const std::exception& e) {
            // A refusal (std::logic_error) or a failure of the library: the
            // supply is published all the same.
            std::fprintf(stderr, "Exception thrown by registerInventory(): %s\n", e.what());
        }
        objects_[i] = itempub::addObject(*conn_, path, interface, supplyVtable, &record);
    }
}

SupplyCatalog::~SupplyCatalog() = default;

// The path selects the record and data merely leads to the catalog: a path ending in 2 gives
// records_[1], whichever record data points to. The result is null when supplyIndex rejects the
// path.
SupplyRecord* SupplyCatalog::recordFor(void* data, const char* path)
{
    const int index = supplyIndex(path);
    if (index < 0) {
        return nullptr;
    }
    return &static_cast<SupplyRecord*>(data)->catalog->records_[static_cast<std::size_t>(index)];
}

// The steps both setters share. A negative result means refused or unreadable and is to be
// returned at once; 0 means text is filled, but record may still be null.
int SupplyCatalog::startWrite(sd_bus_message* value, void* data, const char* path, const char* what,
                              sd_bus_error* error, SupplyRecord*& record, std::string& text)
{
    auto& own = *static_cast<SupplyRecord*>(data);
    // The sender is checked before the value is read or a record looked up, so a refused caller
    // changes nothing.
    if (!own.catalog->connection().senderPrivileged(value)) {
        return sd_bus_error_set(error, dbus::errorAccessDenied, "Not allowed for this caller");
    }
    const char* read = nullptr;
    if (const int r = sd_bus_message_read(value, "s", &read); r < 0) {
        std::fprintf(stderr, "%s: Error in sd_bus_message_read(), error code = %d\n", what, r);
        return r;
    }
    // The string read belongs to the message, so it is copied into text for use after this
    // function returns.
    text = read != nullptr ? read : "";
    record = recordFor(data, path);
    return 0;
}

// sd-bus is C code and the handler is noexcept, so an exception leaving it would end the process;
// the catch-all turns it into an error reply instead.
int SupplyCatalog::set_handler(sd_bus* bus, const char* path, const char*, const char* property,
                               sd_bus_message* value, void* data, sd_bus_error* error) noexcept
{
    try {
        std::fprintf(stderr, "property set request for %s:%s\n", path, property);
        SupplyRecord* record = nullptr;
        std::string text;
        if (const int r = startWrite(value, data, path, "set_handler", error, record, text);
            r < 0) {
            return r;
        }
        // supplyIndex has already reported the path, so the handler ends without an error and
        // without touching any record.
        if (record == nullptr) {
            return 0;
        }
        // The record is fully updated before the signal goes out, so a client that reads back on
        // the signal gets the new value.
        announce(bus, path, writeComponentId(*record, path, text, libraryRegistrar()));
        return 1;
    } catch (...) {
        return failed(error, "Writing ComponentID");
    }
}

// Follows the same course as set_handler, but writes the version.
int SupplyCatalog::set_handler_version(sd_bus* bus, const char* path, const char*,
                                       const char* property, sd_bus_message* value, void* data,
                                       sd_bus_error* error) noexcept
{
    try {
        std::fprintf(stderr, "property set request for %s:%s\n", path, property);
        SupplyRecord* record = nullptr;
        std::string text;
        if (const int r = startWrite(value, data, path, "set_handler_version", error, record, text);
            r < 0) {
            return r;
        }
        if (record == nullptr) {
            return 0;
        }
        announce(bus, path, writeVersion(*record, path, text, libraryRegistrar()));
        return 1;
    } catch (...) {
        return failed(error, "Writing Version");
    }
}

// One registrar serves the constructor and both handlers; it holds no state and is created on
// first use.
Registrar& libraryRegistrar()
{
    static LibraryRegistrar registrar;
    return registrar;
}

// Looks at the last character alone: '1' gives 0, '2' gives 1, anything else -1. The path must not
// be null. The number reported is the distance from '1', so a path ending in 3 prints 2.
int supplyIndex(const char* path)
{
    const std::size_t length = std::strlen(path);
    const char last = length > 0 ? path[length - 1] : '\0';
    if (last != '1' && last != '2') {
        std::fprintf(stderr, " Invalid PSU:%d\n", last - '1');
        return -1;
    }
    return last - '1';
}

// Writing "X" to an absent supply with an empty ID deregisters the empty ID, stores "X", registers
// it and returns Present and ComponentID. Writing "" later only deregisters "X" and returns
// Present, with "X" kept in the record.
std::vector<const char*> writeComponentId(SupplyRecord& record, const std::string& path,
                                          const std::string& text, Registrar& registrar)
{
    const int wasPresent = record.present;
    const std::string oldId = record.componentId;
    // Set outside the try block, so presence follows the text even when the library throws.
    record.present = text.empty() ? 0 : 1;
    try {
        // This must come before the new ID is stored, as the library is told the old one. If it
        // throws, the rest of the block is skipped and the old ID stays.
        registrar.deregisterInventory(record.componentId, path);
        if (record.present != 0) {
            std::fprintf(stdout,
                         "set_handler: registerInventory for PSU%c with component ID = %s\n",
                         digitOf(path), text.c_str());
            std::fflush(stdout);
            // Stored before the registration, so a failure there leaves the new ID in the record
            // and it is still announced.
            record.componentId = text;
            registrar.registerInventory(record.componentId, path, registrationVersion);
        }
    } catch (const std::exception& e) {
        reportLibraryError(e);
    }
    // The comparison with the saved values means that writing the same ID again registers anew but
    // announces nothing.
    std::vector<const char*> changed;
    if (record.present != wasPresent) {
        changed.push_back("Present");
    }
    if (record.componentId != oldId) {
        changed.push_back("ComponentID");
    }
    return changed;
}

// For a supply that is not present, the call only deregisters and the text is not stored.
// Otherwise the new version is stored and registered under the unchanged component ID.
std::vector<const char*> writeVersion(SupplyRecord& record, const std::string& path,
                                      const std::string& text, Registrar& registrar)
{
    const std::string oldVersion = record.version;
    try {
        registrar.deregisterInventory(record.componentId, path);
        if (record.present != 0) {
            std::fprintf(stdout, "set_handler: registerInventory for PSU%c with version ID = %s\n",
                         digitOf(path), text.c_str());
            std::fflush(stdout);
            record.version = text;
            // Registers with the version just written, where writeComponentId uses
            // registrationVersion.
            registrar.registerInventory(record.componentId, path, record.version);
        }
    } catch (const std::exception& e) {
        reportLibraryError(e);
    }
    if (record.version != oldVersion) {
        // The name is a string literal, so the pointer stays valid after the return.
        return {"Version"};
    }
    return {};
}

} // namespace bmc::supplycatalog
