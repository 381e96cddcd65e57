#pragma once

// Server class of xyz.openbmc_project.Software.Model: property "Model" (s),
// served from construction until the object goes; read-only on the bus.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"

#include <memory>
#include <string>

namespace sdbusplus::xyz::openbmc_project::Software::server {

class Model
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.Software.Model";

    Model(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path,
          std::string model = {});
    virtual ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    virtual std::string model() const;
    virtual std::string model(std::string value, bool skipSignal);
    virtual std::string model(std::string value);

private:
    std::shared_ptr<bmc::dbus::Interface> iface_;
    bmc::dbus::PropertyRef<std::string> model_;
};

} // namespace sdbusplus::xyz::openbmc_project::Software::server
