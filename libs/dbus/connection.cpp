#include "dbus/connection.hpp"

#include "dbus/errors.hpp"
#include "dbus/service_follower.hpp"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace bmc::dbus {

namespace {

// sdbus-c++ 1.2 keeps the sd-bus message of a Message to itself; a member
// pointer taken through a derived class is the sanctioned way to reach a
// protected member of the base.
struct RawMessage : sdbus::Message
{
    static ::sd_bus_message* of(const sdbus::Message& m)
    {
        return static_cast<::sd_bus_message*>(m.*(&RawMessage::msg_));
    }
};

// A reply that sd-bus gave, made a MethodReply of the bus of `call` (whose
// sd-bus access it shares), as sdbus-c++ makes its own replies.
struct AdoptedReply : sdbus::MethodReply
{
    AdoptedReply(::sd_bus_message* reply, const sdbus::Message& call)
        : sdbus::MethodReply(reply, call.*(&AdoptedReply::sdbus_), sdbus::adopt_message)
    {}
};

constexpr std::size_t uidCacheLimit = 1024;

} // namespace

::sd_bus_message* rawMessage(const sdbus::Message& message)
{
    return RawMessage::of(message);
}

bool isErrorMessage(const sdbus::Message& message)
{
    return sd_bus_message_is_method_error(RawMessage::of(message), nullptr) > 0;
}

sdbus::Error errnoError(int errnum, const std::string& message)
{
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_error_set_errno(&e, errnum);
    std::string name = e.name != nullptr ? e.name : errorFailed;
    sd_bus_error_free(&e);
    return sdbus::Error(name, message);
}

std::shared_ptr<Connection> Connection::system(boost::asio::io_context& io)
{
    auto conn = std::make_shared<Connection>(Private{}, io, sdbus::createSystemBusConnection());
    conn->start();
    return conn;
}

std::shared_ptr<Connection> Connection::atAddress(boost::asio::io_context& io,
                                                  const std::string& address)
{
    auto conn = std::make_shared<Connection>(Private{}, io,
                                             sdbus::createSessionBusConnectionWithAddress(address));
    conn->start();
    return conn;
}

Connection::Connection(Private, boost::asio::io_context& io,
                       std::unique_ptr<sdbus::IConnection> bus)
    : io_(io), bus_(std::move(bus)), descriptor_(io), timer_(io)
{
    auto probe = proxy("org.freedesktop.DBus", "/org/freedesktop/DBus")
                     .createMethodCall("org.freedesktop.DBus", "Ping");
    sdBus_ = sd_bus_message_get_bus(RawMessage::of(probe));
}

Connection::~Connection()
{
    timer_.cancel();
    boost::system::error_code ignored;
    descriptor_.close(ignored);
    signalObjects_.clear();
    proxies_.clear();
}

void Connection::start()
{
    // asio watches a duplicate, so closing it never touches sd-bus's own.
    const int fd = ::dup(bus_->getEventLoopPollData().fd);
    if (fd < 0) {
        throw errnoError(errno, "Cannot watch the bus connection");
    }
    descriptor_.assign(fd);
    arm();
}

void Connection::requestName(const std::string& name)
{
    bus_->requestName(name);
    kick();
}

std::string Connection::uniqueName() const
{
    return bus_->getUniqueName();
}

std::shared_ptr<ServiceFollower> Connection::followOwner(const std::string& name)
{
    auto& slot = owners_[name];
    if (auto existing = slot.lock()) {
        return existing;
    }
    // Followers of names that nobody matches any more are dropped here, so
    // the map holds no more than the names in use.
    std::erase_if(owners_,
                  [&](const auto& entry) { return entry.first != name && entry.second.expired(); });
    auto follower = std::make_shared<ServiceFollower>(shared_from_this(), name, nullptr);
    owners_[name] = follower;
    return follower;
}

void Connection::kick()
{
    if (posted_ || dispatching_) {
        return;
    }
    posted_ = true;
    boost::asio::post(io_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->posted_ = false;
            self->dispatch();
        }
    });
}

void Connection::deferException(std::exception_ptr e)
{
    if (deferred_) {
        // The first one ends the loop; the others can only be reported.
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "Further error while stopping: %s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "Further error while stopping\n");
        }
        return;
    }
    deferred_ = std::move(e);
    kick();
}

void Connection::dispatch()
{
    dispatching_ = true;
    try {
        while (!deferred_) {
            const int r = sd_bus_process(sdBus_, nullptr); // unhandled messages are discarded
            if (r < 0) {
                throw errnoError(-r, "sd_bus_process discard");
            }
            if (r == 0) {
                break;
            }
        }
    } catch (...) {
        dispatching_ = false;
        throw;
    }
    dispatching_ = false;
    if (deferred_) {
        auto e = std::exchange(deferred_, nullptr);
        arm();
        std::rethrow_exception(e);
    }
    arm();
}

void Connection::arm()
{
    const auto poll = bus_->getEventLoopPollData();
    auto self = weak_from_this();

    if (!readWait_) {
        readWait_ = true;
        descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                               [self](const boost::system::error_code& ec) {
                                   auto conn = self.lock();
                                   if (!conn) {
                                       return;
                                   }
                                   conn->readWait_ = false;
                                   if (ec != boost::asio::error::operation_aborted) {
                                       conn->dispatch();
                                   }
                               });
    }
    if ((poll.events & POLLOUT) != 0 && !writeWait_) {
        writeWait_ = true;
        descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_write,
                               [self](const boost::system::error_code& ec) {
                                   auto conn = self.lock();
                                   if (!conn) {
                                       return;
                                   }
                                   conn->writeWait_ = false;
                                   if (ec != boost::asio::error::operation_aborted) {
                                       conn->dispatch();
                                   }
                               });
    }

    if (poll.timeout_usec == UINT64_MAX) {
        if (armedDeadline_) {
            armedDeadline_.reset();
            timer_.cancel();
        }
        return;
    }
    if (armedDeadline_ == poll.timeout_usec) {
        return;
    }
    armedDeadline_ = poll.timeout_usec;
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::microseconds(poll.timeout_usec))));
    timer_.async_wait([self, deadline = poll.timeout_usec](const boost::system::error_code& ec) {
        auto conn = self.lock();
        if (!conn || ec == boost::asio::error::operation_aborted ||
            conn->armedDeadline_ != deadline) {
            return;
        }
        conn->armedDeadline_.reset();
        conn->dispatch();
    });
}

