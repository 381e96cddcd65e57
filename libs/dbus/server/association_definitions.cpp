/*
 * Serves a list of associations as one D-Bus property, converting between the callers' tuples and
 * the structs used on the bus. The property in iface_ holds the list: the getter converts it back
 * on each call, and the setters write through the associations_ handle.
 */
#include "dbus/server/association_definitions.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace sdbusplus::xyz::openbmc_project::Association::server {

namespace {

using Wire = std::vector<sdbus::Struct<std::string, std::string, std::string>>;

Wire toWire(const Definitions::AssociationList& list)
{
    Wire out;
    out.reserve(list.size());
    for (const auto& [forward, reverse, endpoint] : list) {
        out.emplace_back(forward, reverse, endpoint);
    }
    return out;
}

Definitions::AssociationList fromWire(const Wire& wire)
{
    Definitions::AssociationList out;
    out.reserve(wire.size());
    for (const auto& entry : wire) {
        // sdbus::Struct derives from std::tuple, so fields are read by position; the order must
        // match the one toWire() writes.
        out.emplace_back(std::get<0>(entry), std::get<1>(entry), std::get<2>(entry));
    }
    return out;
}

} // namespace

Definitions::Definitions(std::shared_ptr<bmc::dbus::Connection> bus, const std::string& path,
                         AssociationList initial)
    : iface_(bmc::dbus::Interface::create(std::move(bus), path, interface))
{
    associations_ = iface_->registerProperty("Associations", toWire(initial));
    // The property is registered before the interface is initialized, and a failure throws, so a
    // constructed object has an initialized interface.
    if (!iface_->initialize()) {
        throw std::runtime_error(std::string("Cannot serve ") + interface + " at " + path);
    }
}

Definitions::~Definitions() = default;

Definitions::AssociationList Definitions::associations() const
{
    // A property that cannot be read gives an empty list, which looks the same as having no
    // associations.
    return fromWire(iface_->getProperty<Wire>("Associations").value_or(Wire{}));
}

Definitions::AssociationList Definitions::associations(AssociationList value, bool skipSignal)
{
    const Wire wire = toWire(value);
    // A failed write is logged, not thrown, and the argument is returned either way;
    // associations() tells what is stored.
    if (!(skipSignal ? associations_.setQuietly(wire) : associations_.set(wire))) {
        std::fprintf(stderr, "Cannot set Associations at %s\n", iface_->path().c_str());
    }
    return value;
}

Definitions::AssociationList Definitions::associations(AssociationList value)
{
    return associations(std::move(value), false);
}

} // namespace sdbusplus::xyz::openbmc_project::Association::server
