/*
 * Puts interfaces with methods, signals and properties on the bus through sd-bus. Members are
 * first collected in a Pending record, then initialize() sorts them, takes a VTable shared by
 * interfaces with the same members, and registers it with the Interface itself as userdata. From
 * then on sd-bus enters through Callbacks, which look a member up by name and run the object at
 * the same position in methods_ or properties_, so the table's name lists and those two vectors
 * must keep one order. Members have to be registered before initialize() succeeds, and an
 * interface once removed cannot be initialized again. ObjectServer creates interfaces and holds
 * the object managers that InterfacesAdded and InterfacesRemoved depend on.
 */
#include "dbus/interface.hpp"

#include "dbus/connection.hpp"
#include "sdbus_access.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sdbus-c++/Flags.h>
#include <string_view>
#include <systemd/sd-bus.h>

namespace bmc::dbus {

namespace detail {

// The members registered so far, until initialize().
struct Pending
{
    struct Entry
    {
        std::string name;
        uint8_t kind; // Interface::Kind
        std::string signature;
        // For a method the signature of its reply; for a property only a marker, "w" when writable
        // and empty when not.
        std::string result;
        uint64_t flags;
        // Of properties_ or methods_, as registered.
        std::size_t index;
    };

    std::string interface;
    // In registration order, which initialize() still needs for announcing after it has sorted
    // everything else.
    std::vector<Entry> entries;
};

// The sd-bus table of an interface's members, with the names and
// signatures it points to: methods, signals and properties, each by name
// (the order sdbus-c++ gives them, so introspection reads the same).
// Interfaces whose members are alike (every sensor of a kind) share one.
struct VTable
{
    std::string interface;
    // Owned strings the table points to; never resized once it is built.
    std::vector<std::string> strings;
    // Holds nothing that belongs to a single interface, which is why it can be shared. sd-bus
    // keeps a pointer to it, so an Interface must hold its VTable for as long as its slot exists.
    std::vector<sd_bus_vtable> table;
    // Sorted by name; position i here belongs to methods_[i] of each interface using the table,
    // and propertyNames pairs with properties_ in the same way.
    std::vector<const char*> methodNames;
    std::vector<const char*> propertyNames;
};

// Entry points that sd-bus calls. They are static, with the C signatures the table wants, and
// learn from userdata which Interface is meant.
struct Callbacks
{
    static int method(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int get(sd_bus* bus, const char* path, const char* interface, const char* property,
                   sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int set(sd_bus* bus, const char* path, const char* interface, const char* property,
                   sd_bus_message* value, void* userdata, sd_bus_error* error);
};

} // namespace detail

namespace {

using Kind = uint8_t;
// The numbers matter: initialize() sorts by them, which puts methods before signals before
// properties, and writes them as a digit into the cache key.
constexpr Kind kindMethod = 0;
constexpr Kind kindSignal = 1;
constexpr Kind kindProperty = 2;

// The flags sdbus-c++ gives the same members, so that the bus sees the
// same table (sd-bus's own privilege check off: the layer checks callers).
uint64_t propertyFlags(Perm perm)
{
    sdbus::Flags flags;
    flags.set(perm == Perm::constant ? sdbus::Flags::CONST_PROPERTY_VALUE
                                     : sdbus::Flags::EMITS_CHANGE_SIGNAL);
    // Both writable kinds look alike to sd-bus; the difference between them is enforced in
    // Callbacks::set.
    return perm == Perm::writable || perm == Perm::writableByAnyone
               ? flags.toSdBusWritablePropertyFlags()
               : flags.toSdBusPropertyFlags();
}

// Where in a table's sorted names `name` is, or -1.
long indexOf(const std::vector<const char*>& names, const char* name)
{
    // Binary search, so the names must be in strcmp order. The std::string comparison used for
    // sorting in initialize() gives that order for names without an embedded null.
    const auto it =
        std::lower_bound(names.begin(), names.end(), name,
                         [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    if (it == names.end() || std::strcmp(*it, name) != 0) {
        return -1;
    }
    return it - names.begin();
}

void setError(sd_bus_error* error, const sdbus::Error& e)
{
    // sd-bus copies both strings, so the exception may go away afterwards.
    sd_bus_error_set(error, e.getName().c_str(), e.getMessage().c_str());
}

// Runs `fn`; what it throws becomes the error of the call (nothing thrown
// crosses into sd-bus).
template <typename Fn>
int guarded(sd_bus_error* error, Fn&& fn)
{
    try {
        // sdbus::Error is itself a std::exception and has to be caught first, or its D-Bus error
        // name would be replaced by the general errorFailed.
        fn();
    } catch (const sdbus::Error& e) {
        setError(error, e);
    } catch (const std::exception& e) {
        sd_bus_error_set(error, errorFailed, e.what());
    } catch (...) {
        sd_bus_error_set(error, errorFailed, "Unknown error");
    }
    // Returned after a failure too: sd-bus looks at the filled error structure when the callback's
    // result is not negative, and answers the caller with that error.
    return 1;
}

// The tables in use, by their members: one per kind of interface.
class VTableCache
{
public:
    // Returns the live table for `key` or builds one. The mutex is held while `make` runs, so two
    // threads cannot build the same table twice, and `make` must not call back into the cache.
    std::shared_ptr<const detail::VTable> get(const std::string& key,
                                              const std::function<detail::VTable()>& make)
    {
        std::lock_guard lock(mutex_);
        if (auto it = tables_.find(key); it != tables_.end()) {
            if (auto existing = it->second.lock()) {
                return existing;
            }
        }
        // Reached when the key is unknown or its table has died. Dead entries are cleared only
        // here, so the map does not keep growing with interfaces that come and go.
        std::erase_if(tables_, [](const auto& entry) { return entry.second.expired(); });
        auto made = std::make_shared<const detail::VTable>(make());
        tables_[key] = made;
        return made;
    }

private:
    std::mutex mutex_;
    // Weak, so a table lives only as long as the interfaces using it.
    std::map<std::string, std::weak_ptr<const detail::VTable>, std::less<>> tables_;
};

VTableCache& vtables()
{
    static VTableCache cache;
    return cache;
}

// The table of `entries`, sorted as it is to be.
detail::VTable makeVTable(const std::string& interface,
                          const std::vector<detail::Pending::Entry*>& entries)
{
    detail::VTable v;
    v.interface = interface;
    // At most three strings are kept per entry: name, signature and result. Reserving them up
    // front is required, because a reallocation would move short strings and leave the table with
    // dangling pointers. Moving the finished VTable is fine, since the vector's buffer moves as a
    // whole.
    v.strings.reserve(entries.size() * 3);
    v.table.reserve(entries.size() + 2);
    auto keep = [&](const std::string& s) {
        v.strings.push_back(s);
        return v.strings.back().c_str();
    };
    // Start and end markers are the two extra elements reserved above; sd-bus reads the array
    // until the end marker.
    v.table.push_back(SD_BUS_VTABLE_START(sdbus::Flags{}.toSdBusInterfaceFlags()));
    for (const auto* e : entries) {
        const char* name = keep(e->name);
        const char* signature = keep(e->signature);
        switch (e->kind) {
            case kindMethod:
                v.methodNames.push_back(name);
                v.table.push_back(SD_BUS_METHOD(name, signature, keep(e->result),
                                                &detail::Callbacks::method, e->flags));
                break;
            case kindSignal:
                v.table.push_back(SD_BUS_SIGNAL(name, signature, e->flags));
                break;
            default:
                v.propertyNames.push_back(name);
                if ((e->flags & SD_BUS_VTABLE_PROPERTY_CONST) == 0 && !e->result.empty()) {
                    v.table.push_back(
                        SD_BUS_WRITABLE_PROPERTY(name, signature, &detail::Callbacks::get,
                                                 &detail::Callbacks::set, 0, e->flags));
                } else {
                    v.table.push_back(
                        SD_BUS_PROPERTY(name, signature, &detail::Callbacks::get, 0, e->flags));
                }
                break;
        }
    }
    v.table.push_back(SD_BUS_VTABLE_END);
    return v;
}

} // namespace

namespace detail {

int Callbacks::method(sd_bus_message* m, void* userdata, sd_bus_error* error)
{
    auto& owner = *static_cast<Interface*>(userdata);
    return guarded(error, [&] {
        const long at = indexOf(owner.vtable_->methodNames, sd_bus_message_get_member(m));
        if (at < 0) {
            throw sdbus::Error("org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
        }
        auto call = access::methodCall(m, owner.conn_->messageAccess());
        // Lets requireCaller() see who is calling while the handler runs. It points to a local, so
        // it is cleared on both the normal and the throwing path. The handler must leave the
        // Interface alive, as it is written to afterwards.
        owner.current_ = &call;
        try {
            owner.methods_[static_cast<std::size_t>(at)]->call(owner, call);
        } catch (...) {
            owner.current_ = nullptr;
            throw;
        }
        owner.current_ = nullptr;
    });
}

int Callbacks::get(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                   void* userdata, sd_bus_error* error)
{
    auto& owner = *static_cast<Interface*>(userdata);
    return guarded(error, [&] {
        const long at = indexOf(owner.vtable_->propertyNames, property);
        if (at < 0) {
            throw sdbus::Error(errorUnknownProperty, "Unknown property");
        }
        auto message = access::propertyGetReply(reply, owner.conn_->messageAccess());
        // Appends the value to the reply. This also serves sd-bus when it collects values for
        // PropertiesChanged and InterfacesAdded, not just a peer's Get.
        owner.properties_[static_cast<std::size_t>(at)]->read(message);
    });
}

int Callbacks::set(sd_bus*, const char*, const char*, const char* property, sd_bus_message* value,
                   void* userdata, sd_bus_error* error)
{
    auto& owner = *static_cast<Interface*>(userdata);
    return guarded(error, [&] {
        const long at = indexOf(owner.vtable_->propertyNames, property);
        if (at < 0) {
            throw sdbus::Error(errorUnknownProperty, "Unknown property");
        }
        auto& p = *owner.properties_[static_cast<std::size_t>(at)];
        auto message = access::propertySetCall(value, owner.conn_->messageAccess());
        owner.current_ = &message;
        bool changed = false;
        try {
            // Checked before the write, so a refused caller changes nothing. Properties that are
            // not writable never get here, because their table entry has no setter; what is left
            // besides Perm::writable is writableByAnyone.
            owner.requireCaller(p.perm == Perm::writable ? Caller::privileged : Caller::anyone);
            changed = p.writeOutside(message);
        } catch (...) {
            owner.current_ = nullptr;
            throw;
        }
        owner.current_ = nullptr;
        // A write that left the value as it was sends no signal.
        if (changed) {
            owner.announce(p.name);
        }
    });
}

} // namespace detail

std::shared_ptr<Interface> Interface::create(std::shared_ptr<Connection> conn,
                                             const std::string& path, const std::string& name)
{
    return std::make_shared<Interface>(Private{}, std::move(conn), path, name);
}

Interface::Interface(Private, std::shared_ptr<Connection> conn, const std::string& path,
                     const std::string& name)
    : conn_(std::move(conn)), path_(path), pending_(std::make_unique<detail::Pending>())
{
    pending_->interface = name;
}

Interface::~Interface()
{
    // remove() may throw, and an exception leaving a destructor would end the process.
    try {
        remove();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot withdraw %s at %s: %s\n", name().c_str(), path_.c_str(),
                     e.what());
    }
    // Does nothing after a normal remove(), which leaves slot_ null. If remove() was cut short,
    // this still stops sd-bus from calling into a destroyed object, and it runs before vtable_ is
    // released.
    sd_bus_slot_unref(slot_);
}

const std::string& Interface::name() const
{
    // initialize() sets vtable_ before it drops pending_, so one of the two is there at any time.
    return vtable_ ? vtable_->interface : pending_->interface;
}

// Records a member and returns false when the name is taken, even by a member of another kind. The
// caller's flags count for properties only; methods and signals get theirs here.
bool Interface::add(const std::string& member, Kind kind, std::string signature, std::string result,
                    uint64_t flags)
{
    auto& entries = pending_->entries;
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const auto& e) { return e.name == member; })) {
        return false;
    }
    // The index is the vector's size before the object is appended: the third property gets 2. So
    // the caller has to append the object right after a true result, as addProperty() does.
    // Signals have no object and stay at 0.
    std::size_t index = 0;
    uint8_t k = kindProperty;
    switch (kind) {
        case Kind::method:
            index = methods_.size();
            k = kindMethod;
            flags = sdbus::Flags{}.toSdBusMethodFlags();
            break;
        case Kind::signal:
            k = kindSignal;
            flags = sdbus::Flags{}.toSdBusSignalFlags();
            break;
        case Kind::property:
            index = properties_.size();
            break;
    }
    entries.push_back({member, k, std::move(signature), std::move(result), flags, index});
    return true;
}

bool Interface::addProperty(const std::string& member,
                            std::unique_ptr<detail::PropertyBase> property, std::string signature)
{
    const Perm perm = property->perm;
    const bool writable = perm == Perm::writable || perm == Perm::writableByAnyone;
    // A writable property is told apart in the table by a non-empty result.
    if (!add(member, Kind::property, std::move(signature), writable ? "w" : "",
             propertyFlags(perm))) {
        return false;
    }
    properties_.push_back(std::move(property));
    return true;
}

// Before the table exists properties_ is in registration order and is reached through the entry's
// index; afterwards it is in table order and is searched by name.
detail::PropertyBase* Interface::findProperty(const std::string& member) const
{
    if (vtable_) {
        const long at = indexOf(vtable_->propertyNames, member.c_str());
        return at < 0 ? nullptr : properties_[static_cast<std::size_t>(at)].get();
    }
    if (!pending_) {
        return nullptr;
    }
    for (const auto& e : pending_->entries) {
        if (e.kind == kindProperty && e.name == member) {
            return properties_[e.index].get();
        }
    }
    return nullptr;
}

// Returns true when the interface is already on the bus and false once it was removed, even if
// that was before it was ever initialized.
bool Interface::initialize(bool announceAll)
{
    if (initialized_ || removed_) {
        return initialized_;
    }
    // Skipped when an earlier attempt got this far but failed to register: the members are already
    // in table order, and moving them by their registration index again would mix them up.
    if (!vtable_) {
        // The table's order: methods, signals, properties, each by name.
        std::vector<detail::Pending::Entry*> sorted;
        for (auto& e : pending_->entries) {
            sorted.push_back(&e);
        }
        // With methods Set and Get and property Value registered in that order, the result is Get,
        // Set, Value; Get has index 1 and so moves to the front of methods_.
        std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
            return a->kind != b->kind ? a->kind < b->kind : a->name < b->name;
        });
        // The key spells out everything that goes into the table, so equal keys mean
        // interchangeable tables. The separators keep fields apart: without them name "ab" with
        // signature "s" and name "a" with signature "bs" would read the same.
        std::string key = pending_->interface;
        for (const auto* e : sorted) {
            key += '\n';
            key += static_cast<char>('0' + e->kind);
            key += e->name;
            key += '\0';
            key += e->signature;
            key += '\0';
            key += e->result;
            key += '\0';
            key += std::to_string(e->flags);
        }
        vtable_ = vtables().get(key, [&] { return makeVTable(pending_->interface, sorted); });

