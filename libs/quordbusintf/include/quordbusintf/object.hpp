#pragma once

// The object that serves one or more of the in-house interfaces at a path:
// each interface is served from construction until the object goes.

#include "dbus/connection_fwd.hpp"

#include <memory>
#include <string>

namespace sdbusplus::server::object {

template <class... Interfaces>
class object : public Interfaces...
{
public:
    object(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path)
        : Interfaces(bus, path)...
    {}
    object(const object&) = delete;
    object& operator=(const object&) = delete;
    ~object() override = default;
};

} // namespace sdbusplus::server::object
