#include "discrete/sensor_config.hpp"

#include "boardroot/boardroot.hpp"
#include "discrete/property_reader.hpp"
#include "lineout/lineout.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The low bits of an unsigned configuration number; a key of another type
// is noted by the reader and leaves the field as it was.
template <typename T>
void take(discrete::PropertyReader& config, const char* key, T& field)
{
    if (auto v = config.optional<uint64_t>(key)) {
        field = static_cast<T>(*v);
    }
}

} // namespace

void getSensorProperties(bmc::dbus::Connection& connection, const std::string& configObjectPath,
                         const std::string& configInterface, DiscreteSensorProperties& properties)
{
    const std::string interface = configInterface + ".Properties0";
    const auto reply = discrete::getAllProperties(connection, discrete::entityManagerService,
                                                  configObjectPath, interface);
    if (!reply) {
        bmc::err() << "Properties were not configured\n";
        return;
    }

    discrete::PropertyReader config(*reply);
    take(config, "SensorType", properties.sensorType);
    take(config, "EventType", properties.eventType);
    take(config, "EntityID", properties.entityId);
    take(config, "AssertionMask", properties.assertionMask);
    take(config, "DeassertionMask", properties.deassertionMask);
    take(config, "ReadingMask", properties.readingMask);
    for (const auto& problem : config.problems()) {
        bmc::err() << problem << " in " << interface << "\n";
    }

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
        bmc::err() << "NULL reference\n";
        return -1;
    }
    const std::string file = bmc::rooted(path);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        bmc::err() << "Unable to open \n";
        return -1;
    }
    std::memset(buffer, 0, static_cast<size_t>(length));
    const ssize_t got = ::read(fd, buffer, static_cast<size_t>(length));
    ::close(fd);
    if (got < 1) {
        bmc::out() << "Unable to read data from " << std::endl;
        return -1;
    }
    buffer[length - 1] = 0;
    return 1;
}
