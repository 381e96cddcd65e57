#pragma once

// coolplanload: the drive backplane's type as driveType, the slot size of
// the bay at location 16 among the first four bays of the backplane
// service. Read at start and one second after the service's last property
// change.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"
#include "dbus/match.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

namespace bmc::coolplanload {

inline constexpr const char* busName = "xyz.openbmc_project.Drive";
inline constexpr const char* drivePath = "/xyz/openbmc_project/Drive";
inline constexpr const char* driveInterface = "xyz.openbmc_project.Drive.BPType";
inline constexpr const char* backplaneService = "xyz.openbmc_project.Backplane";
inline constexpr const char* backplanePath = "/xyz/openbmc_project/backplane";
inline constexpr const char* backplaneApi = "xyz.openbmc_project.Backplane.BpApi";
inline constexpr const char* bayApi = "xyz.openbmc_project.Backplane.BpBayApi";

inline constexpr int32_t initialDriveType = 15;
inline constexpr int32_t unreadDriveType = 255;
inline constexpr uint16_t driveBayLocation = 16;
inline constexpr int baysRead = 4;

using Properties = std::map<std::string, sdbus::Variant>;

// One GetAll reply read for the properties used, each an unsigned 16-bit
// value when present. `wrongType` names the first one of another type.
struct Record
{
    std::optional<uint16_t> bayCnt;
    std::optional<uint16_t> location;
    std::optional<uint16_t> slotSize;
    std::optional<std::string> wrongType;
};
Record readRecord(const Properties& properties);

// The rule of the backplane service's property changes at or below its
// object.
std::string backplaneRule();

class DrivePublisher : public std::enable_shared_from_this<DrivePublisher>
{
public:
    DrivePublisher(std::shared_ptr<dbus::Connection> conn,
                   std::shared_ptr<dbus::Interface> driveType, bool debug);
    DrivePublisher(const DrivePublisher&) = delete;
    DrivePublisher& operator=(const DrivePublisher&) = delete;

    // Installs the match; each change restarts the one-second timer.
    void start();

    // Reads the backplane and sets driveType: 0 when the service answered
    // the backplane request, -1 when it did not.
    int readBackplaneBays();
    void onBackplaneTimer(const boost::system::error_code& ec);

    // driveType := value, reported when the write fails.
    void publish(int32_t value);

private:
    std::optional<Properties> getAll(const std::string& path, const char* interface);

    std::shared_ptr<dbus::Connection> conn_;
    std::shared_ptr<dbus::Interface> driveType_;
    bool debug_;
    boost::asio::steady_timer timer_;
    std::unique_ptr<dbus::Match> match_;
};

} // namespace bmc::coolplanload
