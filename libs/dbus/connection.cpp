/*
 * Drives an sd-bus connection from a Boost.Asio io_context. Waits for the descriptor to become
 * readable or writable and for sd-bus's next deadline lead to dispatch(), which processes messages
 * until none is left and then arms the waits again. Work that sd-bus does outside that loop, such
 * as a blocking call, ends in kick(), since messages already read into its queue cause no new
 * event on the descriptor. An exception from a reply handler is kept aside and leaves through
 * dispatch(), and so through the io_context. The asynchronous handlers hold weak pointers, so a
 * pending wait does not keep the connection alive.
 */
#include "dbus/connection.hpp"

#include "dbus/errors.hpp"
#include "dbus/service_follower.hpp"
#include "sdbus_access.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#include <map>
#include <poll.h>
#include <sdbus-c++/IConnection.h>
#include <string_view>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace bmc::dbus {

// The bus is declared first and thus destroyed last, after the proxies that were created on it.
struct Connection::Impl
{
    // The descriptor starts without a file descriptor; start() assigns one.
    Impl(boost::asio::io_context& io, std::unique_ptr<sdbus::IConnection> b)
        : bus(std::move(b)), descriptor(io), timer(io)
    {}

    // Creates the proxy for a service and path on first use and reuses it afterwards. The
    // reference stays valid while the connection lives: map nodes do not move, and entries leave
    // only in the destructor.
    sdbus::IProxy& proxy(std::string_view service, std::string_view path)
    {
        auto it = proxies.find(std::pair{service, path});
        if (it == proxies.end()) {
            std::string s{service};
            std::string p{path};
            auto made = sdbus::createProxy(*bus, s, p);
            it = proxies.emplace(std::pair{std::move(s), std::move(p)}, std::move(made)).first;
        }
        return *it->second;
    }

    // The uid the bus reports for `sender`, or nothing when `sender` no
    // longer has a connection; throws sdbus::Error for any other failure.
    std::optional<uid_t> lookupUid(Connection& conn, const char* sender);

    std::unique_ptr<sdbus::IConnection> bus;
    // By service and path; looked up by views of them, without copies.
    struct ProxyKeyLess
    {
        using is_transparent = void;
        // Orders by service, then by path: ("a", "/y") comes before ("b", "/x"), and ("a", "/x")
        // before ("a", "/y"). Owned strings and views compare alike, as both convert to
        // string_view.
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const
        {
            const std::string_view af{a.first};
            const std::string_view bf{b.first};
            return af != bf ? af < bf : std::string_view{a.second} < std::string_view{b.second};
        }
    };
    std::map<std::pair<std::string, std::string>, std::unique_ptr<sdbus::IProxy>, ProxyKeyLess>
        proxies;
    // Uids by unique bus name, holding successful lookups only.
    std::unordered_map<std::string, uid_t> uids;
    // Weak, so that the users of a follower decide how long it lives.
    std::map<std::string, std::weak_ptr<ServiceFollower>> owners;
    boost::asio::posix::stream_descriptor descriptor;
    boost::asio::steady_timer timer;
    // The deadline, in microseconds, that the timer is waiting for; empty when it waits for none.
    std::optional<uint64_t> armedDeadline;
    // True while a read wait is outstanding, so that arm() does not stack a second one; writeWait
    // does the same for writing.
    bool readWait = false;
    bool writeWait = false;
    // True from the posting of a dispatch until it runs, which folds several kicks into one.
    bool posted = false;
    bool dispatching = false;
    // The first exception a handler threw, held until dispatch() can throw it outside
    // sd_bus_process.
    std::exception_ptr deferred;
};

namespace {

// On reaching this size the cache is emptied as a whole, because names that have left the bus are
// not removed one by one.
constexpr std::size_t uidCacheLimit = 1024;

} // namespace

::sd_bus_message* rawMessage(const sdbus::Message& message)
{
    return access::raw(message);
}

// A null name matches any error. A negative result, meaning the query itself failed, counts as no
// error message.
bool isErrorMessage(const sdbus::Message& message)
{
    return sd_bus_message_is_method_error(access::raw(message), nullptr) > 0;
}

