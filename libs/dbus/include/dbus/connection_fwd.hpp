#pragma once

// The bus connection by name only, for the headers that hold or hand one
// on: what calls through it includes dbus/connection.hpp itself, so that a
// change there recompiles only what uses it.

namespace bmc::dbus {

class Connection;

} // namespace bmc::dbus
