/*
 * Reaches the protected parts of sdbus-c++ messages with two helper types: Members reads the
 * fields, Made opens the constructors. The factories build a Made and return it as its base
 * message type, which loses nothing because Made adds no fields.
 */
#include "sdbus_access.hpp"

namespace bmc::dbus::access {

namespace {

struct Members : sdbus::Message
{
    static ::sd_bus_message* raw(const sdbus::Message& m)
    {
        // The pointer is named through Members but has the type of a pointer to a member of
        // Message, so it applies to any message and no object is cast to Members.
        return static_cast<::sd_bus_message*>(m.*(&Members::msg_));
    }
    static SdBus* sdBus(const sdbus::Message& m) { return m.*(&Members::sdbus_); }
};

// Each message type's protected constructors, inherited from Message.
template <typename M>
struct Made : M
{
    Made(::sd_bus_message* m, SdBus* sdbus) : M(m, sdbus) {}
    Made(::sd_bus_message* m, SdBus* sdbus, sdbus::adopt_message_t)
        : M(m, sdbus, sdbus::adopt_message)
    {}
};

} // namespace

::sd_bus_message* raw(const sdbus::Message& message)
{
    return Members::raw(message);
}

SdBus* sdBusOf(const sdbus::Message& message)
{
    return Members::sdBus(message);
}

sdbus::MethodReply adoptReply(::sd_bus_message* reply, SdBus* sdbus)
{
    // The tag selects the constructor that takes over the reference, so the caller must not
    // release reply afterwards.
    return Made<sdbus::MethodReply>(reply, sdbus, sdbus::adopt_message);
}

sdbus::Signal adoptSignal(::sd_bus_message* signal, SdBus* sdbus)
{
    return Made<sdbus::Signal>(signal, sdbus, sdbus::adopt_message);
}

sdbus::MethodCall methodCall(::sd_bus_message* call, SdBus* sdbus)
{
    // Without the tag the caller still owns its reference and has to release it.
    return Made<sdbus::MethodCall>(call, sdbus);
}

sdbus::PropertyGetReply propertyGetReply(::sd_bus_message* reply, SdBus* sdbus)
{
    return Made<sdbus::PropertyGetReply>(reply, sdbus);
}

sdbus::PropertySetCall propertySetCall(::sd_bus_message* value, SdBus* sdbus)
{
    return Made<sdbus::PropertySetCall>(value, sdbus);
}

sdbus::PlainMessage plainMessage(::sd_bus_message* message, SdBus* sdbus)
{
    return Made<sdbus::PlainMessage>(message, sdbus);
}

} // namespace bmc::dbus::access
