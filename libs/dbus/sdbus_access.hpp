#pragma once

// Every place where the layer reaches past sdbus-c++'s public interface.
//
// sdbus-c++ 1.2 keeps the sd-bus message behind a Message, and the sd-bus
// access it was made with, in protected members, and offers no public way
// to make a Message of an sd-bus message: a member pointer or constructor
// taken through a derived class is the sanctioned way to reach a protected
// member of the base. These reaches depend on the library's 1.2 layout,
// which is why the build accepts sdbus-c++ 1.2 only (meson.build) and why
// test/sdbus_access_test.cpp checks each of them; nothing else in the
// layer touches sdbus-c++'s protected members.

#include <sdbus-c++/Message.h>

struct sd_bus_message;

namespace bmc::dbus::access {

// The sd-bus access every message of one connection carries; what the
// wrappers below need to make messages of that connection.
using SdBus = sdbus::internal::ISdBus;

// The sd-bus message behind `message` (not referenced: it lives as long as
// `message`).
::sd_bus_message* raw(const sdbus::Message& message);
// The sd-bus access of `message`.
SdBus* sdBusOf(const sdbus::Message& message);

// Messages made of an sd-bus message. The `adopt` forms take over the
// caller's reference; the others take one of their own.
sdbus::MethodReply adoptReply(::sd_bus_message* reply, SdBus* sdbus);
sdbus::Signal adoptSignal(::sd_bus_message* signal, SdBus* sdbus);
sdbus::MethodCall methodCall(::sd_bus_message* call, SdBus* sdbus);
sdbus::PropertyGetReply propertyGetReply(::sd_bus_message* reply, SdBus* sdbus);
sdbus::PropertySetCall propertySetCall(::sd_bus_message* value, SdBus* sdbus);
sdbus::PlainMessage plainMessage(::sd_bus_message* message, SdBus* sdbus);

} // namespace bmc::dbus::access
