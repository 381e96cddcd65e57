#pragma once

/*
 * libimgcheck: the platform's image-validation library. The inventory
 * publishers register each firmware component they publish, with the
 * program that updates it, so that an uploaded image of that component is
 * handed to its updater.
 *
 *  - ValidateVLK::registerInventory: records the component (its id, the
 *    purpose of its firmware, the updater program's name, the inventory
 *    object it belongs to and its version), replacing an earlier record of
 *    the same id, purpose, updater and inventory path.
 *  - ValidateVLK::deregisterInventory: removes that record; a record that
 *    is not there is no error.
 *
 * Both throw std::logic_error when the library refuses the call and
 * std::runtime_error when it cannot keep its records.
 *
 * On the simulated board the records are run/bmcsim/imgcheck/registry.json
 * and every call is appended to run/bmcsim/imgcheck/calls.jsonl (see
 * platform/README.md); `bmcsim imgcheck DIR fail register|deregister N`
 * makes the next N calls of one kind refuse.
 */

#include <string>

// The purpose of a version: the enumeration of the Software.Version
// interface's binding (dbus/server/version_purpose.hpp, which the callers
// take its values from), named here only, as the platform's own header has
// it from the binding; the library keeps its value and its name.
namespace sdbusplus::xyz::openbmc_project::Software::server {
enum class VersionPurpose;
}

#define IMGCHECK_API __attribute__((visibility("default")))

class IMGCHECK_API ValidateVLK
{
public:
    using VersionPurpose = sdbusplus::xyz::openbmc_project::Software::server::VersionPurpose;

    static void registerInventory(const std::string& componentId, const VersionPurpose& purpose,
                                  const std::string& updater, const std::string& inventoryPath,
                                  const std::string& version);
    static void deregisterInventory(const std::string& componentId, const VersionPurpose& purpose,
                                    const std::string& updater, const std::string& inventoryPath);
};
