#pragma once

#include "dbus/connection_fwd.hpp"
#include "dbus/match.hpp"

#include <functional>
#include <memory>
#include <string>

namespace bmc::dbus {

// Follows who owns a well-known name: the owner when the follower is made,
// asked of the bus, then every NameOwnerChanged the bus itself sends for the
// name (the match names org.freedesktop.DBus as its sender, so a forged
// signal from a peer is never seen). `onNewOwner` runs on the loop for each
// owner that takes the name after the follower was made; the owner found at
// construction is read with owner(). The match goes with the follower.
//
// The handler must not destroy the follower that calls it. An exception it
// throws leaves the event loop's run(), as for any match.
class ServiceFollower
{
public:
    using Handler = std::function<void(const std::string& owner)>;

    // Throws sdbus::Error when the bus cannot be asked (a name without an
    // owner is not an error: owner() is then empty).
    ServiceFollower(std::shared_ptr<Connection> conn, std::string name, Handler onNewOwner);
    ~ServiceFollower() = default;
    ServiceFollower(const ServiceFollower&) = delete;
    ServiceFollower& operator=(const ServiceFollower&) = delete;

    const std::string& name() const { return name_; }
    // The unique name of the current owner, empty while nobody owns it.
    const std::string& owner() const { return owner_; }
    bool hasOwner() const { return !owner_.empty(); }

private:
    void onOwnerChanged(sdbus::Message& message);

    std::shared_ptr<Connection> conn_;
    std::string name_;
    Handler onNewOwner_;
    std::string owner_;
    std::unique_ptr<Match> match_;
};

} // namespace bmc::dbus
