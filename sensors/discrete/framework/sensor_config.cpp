/*
 * Fills a sensor's numeric properties from its configuration object on D-Bus, and reads small
 * files into a caller's buffer. getSensorProperties collects the values in a copy through take()
 * and stores them only when the reader noted no problem, so a refused configuration changes
 * nothing. readFile stands apart and reports its result as 1 or -1.
 */
#include "discrete/sensor_config.hpp"

#include "boardroot/boardroot.hpp"
#include "discrete/property_reader.hpp"
#include "lineout/lineout.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>

namespace {

// A configuration number for a field of `T`: taken when it fits, noted
// by the reader when it does not or holds another type, so that nothing is
// stored in place of the number configured.
template <typename T>
void take(bmc::discrete::PropertyReader& config, const char* key, T& field)
{
    const auto v = config.optional<uint64_t>(key);
    if (!v) {
        return;
    }
    // Compared at 64 bits, before the cast: 283 for an 8-bit field is refused here, where the cast
    // alone would store 27.
    constexpr uint64_t max = std::numeric_limits<T>::max();
    if (*v > max) {
        config.problem(std::string(key) + " is " + std::to_string(*v) + ", outside 0.." +
                       std::to_string(max));
        return;
    }
    field = static_cast<T>(*v);
}

} // namespace

bool getSensorProperties(bmc::dbus::Connection& connection, const std::string& configObjectPath,
                         const std::string& configInterface, DiscreteSensorProperties& properties)
{
    const std::string interface = configInterface + ".Properties0";
    const auto reply = bmc::discrete::getAllProperties(
        connection, bmc::discrete::entityManagerService, configObjectPath, interface);
    // Having no properties is no failure: the caller's values stay and count as accepted.
    if (!reply) {
        bmc::err() << "Properties were not configured\n";
        return true;
    }

    bmc::discrete::PropertyReader config(*reply);
    // Starts from the caller's values, so a key that is absent keeps what was preset.
    DiscreteSensorProperties read = properties;
    take(config, "SensorType", read.sensorType);
    take(config, "EventType", read.eventType);
    take(config, "EntityID", read.entityId);
    take(config, "AssertionMask", read.assertionMask);
    take(config, "DeassertionMask", read.deassertionMask);
    take(config, "ReadingMask", read.readingMask);
    // Checked after all the keys were tried, so one run logs every problem found.
    if (!config.ok()) {
        for (const auto& problem : config.problems()) {
            bmc::err() << "Skipped configuration " << configObjectPath << ": " << problem << " in "
                       << interface << "\n";
        }
        return false;
    }
    properties = read;

    std::fprintf(stderr, "SensorType: %X \n", static_cast<unsigned>(properties.sensorType));
    std::fprintf(stderr, "EventType: %X \n", static_cast<unsigned>(properties.eventType));
    std::fprintf(stderr, "AssertionMask: %X \n", static_cast<unsigned>(properties.assertionMask));
    std::fprintf(stderr, "DeassertionMask: %X \n",
                 static_cast<unsigned>(properties.deassertionMask));
    std::fprintf(stderr, "ReadingMask: %X \n", static_cast<unsigned>(properties.readingMask));
    return true;
}

int readFile(const char* path, char* buffer, int length)
{
    // Any refused argument gives this same message, also a length below 0 or above one memory
    // page.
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
    // Cleared only once the file is open, so a failed open leaves the buffer as it was.
    std::memset(buffer, 0, static_cast<size_t>(length));
    const ssize_t got = ::read(fd, buffer, static_cast<size_t>(length));
    ::close(fd);
    if (got < 1) {
        bmc::out() << "Unable to read data from " << std::endl;
        return -1;
    }
    // The last byte is given up for the terminator: "0123456789" read with length 4 yields "012".
    // Length 0 has already returned above, as it reads nothing.
    buffer[length - 1] = 0;
    return 1;
}