        std::vector<std::unique_ptr<detail::PropertyBase>> properties;
        std::vector<std::unique_ptr<detail::MethodBase>> methods;
        for (const auto* e : sorted) {
            if (e->kind == kindMethod) {
                methods.push_back(std::move(methods_[e->index]));
            } else if (e->kind == kindProperty) {
                properties.push_back(std::move(properties_[e->index]));
            }
        }
        for (std::size_t i = 0; i < properties.size(); ++i) {
            // Points into the shared table's strings, which vtable_ keeps alive, so the name can
            // be passed to announce() as it is.
            properties[i]->name = vtable_->propertyNames[i];
        }
        properties_ = std::move(properties);
        methods_ = std::move(methods);
    }
    // From here sd-bus holds `this`, and the callbacks may run. The members must therefore already
    // be in table order, and emitting InterfacesAdded below reads the property values through
    // them.
    const int r = sd_bus_add_object_vtable(conn_->sdBus(), &slot_, path_.c_str(),
                                           vtable_->interface.c_str(), vtable_->table.data(), this);
    if (r < 0) {
        // vtable_ and pending_ stay, so initialize() can be called again.
        slot_ = nullptr;
        return false;
    }
    initialized_ = true;
    // Fails when no object manager covers this path: nobody to tell.
    char* names[] = {const_cast<char*>(vtable_->interface.c_str()), nullptr};
    (void)sd_bus_emit_interfaces_added_strv(conn_->sdBus(), path_.c_str(), names);
    if (announceAll) {
        // In the order the properties were registered.
        for (const auto& e : pending_->entries) {
            if (e.kind != kindProperty) {
                continue;
            }
            // Looked up by name because the entry's index refers to the order before sorting. The
            // name is in the table, so the search cannot return -1.
            auto& p = *properties_[static_cast<std::size_t>(
                indexOf(vtable_->propertyNames, e.name.c_str()))];
            // A constant is part of the interface's introspection, not announced.
            if (p.perm != Perm::constant) {
                announce(p.name);
            }
        }
    }
    // Only now, as the loop above still reads the entries.
    pending_.reset();
    conn_->kick();
    return true;
}

