/*
 * Serves ProcessSELEvent directly on sd-bus and rebroadcasts accepted records as a signal. A call
 * enters through the static callback, which checks the sender and hands over to serve; that
 * unpacks the bytes, calls the virtual handler and sends the reply. Failures travel as exceptions
 * up to the callback, which turns them into the caller's D-Bus error. The signal is sent from
 * within the handler, so it leaves before the reply to the same call.
 */
#include "sel.hpp"

#include "dbus/connection.hpp"
#include "dbus/errors.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace bmc::eventfanout {

namespace {

struct MessageRelease
{
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageRelease>;

// Throws the bus error of a failed sd-bus call named `what`.
void check(int r, const char* what)
{
    // sd-bus returns failures as negative errno values, hence the sign change.
    if (r < 0) {
        throw dbus::errnoError(-r, what);
    }
}

// sd-bus compares a call's arguments with "ay" before the handler runs, so other signatures never
// reach serve. The table is static because sd-bus refers to it for as long as the object is
// registered.
const sd_bus_vtable selVtable[] = {
    SD_BUS_VTABLE_START(0),
    // Callers are checked by the handler itself (root and our own uid), so
    // sd-bus's capability check, which asks the bus on every call, is off.
    SD_BUS_METHOD("ProcessSELEvent", "ay", "b", server::sel::_callback_ProcessSELEvent,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("SignalSELEvent", "ay", 0),
    SD_BUS_VTABLE_END,
};

} // namespace

namespace server {

sel::sel(std::shared_ptr<dbus::Connection> conn, std::string path)
    : conn_(std::move(conn)), path_(std::move(path))
{
    sd_bus_slot* slot = nullptr;
    check(
        sd_bus_add_object_vtable(conn_->sdBus(), &slot, path_.c_str(), interface, selVtable, this),
        "sd_bus_add_object_vtable");
    // The slot keeps the registration alive. As the last member it is released first, so the
    // vtable is gone before the path and the connection reference.
    slot_.reset(slot);
}

sel::~sel() = default;

void sel::signalSELEvent(const std::vector<uint8_t>& record)
{
    sd_bus_message* raw = nullptr;
    check(
        sd_bus_message_new_signal(conn_->sdBus(), &raw, path_.c_str(), interface, "SignalSELEvent"),
        "sd_bus_message_new_signal");
    MessagePtr signal(raw);
    // The record as one block: the same "ay" as byte by byte, in one copy.
    check(sd_bus_message_append_array(signal.get(), SD_BUS_TYPE_BYTE, record.data(), record.size()),
          "sd_bus_message_append_array");
    check(sd_bus_send(nullptr, signal.get(), nullptr), "sd_bus_send");
    conn_->kick();
}

// Called from C code, through which no exception may pass, so each kind is caught here. The
// negative result of sd_bus_error_set makes sd-bus answer with that error.
int sel::_callback_ProcessSELEvent(sd_bus_message* msg, void* context, sd_bus_error* error) noexcept
{
    auto* self = static_cast<sel*>(context);
    if (!self->conn_->senderPrivileged(msg)) {
        return sd_bus_error_set(error, dbus::errorAccessDenied, "Not allowed for this caller");
    }
    try {
        return self->serve(msg);
    } catch (const sdbus::Error& e) {
        const std::string name = e.getName().empty() ? dbus::errorFailed : e.getName();
        return sd_bus_error_set(error, name.c_str(), e.getMessage().c_str());
    } catch (const std::exception& e) {
        return sd_bus_error_set(error, dbus::errorFailed, e.what());
    } catch (...) {
        return sd_bus_error_set(error, dbus::errorFailed, "ProcessSELEvent failed");
    }
}

int sel::serve(sd_bus_message* msg)
{
    const void* data = nullptr;
    size_t size = 0;
    check(sd_bus_message_read_array(msg, SD_BUS_TYPE_BYTE, &data, &size),
          "sd_bus_message_read_array");
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The array read belongs to the message, so the handler gets its own copy.
    std::vector<uint8_t> record(bytes, bytes + size);

    // A caller that asked for no reply still has its record broadcast.
    MessagePtr reply;
    // The reply is created before the handler runs, so a failure to create it is reported before
    // anything was broadcast.
    if (sd_bus_message_get_expect_reply(msg) > 0) {
        sd_bus_message* raw = nullptr;
        check(sd_bus_message_new_method_return(msg, &raw), "sd_bus_message_new_method_return");
        reply.reset(raw);
    }

    // An int, not a bool, because sd-bus reads a boolean argument through a pointer to int.
    const int result = ProcessSELEvent(std::move(record)) ? 1 : 0;
    if (reply) {
        check(sd_bus_message_append_basic(reply.get(), SD_BUS_TYPE_BOOLEAN, &result),
              "sd_bus_message_append_basic");
        check(sd_bus_send(nullptr, reply.get(), nullptr), "sd_bus_send");
    }
    conn_->kick();
    // A positive result tells sd-bus the call has been handled.
    return 1;
}

} // namespace server

// Runs in the constructor and destructor of ServerObject, so failures are printed instead of
// thrown.
void announceInterface(dbus::Connection& conn, const std::string& path, const char* interface,
                       bool added) noexcept
{
    if (sd_bus_is_open(conn.sdBus()) <= 0) {
        return; // nobody to tell; the loop reports the lost connection
    }
    // The interface names form a variadic list that must end in a null pointer; the cast gives it
    // pointer type.
    const int r = added ? sd_bus_emit_interfaces_added(conn.sdBus(), path.c_str(), interface,
                                                       static_cast<char*>(nullptr))
                        : sd_bus_emit_interfaces_removed(conn.sdBus(), path.c_str(), interface,
                                                         static_cast<char*>(nullptr));
    if (r < 0) {
        std::fprintf(stderr, "Cannot announce %s at %s: %s\n", interface, path.c_str(),
                     std::strerror(-r));
        return;
    }
    try {
        conn.kick();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot announce %s at %s: %s\n", interface, path.c_str(), e.what());
    }
}

bool sel::ProcessSELEvent(std::vector<uint8_t> record)
{
    // A wrong length, such as 15 or 17 bytes, is answered with false and no signal. A failed
    // broadcast throws instead, so the caller sees an error rather than false.
    if (record.size() != selRecordSize) {
        return false;
    }
    signalSELEvent(record);
    return true;
}

} // namespace bmc::eventfanout
