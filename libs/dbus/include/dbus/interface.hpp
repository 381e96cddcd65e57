#pragma once

// D-Bus interfaces served by a daemon: an interface at an object path with
// typed properties, methods and signals, made visible on the bus by
// initialize() and withdrawn when removed or destroyed.

#include "dbus/connection_fwd.hpp"
#include "dbus/errors.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>
#include <sdbus-c++/TypeTraits.h>
#include <sdbus-c++/Types.h>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

struct sd_bus_slot;

namespace bmc::dbus {

class Interface;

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

// What an interface holds of one property: its value and, when it has one,
// its custom setter. The name and signature are the interface's table's.
struct PropertyBase
{
    explicit PropertyBase(Perm p) : perm(p) {}
    virtual ~PropertyBase() = default;
    PropertyBase(const PropertyBase&) = delete;
    PropertyBase& operator=(const PropertyBase&) = delete;

    // The value into a Get reply.
    virtual void read(sdbus::PropertyGetReply& reply) const = 0;
    // An outside Set of the value in `value`: true when the stored value
    // changed; throws to refuse (the stored value then as before).
    virtual bool writeOutside(sdbus::PropertySetCall& value) = 0;

    const char* name = nullptr; // the table's, from initialize()
    Perm perm;
};

template <typename T>
struct Property : PropertyBase
{
    Property(T v, Perm p) : PropertyBase(p), value(std::move(v)) {}

    void read(sdbus::PropertyGetReply& reply) const override { reply << value; }

    bool writeOutside(sdbus::PropertySetCall& call) override
    {
        T requested;
        call >> requested;
        T before = value;
        bool accepted = false;
        try {
            accepted = asBusError([&] { return assign(requested, Write::outside); });
        } catch (...) {
            value = std::move(before);
            throw;
        }
        if (!accepted) {
            throw sdbus::Error(errorInvalidArgs, std::string("Value refused for ") + name);
        }
        return !(before == value);
    }

    // The daemon's own write: false when refused (the setter returned false
    // or threw; after a throw the stored value is as before), `changed` set
    // when the stored value is not what it was.
    bool writeOwn(const T& requested, bool& changed)
    {
        T before = value;
        try {
            if (!assign(requested, Write::own)) {
                return false;
            }
        } catch (...) {
            value = std::move(before);
            return false;
        }
        changed = !(before == value);
        return true;
    }

    virtual bool assign(const T& requested, Write)
    {
        value = requested;
        return true;
    }

    T value;
};

template <typename T>
struct PropertyWithSetter final : Property<T>
{
    PropertyWithSetter(T v, Perm p, Setter<T> s)
        : Property<T>(std::move(v), p), setter(std::move(s))
    {}
    bool assign(const T& requested, Write who) override
    {
        return setter(requested, this->value, who);
    }
    Setter<T> setter;
};

// A method: reads its arguments from the call, runs the handler for a
// caller it may serve and sends the reply; throws sdbus::Error to answer
// with an error.
struct MethodBase
{
    explicit MethodBase(Caller w) : who(w) {}
    virtual ~MethodBase() = default;
    MethodBase(const MethodBase&) = delete;
    MethodBase& operator=(const MethodBase&) = delete;
    virtual void call(Interface& owner, sdbus::MethodCall& call) = 0;
    Caller who;
};

template <typename F>
struct Method;

struct Pending;
struct VTable;
struct Callbacks;

} // namespace detail

// A registered property of type T, for the daemon's own writes: a value of
// another type is refused when the daemon is compiled, not when it runs.
// Empty (false) when the registration was refused. Valid while its
// interface lives.
template <typename T>
class PropertyRef
{
public:
    PropertyRef() = default;

    explicit operator bool() const { return property_ != nullptr; }

    // As Interface::setProperty(): false when the interface is not
    // initialised, the property is constant or the setter refused.
    [[nodiscard]] bool set(const T& value) const;
    // The same write without PropertiesChanged.
    [[nodiscard]] bool setQuietly(const T& value) const;

    // The stored value (the handle must not be empty).
    const T& get() const { return property_->value; }

private:
    friend class Interface;
    PropertyRef(Interface* owner, detail::Property<T>* property)
        : owner_(owner), property_(property)
    {}

    Interface* owner_ = nullptr;
    detail::Property<T>* property_ = nullptr;
};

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
    const std::string& name() const;
    bool initialized() const { return initialized_; }
    Connection& connection() { return *conn_; }

    // Registration is possible until initialize(); afterwards, and for a
    // name already registered, it does nothing and returns false (for a
    // property: an empty handle). A property's handle is how the daemon
    // writes it, typed as it was registered.
    template <typename T>
    PropertyRef<T> registerProperty(const std::string& member, T initial,
                                    Perm perm = Perm::readOnly, Setter<T> setter = {});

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

    // The daemon's own write by name: runs the custom setter (with
    // Write::own), announces a change. False when the interface is not
    // initialised, the property is not registered with this type or is
    // constant, or the setter refused (returned false or threw). Never throws
    // from the setter. The property's handle (registerProperty()) does the
    // same with its type checked when the daemon is compiled.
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
    const sdbus::Message* currentMessage() const { return current_; }

    // Throws AccessDenied unless the call being served may be served to
    // `who`.
    void requireCaller(Caller who) const;

