#pragma once

// The debug-capability interfaces: the steps of the certificate procedure
// (unblock request, upload, invoke, revoke, file transfers), each answering
// with a result code, and the firmware's release type.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace sdbusplus::xyz::openbmc_project::DebugCap::server {

class Kqd
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.DebugCap.Kqd";

    Kqd(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path);
    virtual ~Kqd();
    Kqd(const Kqd&) = delete;
    Kqd& operator=(const Kqd&) = delete;

    // The methods, served to privileged callers under these names; each
    // result is the method's reply (signatures sssuuu, s, s, s, ss, ss -> i).
    virtual int32_t debugCapUnblockReq(std::string request, std::string startDate,
                                       std::string endDate, uint32_t value1, uint32_t value2,
                                       uint32_t value3) = 0;
    virtual int32_t certUploaded(std::string certificate) = 0;
    virtual int32_t invokeCapability(std::string capability) = 0;
    virtual int32_t revokeCertificate(std::string certificateType) = 0;
    virtual int32_t tftpGet(std::string fileName, std::string server) = 0;
    virtual int32_t tftpPut(std::string fileName, std::string server) = 0;

private:
    std::shared_ptr<bmc::dbus::Interface> iface_;
};

class ImageType
{
public:
    static constexpr const char* interface = "xyz.openbmc_project.DebugCap.ImageType";

    ImageType(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path);
    virtual ~ImageType();
    ImageType(const ImageType&) = delete;
    ImageType& operator=(const ImageType&) = delete;

    // Property "type", read-only on the bus, "" until set. A setter stores
    // the value; PropertiesChanged follows a change unless skipped.
    virtual std::string type() const;
    virtual std::string type(std::string value, bool skipSignal);
    virtual std::string type(std::string value);

private:
    std::shared_ptr<bmc::dbus::Interface> iface_;
    bmc::dbus::PropertyRef<std::string> typeProperty_;
};

} // namespace sdbusplus::xyz::openbmc_project::DebugCap::server