// Lets sd-bus translate the errno value into a D-Bus error name: EACCES becomes
// org.freedesktop.DBus.Error.AccessDenied. Where it sets no name, as for 0, errorFailed is used.
// The name is copied before the sd-bus error is freed.
sdbus::Error errnoError(int errnum, const std::string& message)
{
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_error_set_errno(&e, errnum);
    std::string name = e.name != nullptr ? e.name : errorFailed;
    sd_bus_error_free(&e);
    return sdbus::Error(name, message);
}

// start() cannot move into the constructor: it takes weak_from_this(), which is empty until
// make_shared has finished.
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
    : io_(io), impl_(std::make_unique<Impl>(io, std::move(bus)))
{
    // This Ping is never sent. It is built only because a message gives access to the sd_bus it
    // belongs to.
    auto probe = impl_->proxy("org.freedesktop.DBus", "/org/freedesktop/DBus")
                     .createMethodCall("org.freedesktop.DBus", "Ping");
    sdBus_ = sd_bus_message_get_bus(access::raw(probe));
    messageAccess_ = access::sdBusOf(probe);
}

// Handlers of the waits cancelled here may still run later; their weak pointers no longer lock, so
// they return before touching impl_. The proxies go while the bus still exists.
Connection::~Connection()
{
    impl_->timer.cancel();
    boost::system::error_code ignored;
    impl_->descriptor.close(ignored);
    impl_->proxies.clear();
}

sdbus::IConnection& Connection::bus()
{
    return *impl_->bus;
}

void Connection::start()
{
    // asio watches a duplicate, so closing it never touches sd-bus's own.
    const int fd = ::dup(impl_->bus->getEventLoopPollData().fd);
    if (fd < 0) {
        throw errnoError(errno, "Cannot watch the bus connection");
    }
    // From here on the descriptor owns the duplicate and closes it.
    impl_->descriptor.assign(fd);
    arm();
}

void Connection::requestName(const std::string& name)
{
    impl_->bus->requestName(name);
    kick();
}

std::string Connection::uniqueName() const
{
    return impl_->bus->getUniqueName();
}

// Gives callers that ask for the same name one shared follower, for as long as any of them holds
// it.
std::shared_ptr<ServiceFollower> Connection::followOwner(const std::string& name)
{
    // A new name gets an empty weak pointer, which fails to lock just like that of a dead
    // follower, so both cases go on to build one.
    auto& slot = impl_->owners[name];
    if (auto existing = slot.lock()) {
        return existing;
    }
    // Followers of names that nobody matches any more are dropped here, so
    // the map holds no more than the names in use.
    std::erase_if(impl_->owners,
                  [&](const auto& entry) { return entry.first != name && entry.second.expired(); });
    auto follower = std::make_shared<ServiceFollower>(shared_from_this(), name, nullptr);
    impl_->owners[name] = follower;
    return follower;
}

// Schedules a dispatch instead of running it in the caller's stack. None is needed when one is
// already posted, or while the loop runs, as that ends by arming the waits again.
void Connection::kick()
{
    if (impl_->posted || impl_->dispatching) {
        return;
    }
    impl_->posted = true;
    boost::asio::post(io_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            // Cleared before dispatching, so that a later kick can post again even if dispatch()
            // throws.
            self->impl_->posted = false;
            self->dispatch();
        }
    });
}

