/*
 * Plays SEL broadcast traffic from two bus connections, one that owns the broadcast name and one
 * that does not. The emitting methods hand a body writer to send, which builds the signal and
 * sends it at once. A flush afterwards lets a test wait until the listening daemon has been handed
 * all of it.
 */
#include "sel_broadcast.hpp"

#include "discrete/sel_listener.hpp"

#include <sdbus-c++/sdbus-c++.h>

namespace bmc::discrete::testing {

FakeSelBroadcast::FakeSelBroadcast()
{
    owner_.bus->requestName(selBroadcastService);
}

void FakeSelBroadcast::send(bmc::testing::BusConnection& from, const std::string& path,
                            const std::string& interface, const std::string& member,
                            const Body& fill)
{
    auto object = sdbus::createObject(*from.bus, path);
    auto signal = object->createSignal(interface, member);
    fill(signal);
    signal.send();
}

void FakeSelBroadcast::emit(const std::vector<uint8_t>& record)
{
    emitBody([&](sdbus::Signal& s) { s << record; });
}

void FakeSelBroadcast::emitBody(const Body& fill)
{
    send(owner_, selBroadcastPath, selInterface, selSignal, fill);
}

void FakeSelBroadcast::emitAt(const std::string& path, const std::string& interface,
                              const std::string& member, const Body& fill)
{
    send(owner_, path, interface, member, fill);
}

void FakeSelBroadcast::forge(const std::vector<uint8_t>& record)
{
    send(forger_, selBroadcastPath, selInterface, selSignal,
         [&](sdbus::Signal& s) { s << record; });
    // The bus answers only after handling the forged signal sent before on this connection.
    // Otherwise a later flush, on the other connection, could overtake it.
    forger_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
}

void FakeSelBroadcast::flush(const std::string& service)
{
    owner_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
    // The Ping queues behind the signals already routed to the service, so its reply comes after
    // them.
    owner_.call(service, "/", "org.freedesktop.DBus.Peer", "Ping");
}

std::vector<uint8_t> selRecord(uint8_t generator, uint8_t number, uint8_t dirType)
{
    // Counting from 0, generator is byte 7, number byte 11 and dirType byte 12.
    return {0x34, 0x12, 0x02, 0x11,   0x22,    0x33, 0x44, generator,
            0x00, 0x04, 0x99, number, dirType, 0xA1, 0xB2, 0xC3};
}

} // namespace bmc::discrete::testing
