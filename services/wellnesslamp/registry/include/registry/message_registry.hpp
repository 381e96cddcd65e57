#pragma once

// The message registries of the Redfish event log, compiled in from the
// registry files beside this library (base.json, openbmc.json, quor.json):
// one constant table of RegistryMessage rows per registry, and the look-up
// of a row by its message key. The rows have static storage and are shared
// by reference; nothing writes them at run time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bmc::registry {

inline constexpr std::size_t paramSlots = 7;

// One message of a registry. Every text is a NUL-terminated constant; the
// parameter types past `numberOfArgs` are null.
struct RegistryMessage
{
    const char* key; // last part of a MessageId, unique within its table
    const char* description;
    const char* message;         // with the placeholders %1 to %n
    const char* severity;        // "Critical", "OK" or "Warning"
    const char* messageSeverity; // the same as severity
    uint32_t numberOfArgs;
    std::array<const char*, paramSlots> paramTypes; // "string" or "number"
    const char* resolution;
};

using RegistryTable = std::span<const RegistryMessage>;

// "Base": the DMTF Redfish Base registry, in ascending byte order of key.
extern const RegistryTable baseRegistry;
// "OpenBMC": the OpenBMC registry, in the registry's own order.
extern const RegistryTable openbmcRegistry;
// "Quor": the platform's own messages, in ascending byte order of key.
extern const RegistryTable vendorRegistry;

// The first row of [first, last) whose key equals `key` byte for byte, or
// `last` when there is none. Relies on no order of the rows.
const RegistryMessage* findRegistryMessage(const RegistryMessage* first,
                                           const RegistryMessage* last, std::string_view key);

} // namespace bmc::registry
