#pragma once

// The daemon's bus connection, driven by its boost::asio io_context on the
// loop's own thread: the connection's descriptor is watched by asio and its
// next time-out runs on an asio timer. There is no bus thread.
//
// Included by nearly every daemon's headers, so it holds no asio and none of
// sdbus-c++'s connection, object and proxy classes: what watches the bus is
// in connection.cpp, and a call is a message filled here and sent there.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/IProxy.h> // sdbus::PendingAsyncCall, the handle of an asynchronous call
#include <sdbus-c++/Message.h>
#include <string>
#include <sys/types.h>

struct sd_bus;
struct sd_bus_message;

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace sdbus {
class IConnection;
} // namespace sdbus

namespace bmc::dbus {

class Connection;
class ServiceFollower;

// The sd-bus message behind `message`.
::sd_bus_message* rawMessage(const sdbus::Message& message);
// True for an error reply (a match that could not be installed, say).
bool isErrorMessage(const sdbus::Message& message);

// Completion of an asynchronous call: `error` is null on success.
using ReplyHandler = std::function<void(const sdbus::Error* error, sdbus::MethodReply& reply)>;

class Connection : public std::enable_shared_from_this<Connection>
{
    struct Private
    {};

public:
    // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
    static std::shared_ptr<Connection> system(boost::asio::io_context& io);
    // A bus at an explicit address (tests, tools).
    static std::shared_ptr<Connection> atAddress(boost::asio::io_context& io,
                                                 const std::string& address);

    Connection(Private, boost::asio::io_context& io, std::unique_ptr<sdbus::IConnection> bus);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    boost::asio::io_context& io() { return io_; }
    sdbus::IConnection& bus();
    // The underlying sd-bus connection, for code that registers a plain vtable.
    ::sd_bus* sdBus() const { return sdBus_; }

    void requestName(const std::string& name);
    std::string uniqueName() const;

    // The connection's follower of who owns `name`, shared by every match
    // that names it as sender and made on first use (see ServiceFollower;
    // throws as its constructor does).
    std::shared_ptr<ServiceFollower> followOwner(const std::string& name);

    // Synchronous call with the bus's default time-out (timeout 0) or an
    // explicit one. Errors are thrown as sdbus::Error.
    template <typename... Args>
    sdbus::MethodReply call(const std::string& service, const std::string& path,
                            const std::string& interface, const std::string& method,
                            const Args&... args);
    template <typename... Args>
    sdbus::MethodReply callWithTimeout(std::chrono::microseconds timeout,
                                       const std::string& service, const std::string& path,
                                       const std::string& interface, const std::string& method,
                                       const Args&... args);

    // As call(), but an error reply or a call that could not be made comes
    // back in `error` instead of being thrown: for calls whose failure is one
    // of the expected answers (a name nobody owns, an object without the
    // interface asked for). A throw costs a process the unwinder's tables of
    // every library on the stack, resident from then on (about 200 kB).
    template <typename... Args>
    std::optional<sdbus::MethodReply>
    tryCall(std::optional<sdbus::Error>& error, const std::string& service, const std::string& path,
            const std::string& interface, const std::string& method, const Args&... args);

    // Asynchronous call; `done` runs on the loop when the reply, an error or
    // the time-out arrives (timeout 0: the bus's default). The call lives
    // until it completes or the connection goes; the returned handle can
    // cancel it. An exception thrown by `done` leaves the event loop's run()
    // (see `deferException`).
    template <typename... Args>
    sdbus::PendingAsyncCall asyncCall(const std::string& service, const std::string& path,
                                      const std::string& interface, const std::string& method,
                                      ReplyHandler done, std::chrono::microseconds timeout,
                                      const Args&... args);

    // Emit a signal that is not declared on one of our interfaces.
    template <typename... Args>
    void emitSignal(const std::string& path, const std::string& interface,
                    const std::string& member, const Args&... args);
    // A signal to fill and send; throws sdbus::Error when it cannot be made.
    sdbus::Signal newSignal(const std::string& path, const std::string& interface,
                            const std::string& member);

