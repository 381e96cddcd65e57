/*
 * Reads and replaces small attribute files and asks for the host to be powered on, behind three C
 * functions that return 0 or 1 and print the reason for a failure. Reading goes through a bounded
 * file read and then cuts out the first line; writing hands the whole new content to an atomic
 * replace. The power-on path alternates between reading the host state over D-Bus and sending a
 * request, until one of them succeeds or the tries run out. No state is kept between calls.
 */
#include "cfgattr.h"

#include "atomicfile/atomicfile.hpp"
#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "mgmtengine.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The most of an attribute file that is read.
constexpr std::size_t maxAttributeFile = 64 * 1024;
constexpr auto powerOnPause = 15s;

constexpr const char* hostService = "xyz.openbmc_project.State.Host";
constexpr const char* hostPath = "/xyz/openbmc_project/state/host0";
constexpr const char* hostInterface = "xyz.openbmc_project.State.Host";
constexpr const char* hostRunning = "xyz.openbmc_project.State.Host.HostState.Running";

// The file's bytes (at most maxAttributeFile), or false.
bool readAttributeFile(const std::string& path, std::string& content)
{
    const bmc::Fd fd(bmc::openRegular(path));
    // An invalid descriptor holds the negated error number of the failed open, which is moved to
    // errno because GetAttribute prints its message from there.
    if (!fd.valid()) {
        // A directory is refused as any other file that is not regular.
        errno = fd.get() == -EISDIR ? EINVAL : -fd.get();
        return false;
    }
    content.clear();
    // What lies past maxAttributeFile is not read.
    if (const int rc = bmc::readAll(fd.get(), content, maxAttributeFile); rc < 0 && rc != -EFBIG) {
        errno = -rc;
        return false;
    }
    return true;
}

// The host's CurrentHostState, "" when it cannot be read.
std::string currentHostState()
{
    // Each call opens its own connection and closes it below, so a bus that was unavailable on one
    // try can be reached on the next.
    sd_bus* bus = nullptr;
    if (int rc = sd_bus_open_system(&bus); rc < 0) {
        std::fprintf(stderr, "libcfgattr: no system bus: %s\n", std::strerror(-rc));
        return {};
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* state = nullptr;
    std::string result;
    if (int rc = sd_bus_get_property_string(bus, hostService, hostPath, hostInterface,
                                            "CurrentHostState", &error, &state);
        rc < 0) {
        std::fprintf(stderr, "libcfgattr: cannot read the host state: %s\n",
                     error.message != nullptr ? error.message : std::strerror(-rc));
    } else {
        // Copied before the free below, since the string sd-bus returned belongs to this function.
        result = state;
    }
    // Reached on success and failure alike; state is still null if the property was not read,
    // which free accepts.
    std::free(state);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return result;
}

} // namespace

extern "C" int GetAttribute(const char* path, char* buffer, int* size, int flags)
{
    try {
        if (path == nullptr || buffer == nullptr || size == nullptr || *size <= 0 || flags != 0) {
            std::fprintf(stderr, "libcfgattr: GetAttribute: unusable arguments\n");
            return 1;
        }
        std::string content;
        if (!readAttributeFile(bmc::rooted(path), content)) {
            std::fprintf(stderr, "libcfgattr: cannot read %s: %s\n", path, std::strerror(errno));
            return 1;
        }
        // The explicit length of 2 keeps the zero byte in the search set; a plain literal would
        // end before it. When neither byte is found, the result is npos and substr takes the whole
        // content.
        const std::size_t line = content.find_first_of(std::string("\n\0", 2));
        const std::string text = content.substr(0, line);
        // One byte is held back for the terminator. A 40-character line with *size 32 stores 31
        // characters and reports 40, which tells the caller that the text was cut; *size 1 stores
        // only the terminator.
        const std::size_t stored = std::min(text.size(), static_cast<std::size_t>(*size) - 1);
        std::memcpy(buffer, text.data(), stored);
        buffer[stored] = '\0';
        *size = static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libcfgattr: GetAttribute: %s\n", e.what());
        return 1;
    }
}

extern "C" int SetAttribute(const char* path, const char* text)
{
    try {
        if (path == nullptr || text == nullptr) {
            std::fprintf(stderr, "libcfgattr: SetAttribute: unusable arguments\n");
            return 1;
        }
        const std::size_t length = std::strlen(text);
        // The extra byte is the terminating zero: "JID_1" is written as six bytes, and an empty
        // text as one.
        const std::vector<uint8_t> bytes(text, text + length + 1);
        if (int rc = bmc::atomicfile::replace(bmc::rooted(path), bytes); rc < 0) {
            std::fprintf(stderr, "libcfgattr: cannot write %s: %s\n", path, std::strerror(-rc));
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libcfgattr: SetAttribute: %s\n", e.what());
        return 1;
    }
}

// With a count of zero or less the loop never runs, so no request is sent and the result is 1.
extern "C" int check_host_and_turn_on(int count)
{
    try {
        for (int tries = 0; tries < count; ++tries) {
            // Read afresh on every try, so a host that came up during the pause ends the loop
            // without another request. An unreadable state is "", which never equals hostRunning,
            // so the request is still made.
            if (currentHostState() == hostRunning) {
                return 0;
            }
            if (ChassisControl_IPCClient(CHASSIS_CONTROL_POWER_ON) == 0) {
                return 0; // on its way on
            }
            // No pause follows the last try: a count of 3 waits twice, 30 s before scaling.
            if (tries + 1 < count) {
                std::this_thread::sleep_for(bmc::scaled(powerOnPause));
            }
        }
        std::fprintf(stderr, "libcfgattr: the host was not powered on\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libcfgattr: check_host_and_turn_on: %s\n", e.what());
        return 1;
    }
}
