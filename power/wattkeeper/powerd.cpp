/*
 * Serves the power daemon's D-Bus object and carries out its calls. The base class in namespace
 * server registers the methods, signals and properties, and its handlers lead to the derived
 * class, which checks the arguments and passes the work to the power library, shared memory or
 * logger. A firmware update can outlast the call that starts it, so its state is kept under
 * updateMutex_ and shared by updatePSUFirmware, updateReported and updateRunning. One object per
 * process can be found through instance().
 */
#include "powerd.hpp"

#include "boardroot/boardroot.hpp"
#include "powerpelma.h"
#include "psurelay.hpp"
#include "startup.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace bmc::wattkeeper {

namespace server {

namespace {

constexpr const char* statePrefix = "xyz.openbmc_project.powerd.State.";
// Indexed by the numeric value of State in both conversions, so the order must follow the enum.
constexpr std::array<const char*, 4> stateNames = {"DMN_STATE_UNKNOWN", "DMN_STATE_STOPPING",
                                                   "DMN_STATE_STARTING", "DMN_STATE_ACTIVE"};

} // namespace

// A State cast from a number outside 0-3 throws with that number as its text, for example "4",
// instead of indexing past the table.
std::string powerd::convertStateToString(State state)
{
    const auto n = static_cast<int>(state);
    if (n < 0 || n >= static_cast<int>(stateNames.size())) {
        throw std::invalid_argument(std::to_string(n));
    }
    return std::string(statePrefix) + stateNames[static_cast<std::size_t>(n)];
}

powerd::State powerd::convertStateFromString(const std::string& text)
{
    const std::string_view prefix(statePrefix);
    // Text shorter than the prefix compares unequal, so substr is reached only when the whole
    // prefix is there. The rest must match a name exactly, including case.
    if (text.compare(0, prefix.size(), prefix) == 0) {
        const std::string_view name = std::string_view(text).substr(prefix.size());
        for (std::size_t i = 0; i < stateNames.size(); ++i) {
            if (name == stateNames[i]) {
                return static_cast<State>(i);
            }
        }
    }
    throw std::invalid_argument(text);
}

// Everything is registered before initialize() publishes the interface, and a refusal there
// throws, so an object that was constructed is being served. The handlers capture this and are
// valid only while the object lives.
powerd::powerd(dbus::ObjectServer& server, const std::string& path)
    : iface_(server.addInterface(path, interface))
{
    using dbus::Caller;
    using dbus::Perm;
    auto& i = *iface_;
    // Every method changes or asks the platform, so only privileged callers
    // get through, except the presence count and the no-op action.
    i.registerMethod(
        "UpdatePSUFirmware", [this](std::string id, std::string component, std::string image) {
            return updatePSUFirmware(std::move(id), std::move(component), std::move(image));
        });
    i.registerMethod("ZUBQuorPowerMERecovery", [this](uint32_t command, uint32_t parameter) {
        return zubQuorPowerMERecovery(command, parameter);
    });
    i.registerMethod("ZUBQuorHWRoTStatus", [this](uint32_t type, uint32_t value) {
        return zubQuorHWRoTStatus(type, value);
    });
    i.registerMethod("ZUBCheckPSUDiscovery", [this] { return zubCheckPSUDiscovery(); });
    i.registerMethod("ZUBVirtualACPowerCycle", [this] { return zubVirtualACPowerCycle(); });
    i.registerMethod(
        "GetNumberPowerSupplyUnits", [this] { return getNumberPowerSupplyUnits(); },
        Caller::anyone);
    i.registerMethod(
        "PowerAction", [this](int64_t action) { return powerAction(action); }, Caller::anyone);
    i.registerMethod("LogSeverity", [this](int32_t level) { logSeverity(level); });
    i.registerMethod("AddSource", [this](int32_t source) { addSource(source); });
    i.registerMethod("ClearSource", [this] { clearSource(); });

    i.registerSignal<std::string>("StateChange");
    i.registerSignal<uint32_t, uint32_t>("PsuFWUpdateProgress");

    i.registerProperty<int32_t>("maxSlotNum", 6, Perm::writable);
    i.registerProperty<int32_t>("PowerCapMax", 14000, Perm::readOnly);
    i.registerProperty<int32_t>("PowerCapMin", 100, Perm::readOnly);
    i.registerProperty<uint64_t>("PSUCount", 2, Perm::writable);
    i.registerProperty<std::string>("DaemonState", convertStateToString(State::DMN_STATE_UNKNOWN),
                                    Perm::constant);
    i.registerProperty<std::string>("Owner", "", Perm::writable);
    if (!i.initialize()) {
        throw std::runtime_error(std::string("cannot serve ") + interface + " at " + path);
    }
}

powerd::~powerd() = default;

// Like the getters below, this reads the value held by the interface, so a change made over the
// bus shows here; a property that yields no value reads as 0.
int32_t powerd::maxSlotNum() const
{
    return iface_->getProperty<int32_t>("maxSlotNum").value_or(0);
}
int32_t powerd::powerCapMax() const
{
    return iface_->getProperty<int32_t>("PowerCapMax").value_or(0);
}
int32_t powerd::powerCapMin() const
{
    return iface_->getProperty<int32_t>("PowerCapMin").value_or(0);
}
uint64_t powerd::psuCount() const
{
    return iface_->getProperty<uint64_t>("PSUCount").value_or(0);
}
// With no stored value the empty text has no state prefix, so this throws std::invalid_argument
// where the other getters fall back to a default.
powerd::State powerd::daemonState() const
{
    return convertStateFromString(iface_->getProperty<std::string>("DaemonState").value_or(""));
}
std::string powerd::owner() const
{
    return iface_->getProperty<std::string>("Owner").value_or("");
}

} // namespace server

