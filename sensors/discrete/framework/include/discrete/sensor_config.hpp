#pragma once

// What a discrete sensor daemon reads of the configuration manager, and a
// bounded read of a small sysfs file.

#include "dbus/connection_fwd.hpp"
#include "discrete/discrete_sensor.hpp"

#include <cstdint>
#include <sdbus-c++/IProxy.h>
#include <string>
#include <variant>
#include <vector>

namespace bmc::discrete {

inline constexpr const char* entityManagerService = "xyz.openbmc_project.EntityManager";
inline constexpr const char* inventoryRoot = "/xyz/openbmc_project/inventory";

// A configuration property as the discrete daemons read it.
using ConfigValue =
    std::variant<std::vector<std::string>, std::string, int64_t, uint64_t, double, int32_t,
                 uint32_t, int16_t, uint16_t, uint8_t, bool, std::vector<uint64_t>>;

} // namespace bmc::discrete

// Fills the IPMI description of a sensor from "<configInterface>.Properties0"
// of the configuration object at configObjectPath. A call that fails leaves
// `properties` as it was ("Properties were not configured"). A key of
// another type than an unsigned number, or a number wider than its field,
// refuses the whole description: each is reported with the object and the
// key, `properties` is left as it was and the result is false, for the
// caller to make no sensor from that object. True otherwise.
bool getSensorProperties(bmc::dbus::Connection& connection, const std::string& configObjectPath,
                         const std::string& configInterface, DiscreteSensorProperties& properties);

// Reads at most `length` bytes of the file at `path` (a path on the
// controller; the path root is applied here) into `buffer`, zero-filled
// first, and ends the buffer with a 0 at index length - 1. 1 on success,
// -1 on failure (reported on the standard streams).
int readFile(const char* path, char* buffer, int length);
