#pragma once

// The power daemon's D-Bus object: interface xyz.openbmc_project.powerd at
// /xyz/openbmc_project/powerd. The binding `server::powerd` puts the
// interface on the bus and hands each method call to a virtual operation;
// `powerd` is the daemon's object behind it.

#include "dbus/interface.hpp"
#include "segments.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sdbus-c++/Error.h>
#include <string>
#include <thread>

namespace bmc::wattkeeper {

inline constexpr const char* busName = "xyz.openbmc_project.powerd";
inline constexpr const char* objectPath = "/xyz/openbmc_project/powerd";

namespace server {

// The error the interface declares; nothing raises it today.
class PermissionDenied : public sdbus::Error
{
public:
    static constexpr const char* errName = "xyz.openbmc_project.powerd.Error.PermissionDenied";
    static constexpr const char* errDesc =
        "The user does not have enough privileges to perform the operation.";
    PermissionDenied() : sdbus::Error(errName, errDesc) {}
};

class powerd
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.powerd";

    enum class State
    {
        DMN_STATE_UNKNOWN = 0,
        DMN_STATE_STOPPING = 1,
        DMN_STATE_STARTING = 2,
        DMN_STATE_ACTIVE = 3,
    };
    // "xyz.openbmc_project.powerd.State." and the name; a value outside the
    // enum throws std::invalid_argument carrying the number.
    static std::string convertStateToString(State state);
    // The reverse; an unknown text throws std::invalid_argument.
    static State convertStateFromString(const std::string& text);

    // Registers the interface at `path` and puts it on the bus (announced
    // through the object manager that covers the path).
    powerd(dbus::ObjectServer& server, const std::string& path);
    virtual ~powerd();
    powerd(const powerd&) = delete;
    powerd& operator=(const powerd&) = delete;

    virtual int32_t updatePSUFirmware(std::string versionId, std::string component,
                                      std::string imagePath) = 0;
    virtual int32_t zubQuorPowerMERecovery(uint32_t command, uint32_t parameter) = 0;
    virtual int32_t zubQuorHWRoTStatus(uint32_t operationType, uint32_t value) = 0;
    virtual int32_t zubCheckPSUDiscovery() = 0;
    virtual int32_t zubVirtualACPowerCycle() = 0;
    virtual int64_t getNumberPowerSupplyUnits() = 0;
    virtual int64_t powerAction(int64_t action) = 0;
    virtual void logSeverity(int32_t level) = 0;
    virtual void addSource(int32_t source) = 0;
    virtual void clearSource() = 0;

    int32_t maxSlotNum() const;
    int32_t powerCapMax() const;
    int32_t powerCapMin() const;
    uint64_t psuCount() const;
    State daemonState() const;
    std::string owner() const;

protected:
    dbus::Interface& iface() { return *iface_; }

private:
    std::shared_ptr<dbus::Interface> iface_;
};

} // namespace server

// What an update request may hold.
inline constexpr std::size_t versionIdLimit = 128;
inline constexpr std::size_t componentLimit = 255;
inline constexpr std::size_t imagePathLimit = 4095;

// Why an update request is refused, "" when it may go on: the version id
// must be one object-path element (it names the software object written
// to), the image path absolute without a ".." element, and none of them
// over-long.
std::string updateRequestProblem(const std::string& versionId, const std::string& component,
                                 const std::string& imagePath);

// Error of an update request while another runs.
inline constexpr const char* errorUpdateInProgress = "xyz.openbmc_project.Common.Error.Unavailable";
// An update that the library goes on with after its call returned, and that
// reports nothing for this long (scaled), is taken as ended.
inline constexpr std::chrono::minutes updateSilenceLimit{10};

class powerd : public server::powerd
{
public:
    // `shm` reads the PSU presence bytes. The first object made is the
    // process's one (see instance()).
    powerd(dbus::ObjectServer& server, const std::string& path,
           const SegmentAccess& shm = platformSegments());
    ~powerd() override;

    // The process's object, reached by the library's update callbacks;
    // null before it is made.
    static powerd* instance();

    int32_t updatePSUFirmware(std::string versionId, std::string component,
                              std::string imagePath) override;
    int32_t zubQuorPowerMERecovery(uint32_t command, uint32_t parameter) override;
    int32_t zubQuorHWRoTStatus(uint32_t operationType, uint32_t value) override;
    int32_t zubCheckPSUDiscovery() override;
    int32_t zubVirtualACPowerCycle() override;
    int64_t getNumberPowerSupplyUnits() override;
    int64_t powerAction(int64_t action) override;
    void logSeverity(int32_t level) override;
    void addSource(int32_t source) override;
    void clearSource() override;

    // The version id of the update in progress (or of the last one); safe
    // from any thread.
    std::string versionId() const;
    // Whether an update was started and has not yet ended. It ends with
    // its final status; with the library's call when the library ran it on
    // the caller's thread; and when one the library goes on with on a
    // thread of its own has reported nothing for updateSilenceLimit.
    bool updateRunning() const;
    // The library reported on the update, `final` with its final status.
    void updateReported(bool final);

private:
    using Clock = std::chrono::steady_clock;
    // With updateMutex_ held.
    bool silent(Clock::time_point now) const;

    const SegmentAccess& shm_;
    mutable std::mutex updateMutex_;
    std::string versionId_;
    bool updateRunning_ = false;
    // The library's call in progress, on this thread; whether it reported on
    // that thread meanwhile (then the update runs inside the call).
    bool inCall_ = false;
    std::thread::id callThread_;
    bool reportedInCall_ = false;
    Clock::time_point lastReport_{};
};

} // namespace bmc::wattkeeper
