#pragma once

// Server class of xyz.openbmc_project.Association.Definitions: the
// associations of an object, (forward, reverse, endpoint) each, in property
// "Associations" (a(sss)). Served from construction until the object goes;
// the daemon writes the list, the bus only reads it.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"

#include <memory>
#include <sdbus-c++/Types.h>
#include <string>
#include <tuple>
#include <vector>

namespace sdbusplus::xyz::openbmc_project::Association::server {

class Definitions
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.Association.Definitions";
    using Association = std::tuple<std::string, std::string, std::string>;
    using AssociationList = std::vector<Association>;

    Definitions(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path,
                AssociationList initial = {});
    virtual ~Definitions();
    Definitions(const Definitions&) = delete;
    Definitions& operator=(const Definitions&) = delete;

    // The list as served; the setters store it whole and announce a change
    // (PropertiesChanged) unless the signal is skipped.
    virtual AssociationList associations() const;
    virtual AssociationList associations(AssociationList value, bool skipSignal);
    virtual AssociationList associations(AssociationList value);

private:
    using Wire = std::vector<sdbus::Struct<std::string, std::string, std::string>>;

    std::shared_ptr<bmc::dbus::Interface> iface_;
    bmc::dbus::PropertyRef<Wire> associations_;
};

} // namespace sdbusplus::xyz::openbmc_project::Association::server
