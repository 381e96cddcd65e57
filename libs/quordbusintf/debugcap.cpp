/*
 * Publishes two separate bus interfaces through the shared Interface wrapper. Kqd turns each bus
 * call into a call of a pure virtual function and hands the derived class's integer back as the
 * reply. ImageType keeps no copy of its string: the getter reads the interface's property and the
 * setters write it through a property reference. Both constructors register their members first
 * and then call serve, which turns a failed initialization into an exception.
 */
#include "quordbusintf/debugcap.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace sdbusplus::xyz::openbmc_project::DebugCap::server {

namespace {

void serve(bmc::dbus::Interface& iface, const char* name, const std::string& path)
{
    if (!iface.initialize()) {
        throw std::runtime_error(std::string("Cannot serve ") + name + " at " + path);
    }
}

} // namespace

Kqd::Kqd(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface))
{
    // The parameter types of the lambda give the method its bus signature, so they must stay in
    // step with the virtual function. Strings are taken by value and moved on.
    iface_->registerMethod("debugCapUnblockReq",
                           [this](std::string request, std::string start, std::string end,
                                  uint32_t value1, uint32_t value2, uint32_t value3) {
                               return debugCapUnblockReq(std::move(request), std::move(start),
                                                         std::move(end), value1, value2, value3);
                           });
    iface_->registerMethod("certUploaded", [this](std::string certificate) {
        return certUploaded(std::move(certificate));
    });
    iface_->registerMethod("invokeCapability", [this](std::string capability) {
        return invokeCapability(std::move(capability));
    });
    iface_->registerMethod("revokeCertificate", [this](std::string certificateType) {
        return revokeCertificate(std::move(certificateType));
    });
    iface_->registerMethod("tftpGet", [this](std::string fileName, std::string server) {
        return tftpGet(std::move(fileName), std::move(server));
    });
    iface_->registerMethod("tftpPut", [this](std::string fileName, std::string server) {
        return tftpPut(std::move(fileName), std::move(server));
    });
    serve(*iface_, interface, path);
}

Kqd::~Kqd() = default;

ImageType::ImageType(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface))
{
    typeProperty_ = iface_->registerProperty("type", std::string());
    serve(*iface_, interface, path);
}

ImageType::~ImageType() = default;

std::string ImageType::type() const
{
    // A property that yields no value reads as an empty string instead of an error.
    return iface_->getProperty<std::string>("type").value_or(std::string());
}

std::string ImageType::type(std::string value, bool skipSignal)
{
    // The value is passed without a move because it is returned below. A failed write is only
    // logged, and the caller gets the requested value back either way.
    if (!(skipSignal ? typeProperty_.setQuietly(value) : typeProperty_.set(value))) {
        std::fprintf(stderr, "Cannot set type at %s\n", iface_->path().c_str());
    }
    return value;
}

std::string ImageType::type(std::string value)
{
    return type(std::move(value), false);
}

} // namespace sdbusplus::xyz::openbmc_project::DebugCap::server