// Stores an exception thrown in a callback; the kick makes sure that dispatch() runs to throw it,
// even when the callback ran outside its loop.
void Connection::deferException(std::exception_ptr e)
{
    if (impl_->deferred) {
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
    impl_->deferred = std::move(e);
    kick();
}

// A positive result means that something was processed and more may follow; 0 means that sd-bus
// has nothing left to do for now. A deferred exception stops the loop early.
void Connection::dispatch()
{
    impl_->dispatching = true;
    try {
        while (!impl_->deferred) {
            const int r = sd_bus_process(sdBus_, nullptr); // unhandled messages are discarded
            if (r < 0) {
                throw errnoError(-r, "sd_bus_process discard");
            }
            if (r == 0) {
                break;
            }
        }
    } catch (...) {
        // Left set, this flag would turn every later kick into a no-op.
        impl_->dispatching = false;
        throw;
    }
    impl_->dispatching = false;
    if (impl_->deferred) {
        // Emptying the slot and arming before the throw lets the connection carry on if the caller
        // runs the io_context again.
        auto e = std::exchange(impl_->deferred, nullptr);
        arm();
        std::rethrow_exception(e);
    }
    arm();
}

// Sets up whichever waits sd-bus needs now and are not yet pending. They fire once, and the
// handlers clear their flag before dispatching, so that the arm() at the end of dispatch() can
// renew them.
void Connection::arm()
{
    const auto poll = impl_->bus->getEventLoopPollData();
    auto self = weak_from_this();

    if (!impl_->readWait) {
        impl_->readWait = true;
        impl_->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                     [self](const boost::system::error_code& ec) {
                                         auto conn = self.lock();
                                         if (!conn) {
                                             return;
                                         }
                                         conn->impl_->readWait = false;
                                         // Only a cancelled wait is ignored; after other errors
                                         // sd_bus_process gets to find the state of the bus
                                         // itself.
                                         if (ec != boost::asio::error::operation_aborted) {
                                             conn->dispatch();
                                         }
                                     });
    }
    // A socket is writable nearly all the time, so this wait is made only while sd-bus has output
    // pending; otherwise it would wake the loop endlessly.
    if ((poll.events & POLLOUT) != 0 && !impl_->writeWait) {
        impl_->writeWait = true;
        impl_->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_write,
                                     [self](const boost::system::error_code& ec) {
                                         auto conn = self.lock();
                                         if (!conn) {
                                             return;
                                         }
                                         conn->impl_->writeWait = false;
                                         if (ec != boost::asio::error::operation_aborted) {
                                             conn->dispatch();
                                         }
                                     });
    }

    // UINT64_MAX means that sd-bus has no deadline.
    if (poll.timeout_usec == UINT64_MAX) {
        if (impl_->armedDeadline) {
            impl_->armedDeadline.reset();
            impl_->timer.cancel();
        }
        return;
    }
    if (impl_->armedDeadline == poll.timeout_usec) {
        return;
    }
    impl_->armedDeadline = poll.timeout_usec;
    // The deadline is an absolute monotonic time, which on Linux shares its epoch with
    // steady_clock: 2500000 is 2.5 s after that epoch. A value of 0 is long past, so the timer
    // fires at once.
    impl_->timer.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::microseconds(poll.timeout_usec))));
    impl_->timer.async_wait(
        [self, deadline = poll.timeout_usec](const boost::system::error_code& ec) {
            auto conn = self.lock();
            // An expiry already queued when the timer was moved arrives without an error. If it
            // carries 5000000 while armedDeadline is now 7000000, it is stale and dropped.
            if (!conn || ec == boost::asio::error::operation_aborted ||
                conn->impl_->armedDeadline != deadline) {
                return;
            }
            conn->impl_->armedDeadline.reset();
            conn->dispatch();
        });
}

sdbus::Signal Connection::newSignal(const std::string& path, const std::string& interface,
                                    const std::string& member)
{
    ::sd_bus_message* raw = nullptr;
    const int r =
        sd_bus_message_new_signal(sdBus_, &raw, path.c_str(), interface.c_str(), member.c_str());
    if (r < 0) {
        throw errnoError(-r, "Failed to create a signal");
    }
    return access::adoptSignal(raw, messageAccess_);
}

sdbus::MethodCall Connection::newMethodCall(const std::string& service, const std::string& path,
                                            const std::string& interface, const std::string& method)
{
    return impl_->proxy(service, path).createMethodCall(interface, method);
}

// The throwing form of trySend(), which fills `error` whenever it returns no reply.
sdbus::MethodReply Connection::send(sdbus::MethodCall& call, std::chrono::microseconds timeout)
{
    std::optional<sdbus::Error> error;
    auto reply = trySend(call, timeout, error);
    if (!reply) {
        throw std::move(*error);
    }
    return std::move(*reply);
}

