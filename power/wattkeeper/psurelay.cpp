/*
 * Passes the power library's firmware update reports on to the updater service as D-Bus properties
 * of the software object. The callback hands over to SendFwUpdateProgress, which asks the daemon's
 * object for the version id, writes the progress and, on a final status, the activation too. It
 * then tells the daemon's object about the report, which is how updateRunning() learns of the end.
 */
#include "psurelay.hpp"

#include "powerd.hpp"
#include "powerpelma.h"
#include "startup.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <systemd/sd-bus.h>

namespace bmc::wattkeeper {

namespace {

struct BusRelease
{
    void operator()(sd_bus* bus) const { sd_bus_unref(bus); }
};

// Errors that come from the bus rather than from the updater's answer.
bool transportError(const sd_bus_error& error)
{
    // A failure without an error name carries no answer from the updater, so it is logged as a bus
    // error.
    if (error.name == nullptr) {
        return true;
    }
    static constexpr const char* transport[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Timeout",
        "org.freedesktop.DBus.Error.Disconnected",   "org.freedesktop.DBus.Error.NoServer",
    };
    return std::any_of(std::begin(transport), std::end(transport),
                       [&](const char* name) { return std::strcmp(error.name, name) == 0; });
}

// Sets one property of the software object of `versionId`; on failure logs
// the bus error, or hands the updater's error answer to `refused`.
template <typename Refused, typename... Value>
bool setSoftwareProperty(const std::string& versionId, const char* interface, const char* member,
                         const char* function, Refused refused, const char* type, Value... value)
{
    sd_bus* raw = nullptr;
    // sd-bus keeps one default connection per thread and a connection must not be shared between
    // threads. Fetching it here lets the report come in on whichever thread the library uses.
    int r = sd_bus_default_system(&raw);
    if (r < 0) {
        wattsuite_logger(2, sourceUpdate, "%s :Error making DBus call: %s ", function,
                         std::strerror(-r));
        return false;
    }
    std::unique_ptr<sd_bus, BusRelease> bus(raw);
    const std::string path = softwarePathPrefix + versionId;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The values go through C variadic arguments, so their types must fit the type string: an
    // integer for "y", a C string for "s".
    r = sd_bus_set_property(bus.get(), psuUpdaterService, path.c_str(), interface, member, &error,
                            type, value...);
    if (r >= 0) {
        return true;
    }
    if (transportError(error)) {
        const std::string text =
            error.name != nullptr
                ? std::string(error.name) + ": " + (error.message != nullptr ? error.message : "")
                : std::strerror(-r);
        wattsuite_logger(2, sourceUpdate, "%s :Error making DBus call: %s ", function,
                         text.c_str());
    } else {
        refused(error);
    }
    sd_bus_error_free(&error);
    return false;
}

} // namespace

bool updateStatusProgress(const std::string& versionId, uint8_t progress)
{
    return setSoftwareProperty(
        versionId, progressInterface, "Progress", "updateStatusProgress",
        [&](const sd_bus_error&) {
            wattsuite_logger(2, sourceUpdate, "%s: Unable to set update progress :%d",
                             "updateStatusProgress", progress);
        },
        "y", progress);
}

bool updateStatusStatus(const std::string& versionId, int status)
{
    const std::string value =
        std::string(activationInterface) + ".Activations." + (status == 1 ? "Active" : "Failed");
    wattsuite_logger(1, sourceUpdate, "%s: Completed firmware update :%s", "updateStatusStatus",
                     value.c_str());
    return setSoftwareProperty(
        versionId, activationInterface, "Activation", "updateStatusStatus",
        [&](const sd_bus_error&) {
            wattsuite_logger(2, sourceUpdate, "%s: Unable to set %s status:%d",
                             "updateStatusStatus", value.c_str(), status);
        },
        "s", value.c_str());
}

int SendFwUpdateProgress(int status, int progress)
{
    powerd* object = powerd::instance();
    if (object == nullptr) {
        wattsuite_logger(2, sourceUpdate, "%s: no update to report on", "SendFwUpdateProgress");
        return 0;
    }
    const std::string id = object->versionId();
    wattsuite_logger(5, sourceUpdate,
                     "%s: Setting progress of PSU FW=%s update status=%d progress=%d\n",
                     "SendFwUpdateProgress", id.c_str(), status, progress);
    // Clamping comes before the narrowing: -1 is sent as 0 and 300 as 100, where the bare cast
    // would turn 300 into 44.
    updateStatusProgress(id, static_cast<uint8_t>(std::clamp(progress, 0, 100)));
    // Zero or a negative status means the update goes on. Status 1 ends it as Active, any higher
    // one as Failed.
    if (status <= 0) {
        object->updateReported(false);
        return 0;
    }
    // The final status is written before the update is reported as ended, so the update still
    // counts as running during the write. The end is reported even when the write fails; only the
    // return value tells.
    const bool written = updateStatusStatus(id, status);
    object->updateReported(true);
    return written ? 0 : 1;
}

// The library passes progress before status, the reverse of SendFwUpdateProgress. Exceptions are
// caught here because one leaving a noexcept function would terminate the daemon. The library gets
// 0 even when a property could not be written.
extern "C" int fwUpdateProgressCallback(void*, int progress, int status) noexcept
{
    try {
        SendFwUpdateProgress(status, progress);
    } catch (const std::exception& e) {
        wattsuite_logger(2, sourceUpdate, "%s: %s", "fwUpdateProgressCallback", e.what());
    } catch (...) {
        wattsuite_logger(2, sourceUpdate, "%s: unknown failure", "fwUpdateProgressCallback");
    }
    return 0;
}

} // namespace bmc::wattkeeper