    // What sdbus-c++ needs to make a Message of one of the connection's
    // sd-bus messages (the layer's own vtable callbacks).
    sdbus::internal::ISdBus* messageAccess() const { return messageAccess_; }

    // The uid of the sender of `message`, from the bus daemon; throws
    // sdbus::Error when the bus cannot tell (a sender that has left the bus
    // included).
    uid_t senderUid(const sdbus::Message& message);
    uid_t senderUid(::sd_bus_message* message);

    // Whether the call in `message` may be served a privileged member: true
    // for uid 0 and the daemon's own uid, false for any other uid.
    //
    // The bus daemon is the first gate: every daemon's policy file lets only
    // root send it anything but reads, and the bus refuses everyone else
    // before the call arrives. This check stands behind it for every sender
    // the bus can still identify. A sender that has left the bus by the time
    // it is asked about (a caller that sent its call and went without
    // waiting for the reply) cannot be identified any more, but the bus
    // delivered its call, so its policy admitted it: such a call is served,
    // never dropped. A call without a sender (no bus in between) and a bus
    // that does not answer are refused, reported on standard error.
    // Safe in C callbacks.
    bool senderPrivileged(const sdbus::Message& message) noexcept;
    bool senderPrivileged(::sd_bus_message* message) noexcept;

    // Called by the wrappers after anything that may have queued traffic on
    // the connection outside its own dispatch (sends, synchronous calls).
    void kick();

    // Hands an exception from a callback to the loop: the connection's next
    // dispatch rethrows it from io_context::run().
    void deferException(std::exception_ptr e);

    sdbus::MethodCall newMethodCall(const std::string& service, const std::string& path,
                                    const std::string& interface, const std::string& method);
    sdbus::MethodReply send(sdbus::MethodCall& call, std::chrono::microseconds timeout);
    std::optional<sdbus::MethodReply> trySend(sdbus::MethodCall& call,
                                              std::chrono::microseconds timeout,
                                              std::optional<sdbus::Error>& error);
    sdbus::PendingAsyncCall sendAsync(sdbus::MethodCall& call, ReplyHandler done,
                                      std::chrono::microseconds timeout);

private:
    struct Impl;

    void start();
    void dispatch();
    void arm();

    boost::asio::io_context& io_;
    std::unique_ptr<Impl> impl_;
    ::sd_bus* sdBus_ = nullptr;
    sdbus::internal::ISdBus* messageAccess_ = nullptr;
};

template <typename... Args>
sdbus::MethodReply Connection::call(const std::string& service, const std::string& path,
                                    const std::string& interface, const std::string& method,
                                    const Args&... args)
{
    return callWithTimeout(std::chrono::microseconds{0}, service, path, interface, method, args...);
}

template <typename... Args>
sdbus::MethodReply Connection::callWithTimeout(std::chrono::microseconds timeout,
                                               const std::string& service, const std::string& path,
                                               const std::string& interface,
                                               const std::string& method, const Args&... args)
{
    auto message = newMethodCall(service, path, interface, method);
    ((message << args), ...);
    return send(message, timeout);
}

template <typename... Args>
std::optional<sdbus::MethodReply>
Connection::tryCall(std::optional<sdbus::Error>& error, const std::string& service,
                    const std::string& path, const std::string& interface,
                    const std::string& method, const Args&... args)
{
    auto message = newMethodCall(service, path, interface, method);
    ((message << args), ...);
    return trySend(message, std::chrono::microseconds{0}, error);
}

template <typename... Args>
sdbus::PendingAsyncCall
Connection::asyncCall(const std::string& service, const std::string& path,
                      const std::string& interface, const std::string& method, ReplyHandler done,
                      std::chrono::microseconds timeout, const Args&... args)
{
    auto message = newMethodCall(service, path, interface, method);
    ((message << args), ...);
    return sendAsync(message, std::move(done), timeout);
}

template <typename... Args>
void Connection::emitSignal(const std::string& path, const std::string& interface,
                            const std::string& member, const Args&... args)
{
    auto signal = newSignal(path, interface, member);
    ((signal << args), ...);
    signal.send();
    kick();
}

} // namespace bmc::dbus
