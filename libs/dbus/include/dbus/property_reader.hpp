#pragma once

// Reading a GetAll reply (property name to variant) key by key, with the
// type each key must have. A key that is missing where it is needed, or
// that holds another type, is noted as a problem of the reply; nothing is
// thrown. The caller decides what a reply with problems is worth and
// reports them once.
//
//     bmc::dbus::PropertyReader config(reply);
//     auto name = config.required<std::string>("Name");
//     auto bus = config.optional<uint64_t>("Bus");
//     if (!config.ok()) {
//         bmc::err() << interface << " skipped: " << config.summary() << "\n";
//     }

#include "dbus/connection_fwd.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <sdbus-c++/Types.h>
#include <string>
#include <vector>

namespace bmc::dbus {

using PropertyMap = std::map<std::string, sdbus::Variant>;

class PropertyReader
{
public:
    explicit PropertyReader(const PropertyMap& properties) : properties_(properties) {}

    // The value of `key` when it is there with type T; nothing, and a
    // problem noted, when it holds another type; nothing when it is missing.
    template <typename T>
    std::optional<T> optional(const std::string& key)
    {
        const auto it = properties_.find(key);
        if (it == properties_.end()) {
            return std::nullopt;
        }
        if (!it->second.containsValueOfType<T>()) {
            wrongType(key, it->second, sdbus::signature_of<T>::str());
            return std::nullopt;
        }
        return it->second.get<T>();
    }

    // As optional(), and a missing key is a problem too.
    template <typename T>
    std::optional<T> required(const std::string& key)
    {
        if (!has(key)) {
            problem(key + " is missing");
            return std::nullopt;
        }
        return optional<T>(key);
    }

    // As required<uint64_t>(), and a value outside [min, max] is a problem
    // too ("Bus is 300, outside 0..255"): a configured number is refused,
    // never cut to the width of the field it goes in.
    std::optional<uint64_t> requiredInRange(const std::string& key, uint64_t min, uint64_t max);

    bool has(const std::string& key) const { return properties_.count(key) != 0; }

    // Notes a problem of the caller's own (a value out of its range, say).
    void problem(std::string text) { problems_.push_back(std::move(text)); }

    const std::vector<std::string>& problems() const { return problems_; }
    bool ok() const { return problems_.empty(); }
    // The problems, joined by "; ".
    std::string summary() const;

private:
    void wrongType(const std::string& key, const sdbus::Variant& value, const std::string& wanted);

    const PropertyMap& properties_;
    std::vector<std::string> problems_;
};

// GetAll of `interface` at `path` of `service`, synchronously with the
// bus's default time-out: the properties, or nothing when the call cannot
// be made, fails or its reply cannot be read (`error`, when given, gets
// the reason).
std::optional<PropertyMap> getAllProperties(Connection& connection, const std::string& service,
                                            const std::string& path, const std::string& interface,
                                            std::string* error = nullptr);

} // namespace bmc::dbus