void Interface::remove()
{
    if (removed_) {
        return;
    }
    // Set before the check below, so that removing an interface that was never initialized also
    // bars it from being initialized later.
    removed_ = true;
    if (!initialized_) {
        return;
    }
    initialized_ = false;
    // Fails when no object manager covers this path.
    char* names[] = {const_cast<char*>(vtable_->interface.c_str()), nullptr};
    (void)sd_bus_emit_interfaces_removed_strv(conn_->sdBus(), path_.c_str(), names);
    // The unref returns null, which makes the destructor's own unref harmless. The members and the
    // table stay, so findProperty() still works on a removed interface.
    slot_ = sd_bus_slot_unref(slot_);
    conn_->kick();
}

// sd-bus fetches the value through Callbacks::get while it builds the signal, so the new value
// must be stored before this is called. vtable_ must exist as well.
void Interface::announce(const char* member)
{
    char* names[] = {const_cast<char*>(member), nullptr};
    const int r = sd_bus_emit_properties_changed_strv(conn_->sdBus(), path_.c_str(),
                                                      vtable_->interface.c_str(), names);
    if (r < 0) {
        // sd-bus returns negative errno values, hence the sign change.
        throw errnoError(-r, "Failed to emit PropertiesChanged signal");
    }
    conn_->kick();
}

