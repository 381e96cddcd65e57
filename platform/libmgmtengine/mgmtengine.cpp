/*
 * Answers the node manager and chassis control calls from files in the simulated board's run
 * directory, and passes power requests on to the host state service over D-Bus. Nothing is cached
 * between calls: the state file and the stuck marker are looked at anew each time, so a change on
 * the board shows at the next call. The functions append their result to a calls file before
 * returning it; a failure to write that line is printed but does not alter the result. Exceptions
 * are caught in the exported functions, because C callers cannot handle them, and become 0 or -1.
 */
#include "mgmtengine.h"

#include "fileio/fileio.hpp"
#include "simstate/simstate.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

namespace {

std::string statePath(const char* name)
{
    return bmc::simstate::path(std::string("nodemgr/") + name);
}

// The node manager as the board describes it: present, and its clock's
// offset from this machine's clock in seconds.
struct NodeManager
{
    bool present = false;
    // Positive when the node manager is ahead: 17280000 puts it 200 days ahead, -86400 one day
    // behind.
    int64_t offset = 0;
};

// Returns the default, an absent node manager, whenever the file gives no usable description, so
// callers need only look at `present`.
NodeManager nodeManager()
{
    NodeManager nm;
    const std::string file = statePath("state.json");
    const auto in = bmc::readTextFile(file);
    if (!in) {
        return nm;
    }
    // The false argument turns off parse exceptions: broken text comes back as a discarded value,
    // which is tested next.
    const auto state = nlohmann::json::parse(*in, nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
        std::fprintf(stderr, "libmgmtengine: %s is not a JSON object; no node manager\n",
                     file.c_str());
        return nm;
    }
    const auto present = state.find("present");
    const auto offset = state.find("offset");
    // The types are checked before get, which would throw on a mismatch. A missing offset is fine
    // and counts as 0, but one of the wrong type rejects the whole file: present true with offset
    // "5" gives no node manager.
    if (present == state.end() || !present->is_boolean() ||
        (offset != state.end() && !offset->is_number_integer())) {
        std::fprintf(stderr,
                     "libmgmtengine: %s: \"present\" must be true or false and \"offset\""
                     " a whole number; no node manager\n",
                     file.c_str());
        return nm;
    }
    nm.present = present->get<bool>();
    nm.offset = offset != state.end() ? offset->get<int64_t>() : 0;
    return nm;
}

void record(const nlohmann::json& line)
{
    const std::string text = line.dump() + "\n";
    if (int rc = bmc::simstate::appendLine(statePath("calls.jsonl"), text); rc < 0) {
        std::fprintf(stderr, "libmgmtengine: cannot record a call: %s\n", std::strerror(-rc));
    }
}

} // namespace

extern "C" int isNMavailable(void)
{
    try {
        const int result = nodeManager().present ? 1 : 0;
        record({{"call", "isNMavailable"}, {"result", result}});
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libmgmtengine: isNMavailable: %s\n", e.what());
        return 0;
    }
}

extern "C" uint32_t QuorNodeMgrGetTimeObmc(void)
{
    try {
        const NodeManager nm = nodeManager();
        uint32_t result = 0;
        if (nm.present) {
            // The node manager's clock is 32 bits of seconds: outside that
            // range it reads as the nearest end.
            const int64_t now = static_cast<int64_t>(std::time(nullptr)) + nm.offset;
            // The sum is kept in signed 64 bits so that both ends can be tested before narrowing.
            // An offset of -9999999999 makes it negative and gives 0; +9999999999 takes it past
            // 4294967295 and gives UINT32_MAX instead of a wrapped time.
            result = now < 0                     ? 0
                     : now > int64_t{UINT32_MAX} ? UINT32_MAX
                                                 : static_cast<uint32_t>(now);
        }
        record({{"call", "QuorNodeMgrGetTimeObmc"}, {"result", result}});
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libmgmtengine: QuorNodeMgrGetTimeObmc: %s\n", e.what());
        return 0;
    }
}

namespace {

constexpr const char* hostService = "xyz.openbmc_project.State.Host";
constexpr const char* hostPath = "/xyz/openbmc_project/state/host0";
constexpr const char* hostInterface = "xyz.openbmc_project.State.Host";
constexpr const char* transitionOff = "xyz.openbmc_project.State.Host.Transition.Off";
constexpr const char* transitionOn = "xyz.openbmc_project.State.Host.Transition.On";

void recordChassis(const nlohmann::json& line)
{
    const std::string text = line.dump() + "\n";
    if (int rc = bmc::simstate::appendLine(bmc::simstate::path("mgmtengine/calls.jsonl"), text);
        rc < 0) {
        std::fprintf(stderr, "libmgmtengine: cannot record a call: %s\n", std::strerror(-rc));
    }
}

// Only the marker's existence counts, so an empty file is enough. If stat fails for whatever
// reason, the host counts as not stuck.
bool hostStuck()
{
    struct stat st
    {};
    return ::stat(bmc::simstate::path("mgmtengine/stuck").c_str(), &st) == 0;
}

// RequestedHostState := `transition` on the host state service; "" or the
// error's text.
std::string requestHost(const char* transition)
{
    sd_bus* bus = nullptr;
    // Each request opens its own connection, which is closed again below.
    if (int rc = sd_bus_open_system(&bus); rc < 0) {
        return std::string("no system bus: ") + std::strerror(-rc);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int rc = sd_bus_set_property(bus, hostService, hostPath, hostInterface,
                                       "RequestedHostState", &error, "s", transition);
    std::string failure;
    if (rc < 0) {
        // Prefers the error text from the bus and falls back on the errno text. It is copied into
        // the string here because sd_bus_error_free releases the message.
        failure = error.message != nullptr ? error.message : std::strerror(-rc);
    }
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return failure;
}

} // namespace

extern "C" int ChassisControl_IPCClient(int control)
{
    try {
        nlohmann::json line = {{"call", "ChassisControl_IPCClient"}, {"control", control}};
        int result = 0;
        const bool off = control == CHASSIS_CONTROL_POWER_OFF;
        // Any value but 0 and 1 is recorded and still returns 0; it never reaches the bus.
        if (!off && control != CHASSIS_CONTROL_POWER_ON) {
            line["host"] = "not a power request";
        } else if (hostStuck()) {
            // Tested before requestHost, so that a stuck host is asked nothing while the caller
            // still gets 0.
            line["host"] = "stuck";
        } else if (const std::string failure = requestHost(off ? transitionOff : transitionOn);
                   !failure.empty()) {
            std::fprintf(stderr, "libmgmtengine: ChassisControl_IPCClient: %s\n", failure.c_str());
            // The reason goes into the record too: with no bus to open, control 0 records a text
            // starting "no system bus: " and returns -1.
            line["host"] = failure;
            result = -1;
        } else {
            line["host"] = off ? "off requested" : "on requested";
        }
        // Added last, since the failure branch changes the result.
        line["result"] = result;
        recordChassis(line);
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libmgmtengine: ChassisControl_IPCClient: %s\n", e.what());
        return -1;
    }
}
