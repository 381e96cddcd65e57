#pragma once

#include "dbus/connection.hpp"

#include <functional>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

namespace bmc::dbus {

// A signal match installed from a rule string, removed with its owner.
// The rule must name the sender (sender='...'), else std::invalid_argument.
// An exception thrown by the handler leaves the event loop's run().
class Match
{
public:
    using Handler = std::function<void(sdbus::Message&)>;

    Match(std::shared_ptr<Connection> conn, const std::string& rule, Handler handler);
    ~Match() = default;
    Match(const Match&) = delete;
    Match& operator=(const Match&) = delete;

private:
    std::shared_ptr<Connection> conn_;
    Handler handler_;
    sdbus::Slot slot_;
};

} // namespace bmc::dbus