namespace {

// Does not own the object. It is atomic so that instance() can be called from other threads while
// an object is being made or destroyed.
std::atomic<powerd*> theObject{nullptr};

// Layout of the shared memory segment read by getNumberPowerSupplyUnits: one record per slot, with
// the presence byte of slot 0 at presenceOffset. Both must match what the segment's writer uses.
constexpr int psuRecordSize = 796;
constexpr int presenceOffset = 416;

bool wordCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

// Returns empty text when the request is acceptable, otherwise the first problem in the order id,
// component, image. The component may be empty; the id and the image may not.
std::string updateRequestProblem(const std::string& id, const std::string& component,
                                 const std::string& image)
{
    if (id.empty() || id.size() > versionIdLimit ||
        std::find_if_not(id.begin(), id.end(), wordCharacter) != id.end()) {
        return "The version id must be 1 to " + std::to_string(versionIdLimit) +
               " letters, digits or underscores";
    }
    if (component.size() > componentLimit) {
        return "The component must be at most " + std::to_string(componentLimit) + " characters";
    }
    bool climbs = false;
    // Compares whole path parts with "..": "/a/../b" splits into "", "a", ".." and "b" and is
    // refused, while "/a..b" passes. The bound is <= so that the part after a trailing slash is
    // visited too; the last part sets start to size + 1, which ends the loop.
    for (std::size_t start = 0; start <= image.size();) {
        const std::size_t end = std::min(image.find('/', start), image.size());
        if (image.compare(start, end - start, "..") == 0) {
            climbs = true;
        }
        start = end + 1;
    }
    if (image.empty() || image.front() != '/' || image.size() > imagePathLimit || climbs) {
        return "The image path must be absolute, without \"..\", at most " +
               std::to_string(imagePathLimit) + " characters";
    }
    return {};
}

powerd::powerd(dbus::ObjectServer& server, const std::string& path, const SegmentAccess& shm)
    : server::powerd(server, path), shm_(shm)
{
    // compare_exchange_strong needs a variable for the expected value. Only the first live object
    // registers; a later one leaves the pointer alone.
    powerd* none = nullptr;
    theObject.compare_exchange_strong(none, this);
}

powerd::~powerd()
{
    // Clears the pointer only if it names this object, so destroying an unregistered one does not
    // hide the registered one.
    powerd* self = this;
    theObject.compare_exchange_strong(self, nullptr);
}

powerd* powerd::instance()
{
    return theObject.load();
}

std::string powerd::versionId() const
{
    std::lock_guard lock(updateMutex_);
    return versionId_;
}

// The caller holds updateMutex_. Time spent inside psuFwUpdateAll never counts as silence, because
// inCall_ is set for that whole stretch.
bool powerd::silent(Clock::time_point now) const
{
    return updateRunning_ && !inCall_ && now - lastReport_ > bmc::scaled(updateSilenceLimit);
}

// An update gone silent reads as not running although its flag stays set; the flag is cleared by a
// final report or taken over by the next updatePSUFirmware.
bool powerd::updateRunning() const
{
    std::lock_guard lock(updateMutex_);
    return updateRunning_ && !silent(Clock::now());
}

void powerd::updateReported(bool final)
{
    std::lock_guard lock(updateMutex_);
    lastReport_ = Clock::now();
    // A report on the calling thread shows that the library is running the update inside
    // psuFwUpdateAll; reports from other threads do not count as such.
    if (inCall_ && std::this_thread::get_id() == callThread_) {
        reportedInCall_ = true;
    }
    if (final) {
        updateRunning_ = false;
    }
}

int32_t powerd::updatePSUFirmware(std::string id, std::string component, std::string image)
{
    if (const std::string problem = updateRequestProblem(id, component, image); !problem.empty()) {
        throw sdbus::Error(dbus::errorInvalidArgs, problem);
    }
    {
        // Callbacks of a running update find their object through the
        // version id: a second update would take them over.
        std::lock_guard lock(updateMutex_);
        const auto now = Clock::now();
        if (updateRunning_ && !silent(now)) {
            throw sdbus::Error(errorUpdateInProgress,
                               "A PSU firmware update of " + versionId_ + " is in progress");
        }
        if (updateRunning_) {
            wattsuite_logger(
                2, sourceUpdate, "%s: no report of the update of %s for %lld s: taken as ended",
                "updatePSUFirmware", versionId_.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(now - lastReport_).count()));
        }
        updateRunning_ = true;
        versionId_ = id;
        // lastReport_ may still hold the time of an earlier update here; inCall_ keeps silent()
        // from judging the new one by it.
        inCall_ = true;
        callThread_ = std::this_thread::get_id();
        reportedInCall_ = false;
    }
    wattsuite_logger(4, sourceUpdate, "%s: id:%s image:%s component:%s", "updatePSUFirmware",
                     id.c_str(), image.c_str(), component.c_str());
    // The mutex is not held across this call, since a report made on this same thread needs it in
    // updateReported.
    const int result =
        psuFwUpdateAll(image.c_str(), component.c_str(), fwUpdateProgressCallback, psuUpdateFlags);
    std::lock_guard lock(updateMutex_);
    inCall_ = false;
    // Silence is counted from the return of the call. A result of 0 with no report on this thread
    // leaves updateRunning_ set: the update goes on elsewhere until its final report or the
    // silence limit.
    lastReport_ = Clock::now();
    if (updateRunning_ && (result != 0 || reportedInCall_)) {
        // Not started, or run here to its end: a final status the library
        // did not give changes nothing for the next update.
        if (result == 0) {
            wattsuite_logger(2, sourceUpdate, "%s: the update of %s ended without a final status",
                             "updatePSUFirmware", id.c_str());
        }
        updateRunning_ = false;
    }
    return result;
}

