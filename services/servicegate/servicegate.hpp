#pragma once

// servicegate: the debug-capability certificate service. It offers the steps
// of the certificate procedure of libunlockcert on D-Bus (an unblock request
// for this board and a window of dates, the upload of the certificate that
// answers it, invoking and revoking a granted capability, moving files to
// and from a TFTP server) and publishes the firmware's release type.

#include "dbus/connection_fwd.hpp"
#include "quordbusintf/debugcap.hpp"
#include "quordbusintf/object.hpp"
#include "unlockcert.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace bmc::servicegate {

inline constexpr const char* busName = "xyz.openbmc_project.DebugCap.Kqd";
inline constexpr const char* objectPath = "/xyz/openbmc_project/debugcap/kqd";
inline constexpr const char* fwVersionFile = "/etc/fw_ver";
inline constexpr const char* tftpProgram = "/usr/bin/tftp";
// Where transfers put and take their files: root's alone (tmpfiles.d), and
// where the certificate library writes the unblock request and finds the
// uploaded certificate.
inline constexpr const char* transferDir = UNLOCKCERT_TRANSFER_DIR;

inline constexpr const char* entityManager = "xyz.openbmc_project.EntityManager";
inline constexpr const char* baseboardPath =
    "/xyz/openbmc_project/inventory/system/board/Baseboard_FRU";
inline constexpr const char* assetInterface = "xyz.openbmc_project.Inventory.Decorator.Asset";
inline constexpr const char* networkService = "xyz.openbmc_project.Network";
inline constexpr const char* networkPath = "/xyz/openbmc_project/network/mgmt0";
inline constexpr const char* macInterface = "xyz.openbmc_project.Network.MACAddress";

// Result codes of the methods (the library's own codes pass through).
inline constexpr int32_t resultBadArgument = 2;
inline constexpr int32_t resultBadDate = 18;
inline constexpr int32_t resultProcessFailure = 26;

// How long a transfer may take before it is stopped: a hung client, not a
// slow server.
inline constexpr std::chrono::seconds tftpTimeout{300};
inline constexpr std::size_t maxTftpName = 64;

// The release type of the firmware version file at `path` (under the path
// root): "xrev" or "arev" when its first "Release Type" line holds the word
// ("xrev" first), else "unknown".
std::string readReleaseType(const std::string& path);

// Reads `date`, which must be exactly YYYY-MM-DD of a real date, with the
// time `timeOfDay` ("HH-MM-SS") into a zeroed `out`.
bool readWindowDate(const std::string& date, const char* timeOfDay, std::tm& out);

// A serial number that fits the unblock request's service tag: 1 to 31
// characters. A MAC address: six hexadecimal bytes separated by ":".
bool validServiceTag(const std::string& serial);
bool validMacAddress(const std::string& mac);

enum class TftpArguments
{
    ok,
    empty,   // an empty name or server, or a name of nothing but "/" and "."
    invalid, // not a plain name, or not an address or host name
};
// Cleans a transfer's file name (every "/" removed, then its leading "."s)
// into `cleaned` and checks it and the server: a name of 1 to 64 of
// [A-Za-z0-9._-] not led by "-", a server that is an IPv4 or IPv6 address
// or a host name.
TftpArguments checkTftpArguments(const std::string& fileName, const std::string& server,
                                 std::string& cleaned);

// The certificate type of a revoke's type name: 2 for "Arev2Xrev", 1 for
// "rootshellash" (letter case ignored), 0 for any other.
int revokeType(const std::string& name);

// Starts a TFTP transfer (option "-g" get, "-p" put) of `fileName` of the
// transfer directory with `server` in a detached process and returns once
// it runs: 0, 2 for bad arguments, 26 when the process cannot be made. The
// detached process waits for the transfer (at most tftpTimeout), moves a
// fetched file into place and logs the outcome.
int32_t runTftp(const std::string& fileName, const std::string& server, const std::string& option);

using ImageTypeBinding =
    sdbusplus::server::object::object<sdbusplus::xyz::openbmc_project::DebugCap::server::ImageType>;
using KqdBinding =
    sdbusplus::server::object::object<sdbusplus::xyz::openbmc_project::DebugCap::server::Kqd>;

// Publishes the release type at the service's path.
class ImageType : public ImageTypeBinding
{
public:
    ImageType(std::shared_ptr<dbus::Connection> bus, const std::string& path,
              std::string releaseType);

    const std::string& releaseType() const { return releaseType_; }

private:
    std::string releaseType_;
};

class ServiceGate : public KqdBinding
{
public:
    ServiceGate(std::shared_ptr<dbus::Connection> bus, const std::string& path);
    ~ServiceGate() override;
    ServiceGate(const ServiceGate&) = delete;
    ServiceGate& operator=(const ServiceGate&) = delete;

    int32_t debugCapUnblockReq(std::string request, std::string startDate, std::string endDate,
                               uint32_t value1, uint32_t value2, uint32_t value3) override;
    int32_t certUploaded(std::string certificate) override;
    int32_t invokeCapability(std::string capability) override;
    int32_t revokeCertificate(std::string certificateType) override;
    int32_t tftpGet(std::string fileName, std::string server) override;
    int32_t tftpPut(std::string fileName, std::string server) override;

private:
    std::string getSerialNumTag();
    std::string getMacAddress();
    std::string getProperty(const char* operation, const char* service, const char* path,
                            const char* interface, const char* property);

    std::shared_ptr<dbus::Connection> conn_;
    std::unique_ptr<ImageType> imageType_;
};

// The daemon: bus connection, object managers, name, the object; returns
// the exit status.
int runDaemon();

} // namespace bmc::servicegate
