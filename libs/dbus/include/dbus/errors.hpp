#pragma once

#include <sdbus-c++/Error.h>
#include <string>

namespace bmc::dbus {

inline constexpr const char* errorAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* errorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* errorFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* errorUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";

// A D-Bus error reply with the given name and text.
inline sdbus::Error error(const std::string& name, const std::string& message)
{
    return sdbus::Error(name, message);
}

// A D-Bus error reply for an errno value (EACCES becomes AccessDenied, ...).
sdbus::Error errnoError(int errnum, const std::string& message);

} // namespace bmc::dbus
