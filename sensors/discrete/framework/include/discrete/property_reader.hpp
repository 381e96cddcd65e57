#pragma once

// The typed reader of GetAll replies lives in the D-Bus layer, shared by
// both sensor frameworks; the discrete daemons know it by these names.

#include "dbus/property_reader.hpp"

namespace bmc::discrete {

using bmc::dbus::getAllProperties;
using bmc::dbus::PropertyMap;
using bmc::dbus::PropertyReader;

} // namespace bmc::discrete
