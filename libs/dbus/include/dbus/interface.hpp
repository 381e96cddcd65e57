#pragma once

// D-Bus interfaces served by a daemon: an interface at an object path with
// typed properties, methods and signals, made visible on the bus by
// initialize() and withdrawn when removed or destroyed.

#include "dbus/connection.hpp"
#include "dbus/errors.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace bmc::dbus {

// How a property may be reached from the bus.
enum class Perm
{
    readOnly,        // read by anyone, changes announced
    constant,        // never changes after initialize()
    writable,        // outside Set served to root and the daemon's own uid only
    writableByAnyone // outside Set served to every caller the bus lets through
};

// Who a method is served to.
enum class Caller
{
    privileged, // root and the daemon's own uid; others get AccessDenied
    anyone
};

// Whose write a custom setter serves.
enum class Write
{
    own,    // the daemon's own, through Interface::setProperty()
    outside // a Set call from the bus
};

// Custom setter of a property: gets the requested value, the stored one
// (which it may change) and whose write it is. Returns false to refuse the
// write. It may also throw to refuse: an outside Set then gets the error
// (an sdbus::Error as it is, a std::system_error as its errno's error,
// anything else as Failed), and setProperty() returns false, as for any
// refusal; nothing thrown leaves setProperty(). A refused write leaves the
// stored value as it was when the setter threw. PropertiesChanged follows
// an accepted write when the stored value is not equal to what it was
// before (so NaN replaced by NaN counts as a change). A setter that does
// not care whose write it is may take only the two values.
template <typename T>
class Setter
{
public:
    using Function = std::function<bool(const T& requested, T& stored, Write who)>;

    Setter() = default;
    template <typename F>
    requires std::is_invocable_r_v<bool, F&, const T&, T&, Write> Setter(F f) : fn_(std::move(f)) {}
    template <typename F>
    requires(!std::is_invocable_r_v<bool, F&, const T&, T&, Write> &&
             std::is_invocable_r_v<bool, F&, const T&, T&>) Setter(F f)
        : fn_([f = std::move(f)](const T& requested, T& stored, Write) mutable {
              return f(requested, stored);
          })
    {}

    explicit operator bool() const { return static_cast<bool>(fn_); }
    bool operator()(const T& requested, T& stored, Write who) const
    {
        return fn_(requested, stored, who);
    }

private:
    Function fn_;
};

namespace detail {

template <typename Fn>
decltype(auto) asBusError(Fn&& fn)
{
    try {
        return std::forward<Fn>(fn)();
    } catch (const sdbus::Error&) {
        throw;
    } catch (const std::system_error& e) {
        throw errnoError(e.code().value(), e.what());
    } catch (const std::exception& e) {
        throw sdbus::Error(errorFailed, e.what());
    }
}

struct PropertyBase
{
    explicit PropertyBase(Perm p) : perm(p) {}
    virtual ~PropertyBase() = default;
    Perm perm;
};

template <typename T>
struct Property : PropertyBase
{
    T value;
    Setter<T> setter;
    Property(T v, Perm p, Setter<T> s) : PropertyBase(p), value(std::move(v)), setter(std::move(s))
    {}
};

} // namespace detail

class Interface
{
    struct Private
    {};

public:
    // An interface at `path`, not yet on the bus.
    static std::shared_ptr<Interface> create(std::shared_ptr<Connection> conn,
                                             const std::string& path, const std::string& name);

    Interface(Private, std::shared_ptr<Connection> conn, const std::string& path,
              const std::string& name);
    ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }
    bool initialized() const { return initialized_; }
    Connection& connection() { return *conn_; }

    // Registration is possible until initialize(); afterwards, and for a
    // name already registered, it does nothing and returns false.
    template <typename T>
    bool registerProperty(const std::string& member, T initial, Perm perm = Perm::readOnly,
                          Setter<T> setter = {});

    // `handler` takes the method's arguments and returns its reply (void,
    // one value or a tuple); the signatures follow from its types.
    template <typename F>
    bool registerMethod(const std::string& member, F handler, Caller who = Caller::privileged);

    template <typename... Args>
    bool registerSignal(const std::string& member);

    // Puts the interface on the bus, with InterfacesAdded through the object
    // manager that covers the path; with `announce` also one
    // PropertiesChanged per property. Returns false when the bus refuses it.
    // A second call does nothing.
    bool initialize(bool announce = false);

    // Withdraws the interface (InterfacesRemoved); it cannot come back.
    void remove();

    // The daemon's own write: runs the custom setter (with Write::own),
    // announces a change. False when the interface is not initialised, the
    // property is not registered with this type or is constant, or the
    // setter refused (returned false or threw). Never throws from the setter.
    template <typename T>
    bool setProperty(const std::string& member, const T& value);
    // The same write without PropertiesChanged, for a caller that announces
    // the change itself later or not at all.
    template <typename T>
    bool setPropertyQuietly(const std::string& member, const T& value);

    template <typename T>
    std::optional<T> getProperty(const std::string& member) const;

    template <typename... Args>
    void emitSignal(const std::string& member, const Args&... args);

    // The call being served, inside a method handler or setter.
    const sdbus::Message* currentMessage() const;

