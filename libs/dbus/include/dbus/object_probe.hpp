#pragma once

#include "dbus/connection_fwd.hpp"
#include "dbus/service_follower.hpp"

#include <functional>
#include <memory>
#include <sdbus-c++/IProxy.h>
#include <string>

namespace bmc::dbus {

// Finds out whether a service serves an object, for a daemon that would
// otherwise learn it only from a signal sent once, when the object was
// made: a service that was there before the daemon, or that started again
// later, is asked with a Get of one of the object's properties, at
// construction when the service has an owner and on every new owner.
//
// `newOwner` (may be empty) runs first when the service gets a new owner:
// what the old process served is gone. `found` runs when the Get succeeds;
// `absent` (may be empty) with the error when it fails or cannot be sent
// (the object is not there yet, or the service does not answer). A
// question still open when the next one is asked, or when the probe goes,
// is dropped: no handler runs for it. Handlers run on the loop and must not
// destroy the probe.
class ObjectProbe
{
public:
    struct Handlers
    {
        std::function<void()> newOwner;
        std::function<void()> found;
        std::function<void(const sdbus::Error& error)> absent;
    };

    // Throws sdbus::Error when the bus cannot be asked who owns `service`.
    ObjectProbe(std::shared_ptr<Connection> conn, std::string service, std::string path,
                std::string interface, std::string property, Handlers handlers);
    ~ObjectProbe();
    ObjectProbe(const ObjectProbe&) = delete;
    ObjectProbe& operator=(const ObjectProbe&) = delete;

    bool hasOwner() const { return follower_.hasOwner(); }

private:
    void ask();
    void onReply(const sdbus::Error* error);

    std::shared_ptr<Connection> conn_;
    std::string service_;
    std::string path_;
    std::string interface_;
    std::string property_;
    Handlers handlers_;
    sdbus::PendingAsyncCall pending_;
    // Last: it may call back as soon as it is made.
    ServiceFollower follower_;
};

} // namespace bmc::dbus
