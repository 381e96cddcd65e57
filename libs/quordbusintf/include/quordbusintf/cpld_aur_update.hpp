#pragma once

// The CPLD update interface: a request to update the CPLDs from a staged
// payload, and the update check after a controller restart on demand.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace sdbusplus::xyz::openbmc_project::CPLD_AUR::server {

class update
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.CPLD_AUR.update";

    update(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path);
    virtual ~update();
    update(const update&) = delete;
    update& operator=(const update&) = delete;

    // The methods, served to privileged callers under these names:
    // cpldUpdateTrigger (job id, version id, path) -> int32, cpldUpdateTest.
    virtual int32_t cpldUpdateTrigger(std::string jobId, std::string versionId,
                                      std::string path) = 0;
    virtual void cpldUpdateTest() = 0;

private:
    std::shared_ptr<bmc::dbus::Interface> iface_;
};

} // namespace sdbusplus::xyz::openbmc_project::CPLD_AUR::server