sdbus::IProxy& Connection::proxy(std::string_view service, std::string_view path)
{
    auto it = proxies_.find(std::pair{service, path});
    if (it == proxies_.end()) {
        std::string s{service};
        std::string p{path};
        auto made = sdbus::createProxy(*bus_, s, p);
        it = proxies_.emplace(std::pair{std::move(s), std::move(p)}, std::move(made)).first;
    }
    return *it->second;
}

sdbus::IObject& Connection::signalObject(const std::string& path)
{
    auto it = signalObjects_.find(path);
    if (it == signalObjects_.end()) {
        it = signalObjects_.emplace(path, sdbus::createObject(*bus_, path)).first;
    }
    return *it->second;
}

sdbus::MethodCall Connection::newMethodCall(const std::string& service, const std::string& path,
                                            const std::string& interface, const std::string& method)
{
    return proxy(service, path).createMethodCall(interface, method);
}

sdbus::MethodReply Connection::send(sdbus::MethodCall& call, std::chrono::microseconds timeout)
{
    // A synchronous call may leave other messages read and queued; let the
    // loop see them whatever the outcome.
    return send(proxy(call.getDestination(), call.getPath()), call, timeout);
}

sdbus::MethodReply Connection::send(sdbus::IProxy& target, sdbus::MethodCall& call,
                                    std::chrono::microseconds timeout)
{
    kick();
    return target.callMethod(call, static_cast<uint64_t>(timeout.count()));
}

std::optional<sdbus::MethodReply> Connection::trySend(sdbus::MethodCall& call,
                                                      std::chrono::microseconds timeout,
                                                      std::optional<sdbus::Error>& error)
{
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(sdBus_, RawMessage::of(call), static_cast<uint64_t>(timeout.count()),
                              &failure, &reply);
    // The call may have left other messages read and queued.
    kick();
    if (r < 0) {
        if (!sd_bus_error_is_set(&failure)) {
            sd_bus_error_set_errno(&failure, r);
        }
        error.emplace(failure.name, failure.message);
        sd_bus_error_free(&failure);
        return std::nullopt;
    }
    return AdoptedReply(reply, call);
}

sdbus::PendingAsyncCall Connection::sendAsync(sdbus::MethodCall& call, ReplyHandler done,
                                              std::chrono::microseconds timeout)
{
    auto& p = proxy(call.getDestination(), call.getPath());
    auto pending = p.callMethod(
        call,
        [weak = weak_from_this(), done = std::move(done)](sdbus::MethodReply& reply,
                                                          const sdbus::Error* error) {
            try {
                done(error, reply);
            } catch (...) {
                if (auto conn = weak.lock()) {
                    conn->deferException(std::current_exception());
                }
            }
        },
        static_cast<uint64_t>(timeout.count()));
    kick();
    return pending;
}

std::optional<uid_t> Connection::lookupUid(const char* sender)
{
    // Unique names are never reused while the bus runs, so a cached answer
    // stays true for as long as the name exists.
    if (auto it = uids_.find(sender); it != uids_.end()) {
        return it->second;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The bus daemon reports the uid it saw when the peer connected.
    int r = sd_bus_call_method(sdBus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixUser", &error, &reply, "s",
                               sender);
    uint32_t uid = 0;
    if (r >= 0) {
        r = sd_bus_message_read(reply, "u", &uid);
    }
    sd_bus_message_unref(reply);
    // The call may have left other messages read and queued.
    kick();
    if (r < 0) {
        const bool gone =
            sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner");
        sd_bus_error_free(&error);
        if (gone) {
            return std::nullopt;
        }
        throw errnoError(-r, "Caller's credentials unavailable");
    }
    if (uids_.size() >= uidCacheLimit) {
        uids_.clear();
    }
    uids_.emplace(sender, static_cast<uid_t>(uid));
    return static_cast<uid_t>(uid);
}

uid_t Connection::senderUid(const sdbus::Message& message)
{
    return senderUid(RawMessage::of(message));
}

uid_t Connection::senderUid(::sd_bus_message* message)
{
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr) {
        throw errnoError(EACCES, "Caller unknown");
    }
    const auto uid = lookupUid(sender);
    if (!uid) {
        throw errnoError(ENXIO, "Caller's credentials unavailable");
    }
    return *uid;
}

bool Connection::senderPrivileged(const sdbus::Message& message) noexcept
{
    return senderPrivileged(RawMessage::of(message));
}

bool Connection::senderPrivileged(::sd_bus_message* message) noexcept
{
    try {
        const char* sender = sd_bus_message_get_sender(message);
        if (sender == nullptr) {
            throw errnoError(EACCES, "Caller unknown");
        }
        const auto uid = lookupUid(sender);
        // Gone before it could be asked about: admitted by the bus policy.
        return !uid || *uid == 0 || *uid == ::geteuid();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Refusing a caller: %s\n", e.what());
        return false;
    }
}

} // namespace bmc::dbus
