/*
 * Stages a version's image and asks systemd over D-Bus to start the unit instance that installs
 * it. The update itself runs in that unit, so a return of 0 means the start was requested, not
 * that the update is done.
 */
#include "ctrl_flasher.hpp"

namespace bmc::ctrlflasher {

std::string unitName(const std::string& versionId)
{
    return "pelmaUpdate@" + versionId + ".service";
}

int startUpdate(jobtool::Bus& bus, const std::string& versionId)
{
    const auto payload = flasher::stageImage(tool, bus, versionId);
    if (!payload) {
        return 1;
    }
    flasher::out("Updating to Pelma FW at " + payload->path);
    const std::string unit = unitName(versionId);
    flasher::out("Calling service file " + unit);
    try {
        // In systemd's "replace" mode the new job takes the place of a conflicting queued one.
        bus.connection().call(systemdService, systemdPath, systemdInterface, "StartUnit", unit,
                              std::string("replace"));
        return 0;
    } catch (const sdbus::Error& e) {
        // Both branches go on to mark the job failed, except when no answer came.
        if (jobtool::transportError(e)) {
            flasher::err("Error making DBus call: " + jobtool::errorText(e));
            if (jobtool::noAnswer(e)) {
                // The request may have gone through: the unit reports itself.
                return 0;
            }
        } else {
            flasher::err("Unable to start pelma update backend for version ID" + versionId);
        }
    }
    // The unit never started: nothing would ever end the job.
    flasher::setFailed(tool, bus, jobtool::softwareObjectPath(versionId));
    return 1;
}

} // namespace bmc::ctrlflasher
