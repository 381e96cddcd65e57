/*
 * Asks a service for one property to learn whether an object is there, and asks again whenever the
 * service's name gains a new owner. The constructor and the follower's callback both lead to
 * ask(), and the reply goes through onReply() to the found or absent handler.
 */
#include "dbus/object_probe.hpp"

#include "dbus/connection.hpp"

#include <chrono>

namespace bmc::dbus {

ObjectProbe::ObjectProbe(std::shared_ptr<Connection> conn, std::string service, std::string path,
                         std::string interface, std::string property, Handlers handlers)
    : conn_(conn), service_(std::move(service)), path_(std::move(path)),
      interface_(std::move(interface)), property_(std::move(property)),
      handlers_(std::move(handlers)),
      follower_(std::move(conn), service_, [this](const std::string&) {
          if (handlers_.newOwner) {
              handlers_.newOwner();
          }
          ask();
      })
{
    // The follower calls back only for later changes of owner, so a service already on the bus is
    // asked here.
    if (follower_.hasOwner()) {
        ask();
    }
}

ObjectProbe::~ObjectProbe()
{
    if (pending_.isPending()) {
        pending_.cancel();
    }
}

void ObjectProbe::ask()
{
    // A reply still due would speak for the earlier question, perhaps put to a previous owner.
    if (pending_.isPending()) {
        pending_.cancel();
    }
    try {
        // The reply handler cannot outlive the probe: the destructor
        // cancels the call.
        pending_ = conn_->asyncCall(
            service_, path_, "org.freedesktop.DBus.Properties", "Get",
            [this](const sdbus::Error* error, sdbus::MethodReply&) { onReply(error); },
            std::chrono::microseconds{0}, interface_, property_);
    } catch (const sdbus::Error& e) {
        // A call that cannot be made counts as absent too, and the handler then runs inside ask(),
        // possibly during construction.
        if (handlers_.absent) {
            handlers_.absent(e);
        }
    }
}

void ObjectProbe::onReply(const sdbus::Error* error)
{
    // The value itself is not read: a reply without an error is enough.
    if (error == nullptr) {
        if (handlers_.found) {
            handlers_.found();
        }
    } else if (handlers_.absent) {
        handlers_.absent(*error);
    }
}

} // namespace bmc::dbus
