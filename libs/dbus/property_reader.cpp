/*
 * Records problems met while reading properties and joins them into one text, and fetches an
 * interface's properties with a single GetAll call. Bad values end up as entries in problems_,
 * while getAllProperties() keeps no state and reports through its error string.
 */
#include "dbus/property_reader.hpp"

#include "dbus/connection.hpp"

namespace bmc::dbus {

std::string PropertyReader::summary() const
{
    std::string out;
    for (const auto& p : problems_) {
        // The first problem gets no separator because out is still empty: "a" and "b" become "a;
        // b".
        out += (out.empty() ? "" : "; ") + p;
    }
    return out;
}

std::optional<uint64_t> PropertyReader::requiredInRange(const std::string& key, uint64_t min,
                                                        uint64_t max)
{
    const auto value = required<uint64_t>(key);
    // Both bounds are allowed: with 1..10, 10 passes and 11 is recorded and dropped. An empty
    // value skips the check and is returned as it is.
    if (value && (*value < min || *value > max)) {
        problem(key + " is " + std::to_string(*value) + ", outside " + std::to_string(min) + ".." +
                std::to_string(max));
        return std::nullopt;
    }
    return value;
}

void PropertyReader::wrongType(const std::string& key, const sdbus::Variant& value,
                               const std::string& wanted)
{
    std::string held;
    // Naming the held type can itself fail; the problem is still recorded, with "?" for the type.
    try {
        held = value.peekValueType();
    } catch (const sdbus::Error&) {
        held = "?";
    }
    problem(key + " has the wrong type (" + held + ", not " + wanted + ")");
}

std::optional<PropertyMap> getAllProperties(Connection& connection, const std::string& service,
                                            const std::string& path, const std::string& interface,
                                            std::string* error)
{
    // A failed call and an unreadable reply are reported alike.
    std::optional<sdbus::Error> failure;
    try {
        auto reply = connection.tryCall(failure, service, path, "org.freedesktop.DBus.Properties",
                                        "GetAll", interface);
        if (reply) {
            PropertyMap properties;
            *reply >> properties;
            return properties;
        }
    } catch (const sdbus::Error& e) {
        // Decoding the reply can throw after a successful call, when failure is still empty.
        failure = e;
    }
    // The dereference relies on tryCall() filling failure whenever it returns no reply.
    if (error != nullptr) {
        *error = failure->getName() + ": " + failure->getMessage();
    }
    return std::nullopt;
}

} // namespace bmc::dbus