private:
    friend struct detail::Callbacks;
    template <typename T>
    friend class PropertyRef;

    enum class Kind : uint8_t
    {
        method,
        signal,
        property
    };

    bool open() const { return !initialized_ && !removed_ && !vtable_; }
    // Notes a member for the interface's table; false for a name taken.
    bool add(const std::string& member, Kind kind, std::string signature, std::string result,
             uint64_t flags);
    bool addProperty(const std::string& member, std::unique_ptr<detail::PropertyBase> property,
                     std::string signature);
    detail::PropertyBase* findProperty(const std::string& member) const;
    void announce(const char* member);
    // A signal of this interface to fill, and what follows its send.
    sdbus::Signal newSignal(const std::string& member);
    void sent();
    template <typename T>
    bool store(const std::string& member, const T& value, bool announceChange);
    template <typename T>
    bool write(detail::Property<T>& p, const T& value, bool announceChange);

    std::shared_ptr<Connection> conn_;
    std::string path_;
    // The members as registered, until initialize() makes the table of
    // them; the table is shared by every interface whose members are alike.
    std::unique_ptr<detail::Pending> pending_;
    std::shared_ptr<const detail::VTable> vtable_;
    // In the order of the table: by name.
    std::vector<std::unique_ptr<detail::PropertyBase>> properties_;
    std::vector<std::unique_ptr<detail::MethodBase>> methods_;
    ::sd_bus_slot* slot_ = nullptr;
    const sdbus::Message* current_ = nullptr;
    bool initialized_ = false;
    bool removed_ = false;
};

// The daemon's object server: object managers and interfaces on one
// connection.
class ObjectServer
{
public:
    explicit ObjectServer(std::shared_ptr<Connection> conn);
    ~ObjectServer();
    ObjectServer(const ObjectServer&) = delete;
    ObjectServer& operator=(const ObjectServer&) = delete;

    void addManager(const std::string& path);
    std::shared_ptr<Interface> addInterface(const std::string& path, const std::string& name);
    // Withdraws the interface from the bus; true when it was there.
    bool removeInterface(const std::shared_ptr<Interface>& iface);

    const std::shared_ptr<Connection>& connection() const { return conn_; }

private:
    std::shared_ptr<Connection> conn_;
    std::vector<::sd_bus_slot*> managers_;
};

namespace detail {

template <typename F>
struct Method final : MethodBase
{
    Method(F f, Caller w) : MethodBase(w), handler(std::move(f)) {}

    void call(Interface& owner, sdbus::MethodCall& message) override
    {
        sdbus::tuple_of_function_input_arg_types_t<F> args;
        message >> args;
        owner.requireCaller(who);
        using Result = sdbus::function_result_t<F>;
        auto reply = message.createReply();
        if constexpr (std::is_void_v<Result>) {
            asBusError([&] { std::apply(handler, std::move(args)); });
        } else {
            reply << asBusError([&]() -> Result { return std::apply(handler, std::move(args)); });
        }
        reply.send();
    }

    F handler;
};

} // namespace detail

template <typename T>
PropertyRef<T> Interface::registerProperty(const std::string& member, T initial, Perm perm,
                                           Setter<T> setter)
{
    if (!open()) {
        return {};
    }
    std::unique_ptr<detail::Property<T>> p;
    if (setter) {
        p = std::make_unique<detail::PropertyWithSetter<T>>(std::move(initial), perm,
                                                            std::move(setter));
    } else {
        p = std::make_unique<detail::Property<T>>(std::move(initial), perm);
    }
    auto* stored = p.get();
    if (!addProperty(member, std::move(p), sdbus::signature_of<T>::str())) {
        return {};
    }
    return PropertyRef<T>(this, stored);
}

template <typename F>
bool Interface::registerMethod(const std::string& member, F handler, Caller who)
{
    if (!open() ||
        !add(member, Kind::method, sdbus::signature_of_function_input_arguments<F>::str(),
             sdbus::signature_of_function_output_arguments<F>::str(), 0)) {
        return false;
    }
    methods_.push_back(std::make_unique<detail::Method<F>>(std::move(handler), who));
    return true;
}

template <typename... Args>
bool Interface::registerSignal(const std::string& member)
{
    if (!open()) {
        return false;
    }
    std::string signature;
    (void)(signature += ... += sdbus::signature_of<std::decay_t<Args>>::str());
    return add(member, Kind::signal, std::move(signature), {}, 0);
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
    auto* p = dynamic_cast<detail::Property<T>*>(findProperty(member));
    return p != nullptr && write(*p, value, announceChange);
}

template <typename T>
bool Interface::write(detail::Property<T>& p, const T& value, bool announceChange)
{
    if (!initialized_ || p.perm == Perm::constant) {
        return false;
    }
    bool changed = false;
    if (!p.writeOwn(value, changed)) {
        return false;
    }
    if (announceChange && changed) {
        announce(p.name);
    }
    return true;
}

template <typename T>
bool PropertyRef<T>::set(const T& value) const
{
    return owner_ != nullptr && owner_->write(*property_, value, true);
}

template <typename T>
bool PropertyRef<T>::setQuietly(const T& value) const
{
    return owner_ != nullptr && owner_->write(*property_, value, false);
}

template <typename T>
std::optional<T> Interface::getProperty(const std::string& member) const
{
    if (auto* p = dynamic_cast<const detail::Property<T>*>(findProperty(member))) {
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
    auto signal = newSignal(member);
    ((signal << args), ...);
    signal.send();
    sent();
}

} // namespace bmc::dbus