private:
    void requireCaller(Caller who) const;
    void announce(const std::string& member);
    template <typename T>
    detail::Property<T>* find(const std::string& member) const;
    template <typename T>
    bool store(const std::string& member, const T& value, bool announceChange);

    std::shared_ptr<Connection> conn_;
    std::string path_;
    std::string name_;
    std::unique_ptr<sdbus::IObject> object_;
    std::map<std::string, std::unique_ptr<detail::PropertyBase>> properties_;
    std::vector<std::string> order_;
    bool initialized_ = false;
    bool removed_ = false;
};

// The daemon's object server: object managers and interfaces on one
// connection.
class ObjectServer
{
public:
    explicit ObjectServer(std::shared_ptr<Connection> conn);
    ObjectServer(const ObjectServer&) = delete;
    ObjectServer& operator=(const ObjectServer&) = delete;

    void addManager(const std::string& path);
    std::shared_ptr<Interface> addInterface(const std::string& path, const std::string& name);
    // Withdraws the interface from the bus; true when it was there.
    bool removeInterface(const std::shared_ptr<Interface>& iface);

    const std::shared_ptr<Connection>& connection() const { return conn_; }

private:
    std::shared_ptr<Connection> conn_;
    std::vector<std::unique_ptr<sdbus::IObject>> managers_;
};

template <typename T>
detail::Property<T>* Interface::find(const std::string& member) const
{
    auto it = properties_.find(member);
    if (it == properties_.end()) {
        return nullptr;
    }
    return dynamic_cast<detail::Property<T>*>(it->second.get());
}

template <typename T>
bool Interface::registerProperty(const std::string& member, T initial, Perm perm, Setter<T> setter)
{
    if (initialized_ || removed_ || properties_.count(member) != 0) {
        return false;
    }
    auto owned = std::make_unique<detail::Property<T>>(std::move(initial), perm, std::move(setter));
    auto* p = owned.get();
    properties_.emplace(member, std::move(owned));
    order_.push_back(member);

    const auto flags = perm == Perm::constant ? sdbus::Flags::CONST_PROPERTY_VALUE
                                              : sdbus::Flags::EMITS_CHANGE_SIGNAL;
    auto getter = [p] { return p->value; };
    if (perm == Perm::writable || perm == Perm::writableByAnyone) {
        object_->registerProperty(member)
            .onInterface(name_)
            .withGetter(std::move(getter))
            .withSetter([this, p, member](const T& requested) {
                requireCaller(p->perm == Perm::writable ? Caller::privileged : Caller::anyone);
                T before = p->value;
                bool accepted = false;
                try {
                    accepted = detail::asBusError([&] {
                        if (!p->setter) {
                            p->value = requested;
                            return true;
                        }
                        return p->setter(requested, p->value, Write::outside);
                    });
                } catch (...) {
                    p->value = std::move(before);
                    throw;
                }
                if (!accepted) {
                    throw sdbus::Error(errorInvalidArgs, "Value refused for " + member);
                }
                if (!(before == p->value)) {
                    announce(member);
                }
            })
            .withUpdateBehavior(flags);
    } else {
        object_->registerProperty(member)
            .onInterface(name_)
            .withGetter(std::move(getter))
            .withUpdateBehavior(flags);
    }
    return true;
}

template <typename F>
bool Interface::registerMethod(const std::string& member, F handler, Caller who)
{
    if (initialized_ || removed_) {
        return false;
    }
    using Traits = sdbus::function_traits<std::decay_t<F>>;
    using Result = typename Traits::result_type;
    using Args = typename Traits::decayed_arguments_type;
    [&]<typename... A>(std::tuple<A...>*) {
        object_->registerMethod(member).onInterface(name_).implementedAs(
            [this, who, handler = std::make_shared<F>(std::move(handler))](A... args) -> Result {
                requireCaller(who);
                return detail::asBusError(
                    [&]() -> Result { return (*handler)(std::move(args)...); });
            });
    }(static_cast<Args*>(nullptr));
    return true;
}

template <typename... Args>
bool Interface::registerSignal(const std::string& member)
{
    if (initialized_ || removed_) {
        return false;
    }
    object_->registerSignal(member).onInterface(name_).template withParameters<Args...>();
    return true;
}

template <typename T>
bool Interface::setProperty(const std::string& member, const T& value)
{
    return store(member, value, true);
}

template <typename T>
bool Interface::setPropertyQuietly(const std::string& member, const T& value)
{
    return store(member, value, false);
}

template <typename T>
bool Interface::store(const std::string& member, const T& value, bool announceChange)
{
    auto* p = find<T>(member);
    if (!initialized_ || p == nullptr || p->perm == Perm::constant) {
        return false;
    }
    T before = p->value;
    if (p->setter) {
        try {
            if (!p->setter(value, p->value, Write::own)) {
                return false;
            }
        } catch (...) {
            // A refusal like any other: the caller reports the failed write.
            p->value = std::move(before);
            return false;
        }
    } else {
        p->value = value;
    }
    if (announceChange && !(before == p->value)) {
        announce(member);
    }
    return true;
}

template <typename T>
std::optional<T> Interface::getProperty(const std::string& member) const
{
    if (auto* p = find<T>(member)) {
        return p->value;
    }
    return std::nullopt;
}

template <typename... Args>
void Interface::emitSignal(const std::string& member, const Args&... args)
{
    if (!initialized_) {
        return;
    }
    object_->emitSignal(member).onInterface(name_).withArguments(args...);
    conn_->kick();
}

} // namespace bmc::dbus
