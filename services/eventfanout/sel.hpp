#pragma once

// The SEL broadcast service: a caller hands one 16-byte IPMI system event
// record to ProcessSELEvent and every listener of SignalSELEvent receives
// it, byte for byte. The record is never stored or looked into.

#include "dbus/connection_fwd.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <systemd/sd-bus.h>
#include <utility>
#include <vector>

namespace bmc::eventfanout {

inline constexpr const char* busName = "xyz.openbmc_project.sel-broadcast";
inline constexpr const char* objectPath = "/xyz/openbmc_project/sel_broadcast";
// The length of an IPMI system event record.
inline constexpr std::size_t selRecordSize = 16;

namespace server {

// Server binding of interface xyz.openbmc_project.sel: registers a plain
// sd-bus vtable on the connection's sd_bus with this object as context. The
// handler of ProcessSELEvent is left to the derived class.
class sel
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.sel";

    sel(std::shared_ptr<dbus::Connection> conn, std::string path);
    virtual ~sel();
    sel(const sel&) = delete;
    sel& operator=(const sel&) = delete;

    // Handler of ProcessSELEvent: the record as the caller sent it; the
    // result is the method's reply. An exception becomes the caller's D-Bus
    // error (sdbus::Error with its own name, anything else as Failed).
    virtual bool ProcessSELEvent(std::vector<uint8_t> record) = 0;

    // Emits SignalSELEvent with `record`; a failure to build or send the
    // signal throws an sdbus::Error named after the bus call's errno.
    void signalSELEvent(const std::vector<uint8_t>& record);

    const std::string& path() const { return path_; }
    dbus::Connection& connection() { return *conn_; }

    // Entry point of ProcessSELEvent in the vtable; `context` is the object.
    static int _callback_ProcessSELEvent(sd_bus_message* msg, void* context,
                                         sd_bus_error* error) noexcept;

private:
    struct SlotRelease
    {
        void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
    };

    int serve(sd_bus_message* msg);

    std::shared_ptr<dbus::Connection> conn_;
    std::string path_;
    std::unique_ptr<sd_bus_slot, SlotRelease> slot_;
};

} // namespace server

// A served object: announced through the object manager (InterfacesAdded)
// once the binding is registered, withdrawn (InterfacesRemoved) when it goes.
template <typename Binding>
class ServerObject : public Binding
{
public:
    template <typename... Args>
    explicit ServerObject(Args&&... args) : Binding(std::forward<Args>(args)...)
    {
        announce(true);
    }
    ~ServerObject() override { announce(false); }

private:
    void announce(bool added) noexcept;
};

// Emits InterfacesAdded or InterfacesRemoved for one interface; a failure is
// reported on standard error (a broken connection ends the loop anyway).
void announceInterface(dbus::Connection& conn, const std::string& path, const char* interface,
                       bool added) noexcept;

template <typename Binding>
void ServerObject<Binding>::announce(bool added) noexcept
{
    announceInterface(this->connection(), this->path(), Binding::interface, added);
}

// The daemon's object: broadcasts every record of exactly 16 bytes.
class sel : public ServerObject<server::sel>
{
public:
    using ServerObject::ServerObject;

    bool ProcessSELEvent(std::vector<uint8_t> record) override;
};

} // namespace bmc::eventfanout
