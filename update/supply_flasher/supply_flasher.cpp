#include "supply_flasher.hpp"

#include "evtrecord.hpp"

#include <cstdint>
#include <exception>
#include <vector>

namespace bmc::supplyflasher {

namespace {

void logUpdateStart()
{
    if (const int rc = addEventLog(1, "PSU.UPDSTART.1", "RED069", {"PSU"}); rc != 0) {
        flasher::err("Exception writing an event log: addEventLog returned " + std::to_string(rc));
    }
}

// The model read for the power daemon: empty (reported) when the call
// fails; a value of another type throws.
std::string model(jobtool::Bus& bus, const std::string& object)
{
    try {
        return jobtool::getString(bus.connection(), updaterService, object, jobtool::modelInterface,
                                  "Model");
    } catch (const sdbus::Error& e) {
        flasher::out(std::string("getModel") + ":Error making DBus call: " + jobtool::errorText(e));
        return {};
    }
}

} // namespace

int exitStatusOf(int32_t result)
{
    return result >= 0 && result <= 255 ? result : 1;
}

int startUpdate(jobtool::Bus& bus, const std::string& versionId)
{
    const auto payload = flasher::stageImage(tool, bus, versionId);
    if (!payload) {
        return 1;
    }
    const std::string object = jobtool::softwareObjectPath(versionId);
    flasher::out("Updating FW:" + versionId + " to PSU image:" + payload->path);
    logUpdateStart();

    try {
        const std::string psuModel = model(bus, object);
        auto reply = bus.connection().call(powerdService, powerdPath, powerdInterface,
                                           "UpdatePSUFirmware", versionId, psuModel, payload->path);
        int32_t result = 0;
        reply >> result;
        flasher::out(std::string(powerdService) + "->UpdatePSUFirmware: " + std::to_string(result));
        const int status = exitStatusOf(result);
        if (status != result) {
            flasher::err("The result " + std::to_string(result) +
                         " is no exit status: the update counts as failed");
        }
        if (result != 0) {
            // The power daemon did not take the update: nothing would ever
            // end the job.
            flasher::setFailed(tool, bus, object);
        }
        return status;
    } catch (const std::exception& e) {
        flasher::out("startUpdate Exception info: " + flasher::typeName(e));
        const auto* error = dynamic_cast<const sdbus::Error*>(&e);
        if (error == nullptr || !jobtool::noAnswer(*error)) {
            // The update never reached the power daemon (an unanswered call
            // may have: the power daemon then reports it).
            flasher::setFailed(tool, bus, object);
        }
        return 1;
    }
}

} // namespace bmc::supplyflasher
