#pragma once

// What the inventory publishers share: inventory items on plain sd-bus
// object tables under /xyz/openbmc_project/inventory/system, the steps that
// set them up (each failure a SetupError naming its step) and the loop that
// serves them until the bus fails or the daemon is stopped.

#include "dbus/connection_fwd.hpp"
#include "dbus/daemon_runner.hpp"

#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <systemd/sd-bus.h>

namespace bmc::itempub {

inline constexpr const char* managerPath = "/xyz/openbmc_project/inventory/system";

// A set-up step that failed: its text ("Failed to add object manager: ")
// followed by the error's.
class SetupError : public std::runtime_error
{
public:
    SetupError(const char* step, const std::string& reason)
        : std::runtime_error(std::string(step) + reason)
    {}
};

struct SlotRelease
{
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
// An object manager or object table, withdrawn when released.
using Slot = std::unique_ptr<sd_bus_slot, SlotRelease>;

// The system bus on `io` ("Failed to connect to system bus: ").
std::shared_ptr<dbus::Connection> connect(boost::asio::io_context& io);
// An object manager at `path` ("Failed to add object manager: ").
Slot addObjectManager(dbus::Connection& conn, const char* path);
// `vtable` at `path` with `data` ("Failed to issue method call: ").
Slot addObject(dbus::Connection& conn, const std::string& path, const char* interface,
               const sd_bus_vtable* vtable, void* data);
// The publisher's well-known name ("Failed to acquire service name: ").
void requestName(dbus::Connection& conn, const char* name);

// How a publisher runs (dbus/daemon_runner.hpp): the connection from
// connect(); a SetupError printed as it is and any other failure to start
// as "Exception Type:"; a failure of the loop as "Failed to process bus: ".
// Every failure ends with status 1.
dbus::DaemonOptions daemonOptions();

} // namespace bmc::itempub