sdbus::Signal Interface::newSignal(const std::string& member)
{
    return conn_->newSignal(path_, name(), member);
}

void Interface::sent()
{
    conn_->kick();
}

void Interface::requireCaller(Caller who) const
{
    if (who == Caller::anyone) {
        return;
    }
    const sdbus::Message* message = currentMessage();
    // Without a call in progress there is no sender to judge, and a privileged check then fails
    // instead of passing.
    if (message == nullptr || !conn_->senderPrivileged(*message)) {
        throw sdbus::Error(errorAccessDenied, "Not allowed for this caller");
    }
}

ObjectServer::ObjectServer(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

ObjectServer::~ObjectServer()
{
    // Runs while conn_ is still held, so the slots go before this object's share of the
    // connection.
    for (auto* slot : managers_) {
        sd_bus_slot_unref(slot);
    }
}

// A manager covers its own path and those below it: one at /a also serves interfaces at /a/b.
// Without one, the added and removed signals of an interface are not sent.
void ObjectServer::addManager(const std::string& path)
{
    ::sd_bus_slot* slot = nullptr;
    if (const int r = sd_bus_add_object_manager(conn_->sdBus(), &slot, path.c_str()); r < 0) {
        throw errnoError(-r, "Failed to add object manager");
    }
    managers_.push_back(slot);
}

std::shared_ptr<Interface> ObjectServer::addInterface(const std::string& path,
                                                      const std::string& name)
{
    // No reference is kept here: the caller holds the only one, and dropping the last withdraws
    // the interface through its destructor.
    return Interface::create(conn_, path, name);
}

bool ObjectServer::removeInterface(const std::shared_ptr<Interface>& iface)
{
    // An interface not yet initialized is left untouched, not marked as removed, so it can still
    // be initialized later.
    if (!iface || !iface->initialized()) {
        return false;
    }
    iface->remove();
    return true;
}

} // namespace bmc::dbus
