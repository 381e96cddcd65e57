#pragma once

#include "dbus/connection_fwd.hpp"

#include <functional>
#include <memory>
#include <sdbus-c++/Message.h>
#include <sdbus-c++/TypeTraits.h>
#include <string>

namespace bmc::dbus {

class ServiceFollower;

// A signal match installed from a rule string, removed with its owner.
// The rule must name the sender (sender='...'), else std::invalid_argument.
// An exception thrown by the handler leaves the event loop's run().
//
// The handler sees only signals that the named sender sent: the bus applies
// a rule's sender only when it routes a broadcast, and a signal addressed to
// this connection arrives whatever the rule says. So a message is delivered
// only when its sender is the bus itself for sender='org.freedesktop.DBus',
// that unique name for a unique name, and the name's current owner for a
// well-known name (followed as ServiceFollower does, one follower per name
// and connection).
class Match
{
public:
    using Handler = std::function<void(sdbus::Message&)>;

    // Throws sdbus::Error when the owner of a well-known sender cannot be
    // asked of the bus.
    Match(std::shared_ptr<Connection> conn, const std::string& rule, Handler handler);
    ~Match();
    Match(const Match&) = delete;
    Match& operator=(const Match&) = delete;

    // The sender the rule names.
    const std::string& sender() const { return sender_; }

private:
    bool fromSender(const sdbus::Message& message) const;

    std::shared_ptr<Connection> conn_;
    Handler handler_;
    std::string sender_;
    std::shared_ptr<ServiceFollower> owner_;
    sdbus::Slot slot_;
};

// The sender a match rule names (the value of its sender='...' clause),
// empty when it names none.
std::string ruleSender(const std::string& rule);

} // namespace bmc::dbus