int32_t powerd::zubQuorPowerMERecovery(uint32_t command, uint32_t parameter)
{
    // Checked before the cast to one byte below, which would turn 256 into 0.
    if (parameter > 0xFF) {
        throw sdbus::Error(dbus::errorInvalidArgs, "The second argument must be 0 to 255");
    }
    MeRecoveryRequest request{};
    request.command = command;
    request.parameter = static_cast<uint8_t>(parameter);
    return Defer_QuorPowerMERecovery_IPCProv(1, &request, 0, 0);
}

int32_t powerd::zubQuorHWRoTStatus(uint32_t operationType, uint32_t value)
{
    // Zeroed first, so the status field that the operation type does not select goes out as 0.
    // Types other than 0 and 3 return -1 without calling the library.
    HwRotStatusRequest request{};
    if (operationType == 0) {
        request.status = value;
    } else if (operationType == 3) {
        request.recoveryStatus = value;
    } else {
        std::fprintf(stderr, "%s, Unsupported OperationType\n", "zubQuorHWRoTStatus");
        return -1;
    }
    request.operationType = operationType;
    return QuorHWROTStatus_IPCProv(1, &request, 0, 0);
}

int32_t powerd::zubCheckPSUDiscovery()
{
    return checkPSUDiscovery();
}

int32_t powerd::zubVirtualACPowerCycle()
{
    return ZUB_VirtualAcCycleReq_IPCProv();
}

int64_t powerd::getNumberPowerSupplyUnits()
{
    int64_t present = 0;
    for (int i = 0; i < PSU_SLOT_MAX; ++i) {
        uint8_t byte = 0;
        // Reads one byte per slot: offset 416 for slot 0, 1212 for slot 1, 2008 for slot 2. A slot
        // that cannot be read counts as absent and the rest are still read, so the result can be
        // low but the call does not fail.
        if (shm_.read(3, &byte, presenceOffset + psuRecordSize * i, 1) != 0) {
            std::fprintf(stderr, "%s, Error reading Shared memory\n", "getNumberPowerSupplyUnits");
            continue;
        }
        if (byte != 0) {
            ++present;
        }
    }
    return present;
}

int64_t powerd::powerAction(int64_t)
{
    return 0;
}

// Uses the same logger call as the command line's severity, so a level set over the bus replaces
// the one given at start.
void powerd::logSeverity(int32_t level)
{
    updateSeverity(level);
}

void powerd::addSource(int32_t source)
{
    addLogSource(source);
}

void powerd::clearSource()
{
    clearLogSource();
}

} // namespace bmc::wattkeeper