// Blocks the calling thread until the reply, an error or the timeout. `error` is written only on
// failure.
std::optional<sdbus::MethodReply> Connection::trySend(sdbus::MethodCall& call,
                                                      std::chrono::microseconds timeout,
                                                      std::optional<sdbus::Error>& error)
{
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(sdBus_, access::raw(call), static_cast<uint64_t>(timeout.count()),
                              &failure, &reply);
    // The call may have left other messages read and queued.
    kick();
    if (r < 0) {
        // A failure that came without an error name gets one from the errno result.
        if (!sd_bus_error_is_set(&failure)) {
            sd_bus_error_set_errno(&failure, r);
        }
        error.emplace(failure.name, failure.message);
        sd_bus_error_free(&failure);
        return std::nullopt;
    }
    return access::adoptReply(reply, access::sdBusOf(call));
}

// Returns at once; `done` runs later with the reply or the error. What it throws is handed to
// deferException(), or dropped if the connection is gone by then.
sdbus::PendingAsyncCall Connection::sendAsync(sdbus::MethodCall& call, ReplyHandler done,
                                              std::chrono::microseconds timeout)
{
    auto& p = impl_->proxy(call.getDestination(), call.getPath());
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
    // The new call can change the deadline and the pending output, and the dispatch this posts
    // ends by arming for both.
    kick();
    return pending;
}

// Blocks for a round trip to the bus daemon unless the sender is cached.
std::optional<uid_t> Connection::Impl::lookupUid(Connection& conn, const char* sender)
{
    // Unique names are never reused while the bus runs, so a cached answer
    // stays true for as long as the name exists.
    if (auto it = uids.find(sender); it != uids.end()) {
        return it->second;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The bus daemon reports the uid it saw when the peer connected.
    int r = sd_bus_call_method(conn.sdBus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixUser", &error, &reply, "s",
                               sender);
    uint32_t uid = 0;
    if (r >= 0) {
        r = sd_bus_message_read(reply, "u", &uid);
    }
    sd_bus_message_unref(reply);
    // The call may have left other messages read and queued.
    conn.kick();
    if (r < 0) {
        // The name has to be tested before the error that holds it is freed.
        const bool gone =
            sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner");
        sd_bus_error_free(&error);
        if (gone) {
            return std::nullopt;
        }
        throw errnoError(-r, "Caller's credentials unavailable");
    }
    if (uids.size() >= uidCacheLimit) {
        uids.clear();
    }
    // Reached only after a successful answer, so a failed lookup is asked again next time.
    uids.emplace(sender, static_cast<uid_t>(uid));
    return static_cast<uid_t>(uid);
}

uid_t Connection::senderUid(const sdbus::Message& message)
{
    return senderUid(access::raw(message));
}

// Throws instead of returning a placeholder uid, both when the message names no sender and when
// the sender has left the bus.
uid_t Connection::senderUid(::sd_bus_message* message)
{
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr) {
        throw errnoError(EACCES, "Caller unknown");
    }
    const auto uid = impl_->lookupUid(*this, sender);
    if (!uid) {
        throw errnoError(ENXIO, "Caller's credentials unavailable");
    }
    return *uid;
}

bool Connection::senderPrivileged(const sdbus::Message& message) noexcept
{
    return senderPrivileged(access::raw(message));
}

// Accepts root and the uid this process runs as: with an effective uid of 990, a caller with uid
// 1000 gets false. A lookup that throws is reported on stderr and also gives false.
bool Connection::senderPrivileged(::sd_bus_message* message) noexcept
{
    try {
        const char* sender = sd_bus_message_get_sender(message);
        if (sender == nullptr) {
            throw errnoError(EACCES, "Caller unknown");
        }
        const auto uid = impl_->lookupUid(*this, sender);
        // Gone before it could be asked about: admitted by the bus policy.
        return !uid || *uid == 0 || *uid == ::geteuid();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Refusing a caller: %s\n", e.what());
        return false;
    }
}

} // namespace bmc::dbus
