/*
 * Wraps the steps of publishing objects on the system bus so that each failure becomes a
 * SetupError naming its step. daemonOptions() supplies connect() and the two handlers that print
 * such errors, one for start-up and one for the running loop, and both end with status 1.
 */
#include "item_publisher.hpp"

#include "dbus/connection.hpp"

#include <cstdio>
#include <cstring>
#include <exception>

namespace bmc::itempub {

std::shared_ptr<dbus::Connection> connect(boost::asio::io_context& io)
{
    try {
        return dbus::Connection::system(io);
    } catch (const std::exception& e) {
        throw SetupError("Failed to connect to system bus: ", e.what());
    }
}

Slot addObjectManager(dbus::Connection& conn, const char* path)
{
    sd_bus_slot* slot = nullptr;
    // sd-bus returns a negative errno value, so -r is what strerror expects. Passing &slot ties
    // the registration to the returned Slot: dropping it withdraws the object manager.
    if (const int r = sd_bus_add_object_manager(conn.sdBus(), &slot, path); r < 0) {
        throw SetupError("Failed to add object manager: ", std::strerror(-r));
    }
    return Slot(slot);
}

Slot addObject(dbus::Connection& conn, const std::string& path, const char* interface,
               const sd_bus_vtable* vtable, void* data)
{
    sd_bus_slot* slot = nullptr;
    // sd-bus keeps `data` as a bare pointer and hands it to the vtable's callbacks, so it must
    // outlive the returned Slot.
    if (const int r =
            sd_bus_add_object_vtable(conn.sdBus(), &slot, path.c_str(), interface, vtable, data);
        r < 0) {
        throw SetupError("Failed to issue method call: ", std::strerror(-r));
    }
    return Slot(slot);
}

void requestName(dbus::Connection& conn, const char* name)
{
    try {
        conn.requestName(name);
    } catch (const std::exception& e) {
        throw SetupError("Failed to acquire service name: ", e.what());
    }
}

dbus::DaemonOptions daemonOptions()
{
    dbus::DaemonOptions options;
    options.connect = connect;
    options.failure = [](const std::exception_ptr& error) {
        // Rethrowing recovers the error's type. SetupError has to be caught before std::exception,
        // its base, or its text would gain the "Exception Type:" prefix.
        try {
            std::rethrow_exception(error);
        } catch (const SetupError& e) {
            std::fprintf(stderr, "%s\n", e.what());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Exception Type:%s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "Exception Type:unknown exception\n");
        }
        return 1;
    };
    // Handles errors raised once the loop is running, so here a SetupError would get no special
    // treatment.
    options.loopFailure = [](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const dbus::LoopEnded&) {
            // The bus connection is always watched, so the loop never runs
            // dry.
            std::fprintf(stderr, "Failed to process bus: %s\n", "the event loop stopped");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Failed to process bus: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "Failed to process bus: %s\n", "unknown exception");
        }
        return 1;
    };
    return options;
}

} // namespace bmc::itempub
