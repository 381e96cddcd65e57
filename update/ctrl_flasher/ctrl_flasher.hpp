#pragma once

// ctrl_flasher: the job front end of a firmware update of the management
// controller itself. The software updater runs it with startUpdate and the
// version identifier of an uploaded controller image; it stages the image's
// software object and starts the unit "pelmaUpdate@<version id>.service",
// which performs the update and reports through updatestatus.

#include "flasher.hpp"

#include <string>

namespace bmc::ctrlflasher {

inline constexpr const char* updaterService = "xyz.openbmc_project.Software.PELMA.Updater";
inline constexpr const char* systemdService = "org.freedesktop.systemd1";
inline constexpr const char* systemdPath = "/org/freedesktop/systemd1";
inline constexpr const char* systemdInterface = "org.freedesktop.systemd1.Manager";

inline constexpr flasher::Tool tool{updaterService, "PELMA", flasher::Tool::Reports::dbusCall,
                                    false};

// The update unit of a (checked) version identifier.
std::string unitName(const std::string& versionId);

// startUpdate V: 0 once the unit's start was requested, 1 when a step before
// failed or the service manager refused the unit (the job is then Failed).
int startUpdate(jobtool::Bus& bus, const std::string& versionId);

} // namespace bmc::ctrlflasher
