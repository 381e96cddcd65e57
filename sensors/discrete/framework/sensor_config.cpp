#include "discrete/sensor_config.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/variant.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <optional>
#include <unistd.h>

namespace {

// The low bits of an unsigned configuration number, or nothing (reported)
// when the entry has another type.
template <typename T>
void take(const std::map<std::string, sdbus::Variant>& reply, const char* key,
          const std::string& where, T& field)
{
    auto it = reply.find(key);
    if (it == reply.end()) {
        return;
    }
    auto v = bmc::dbus::fromVariant<discrete::ConfigValue>(it->second);
    if (!v || !std::holds_alternative<uint64_t>(*v)) {
        std::cerr << key << " has the wrong type in " << where << "\n";
        return;
    }
    field = static_cast<T>(std::get<uint64_t>(*v));
}

} // namespace

void getSensorProperties(bmc::dbus::Connection& connection, const std::string& configObjectPath,
                         const std::string& configInterface, DiscreteSensorProperties& properties)
{
    const std::string interface = configInterface + ".Properties0";
    std::map<std::string, sdbus::Variant> reply;
    try {
        auto answer = connection.call(discrete::entityManagerService, configObjectPath,
                                      "org.freedesktop.DBus.Properties", "GetAll", interface);
        answer >> reply;
    } catch (const sdbus::Error&) {
        std::cerr << "Properties were not configured\n";
        return;
    }

    take(reply, "SensorType", interface, properties.sensorType);
    take(reply, "EventType", interface, properties.eventType);
    take(reply, "EntityID", interface, properties.entityId);
    take(reply, "AssertionMask", interface, properties.assertionMask);
    take(reply, "DeassertionMask", interface, properties.deassertionMask);
    take(reply, "ReadingMask", interface, properties.readingMask);

    std::fprintf(stderr, "SensorType: %X \n", static_cast<unsigned>(properties.sensorType));
    std::fprintf(stderr, "EventType: %X \n", static_cast<unsigned>(properties.eventType));
    std::fprintf(stderr, "AssertionMask: %X \n", static_cast<unsigned>(properties.assertionMask));
    std::fprintf(stderr, "DeassertionMask: %X \n",
                 static_cast<unsigned>(properties.deassertionMask));
    std::fprintf(stderr, "ReadingMask: %X \n", static_cast<unsigned>(properties.readingMask));
}

int readFile(const char* path, char* buffer, int length)
{
    if (path == nullptr || buffer == nullptr || length < 0 || length > ::getpagesize()) {
        std::cerr << "NULL reference\n";
        return -1;
    }
    const std::string file = bmc::rooted(path);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::cerr << "Unable to open \n";
        return -1;
    }
    std::memset(buffer, 0, static_cast<size_t>(length));
    const ssize_t got = ::read(fd, buffer, static_cast<size_t>(length));
    ::close(fd);
    if (got < 1) {
        std::cout << "Unable to read data from " << std::endl;
        return -1;
    }
    buffer[length - 1] = 0;
    return 1;
}
