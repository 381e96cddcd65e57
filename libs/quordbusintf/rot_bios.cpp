/*
 * Keeps the state twice: as an enumerator in status_, which the getter returns, and as text in the
 * bus property. After construction, the setter with two arguments is the one place that updates
 * both, and the shorter setter calls it with the signal on. The bus method only forwards to the
 * derived class, which reports its progress through these setters.
 */
#include "quordbusintf/rot_bios.hpp"

#include "quordbusintf/enums.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace sdbusplus::xyz::openbmc_project::RoT::server {

namespace {

constexpr std::string_view statePrefix = "xyz.openbmc_project.RoT.bios.rotState";
// Same order as rotState, since the enumerator is the index: Busy is 4, the last of the five.
constexpr std::array<std::string_view, 5> stateNames{"Unknown", "Passed", "Failed", "InternalError",
                                                     "Busy"};

} // namespace

std::string bios::convertRotStateToString(rotState value)
{
    return bmc::quordbusintf::enumToString(statePrefix, stateNames, value);
}

std::optional<bios::rotState> bios::convertStringToRotState(const std::string& text)
{
    return bmc::quordbusintf::enumFromString<rotState>(statePrefix, stateNames, text);
}

bios::bios(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface))
{
    meRotStatusProperty_ =
        iface_->registerProperty("meRotStatus", convertRotStateToString(status_));
    iface_->registerMethod("meRotTrigger", [this] { meRotTrigger(); });
    if (!iface_->initialize()) {
        throw std::runtime_error(std::string("Cannot serve ") + interface + " at " + path);
    }
}

bios::~bios() = default;

bios::rotState bios::meRotStatus() const
{
    return status_;
}

bios::rotState bios::meRotStatus(rotState value, bool skipSignal)
{
    // Converted before anything is stored: a value outside the enumeration throws here and leaves
    // status_ and the property as they were.
    const auto text = convertRotStateToString(value);
    status_ = value;
    // If this write fails, status_ still holds the new value and the failure is only logged.
    if (!(skipSignal ? meRotStatusProperty_.setQuietly(text) : meRotStatusProperty_.set(text))) {
        std::fprintf(stderr, "Cannot set meRotStatus at %s\n", iface_->path().c_str());
    }
    return status_;
}

bios::rotState bios::meRotStatus(rotState value)
{
    return meRotStatus(value, false);
}

} // namespace sdbusplus::xyz::openbmc_project::RoT::server
