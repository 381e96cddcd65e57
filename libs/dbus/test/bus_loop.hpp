#pragma once

// The daemon's side of the D-Bus layer's tests: a connection on a loop of
// its own, and a list of what its handlers were told, read from the test's
// thread.

#include "dbus/connection.hpp"
#include "testing/loop_thread.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bmc::dbus::testing {

class Told
{
public:
    void add(std::string what)
    {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(what));
    }
    std::vector<std::string> seen() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t size() const { return seen().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

class BusLoop : public bmc::testing::LoopThread
{
public:
    BusLoop() { conn = Connection::system(io); }
    // A class that adds members the loop uses stops it in its own
    // destructor, before they go.
    ~BusLoop() { stop(); }

    // Waits until the loop has handled what the bus sent it so far: the
    // bus answers in order, so a round trip to it comes after every signal
    // and reply it sent before.
    void settle()
    {
        onLoop([&] {
            conn->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetId");
            return 0;
        });
        onLoop([] { return 0; });
    }

    std::shared_ptr<Connection> conn;
};

} // namespace bmc::dbus::testing
