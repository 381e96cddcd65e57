#pragma once

// libjobtool: what the update job tools (gate_flasher for the CPLD,
// supply_flasher for the power supplies, ctrl_flasher for the controller)
// share. Each tool is run by the software updater with the version
// identifier of an uploaded image, finds the image's software object on its
// updater service, checks the image's payload, and later reports progress
// and the outcome on the object it finds by its job identifier.
//
// Nothing here prints: every failure is a return value or an exception, so
// that each tool reports it in its own words.
//
//  - validVersionId / softwareObjectPath: the version identifier is one
//    object-path element; a tool checks it before it forms a path, a unit
//    name or a directory from it.
//  - commandIs: the command words.
//  - toInt: the percentage and status words.
//  - findPayload: the payload file of an image directory.
//  - Bus, getString, setProperty, errors: synchronous calls on the system
//    bus and what their failures mean.
//  - findJob: the software object of a job identifier.

#include "dbus/connection.hpp"

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bmc::jobtool {

// Software objects, their interfaces and the object mapper.
inline constexpr const char* softwareRoot = "/xyz/openbmc_project/software";
inline constexpr const char* jobControlInterface = "xyz.openbmc_project.Software.JobControl";
inline constexpr const char* filePathInterface = "xyz.openbmc_project.Common.FilePath";
inline constexpr const char* versionInterface = "xyz.openbmc_project.Software.Version";
inline constexpr const char* modelInterface = "xyz.openbmc_project.Software.Model";
inline constexpr const char* activationStartTimeInterface =
    "xyz.openbmc_project.Software.ActivationStartTime";
inline constexpr const char* activationInterface = "xyz.openbmc_project.Software.Activation";
inline constexpr const char* progressInterface = "xyz.openbmc_project.Software.ActivationProgress";
inline constexpr const char* activationStaged =
    "xyz.openbmc_project.Software.Activation.Activations.Staged";
inline constexpr const char* activationActive =
    "xyz.openbmc_project.Software.Activation.Activations.Active";
inline constexpr const char* activationFailed =
    "xyz.openbmc_project.Software.Activation.Activations.Failed";
inline constexpr const char* mapperService = "xyz.openbmc_project.ObjectMapper";
inline constexpr const char* mapperPath = "/xyz/openbmc_project/object_mapper";
inline constexpr const char* mapperInterface = "xyz.openbmc_project.ObjectMapper";
inline constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// Version identifiers ------------------------------------------------------

inline constexpr std::size_t maxVersionIdLength = 64;

// True for 1 to 64 ASCII letters, digits and underscores: one element of an
// object path, and nothing that could move a path or a unit name formed
// from it ("/etc", "../x", "a.b" are refused).
bool validVersionId(std::string_view versionId);

// "/xyz/openbmc_project/software/" + the version identifier. Throws
// std::invalid_argument for an identifier that validVersionId refuses.
std::string softwareObjectPath(std::string_view versionId);

// Command words --------------------------------------------------------------

// True when `word` is `command` over its whole length, ASCII letters
// compared without their case ("STARTUPDATE" is "startUpdate"; a prefix or
// a longer word is not).
bool commandIs(std::string_view word, std::string_view command);

// Numbers ----------------------------------------------------------------------

// The value of a whole decimal number: an optional sign and one or more
// digits, nothing before or after them ("20abc", " 20", "" and "+" are
// refused). Throws std::invalid_argument for such a text and
// std::out_of_range for a value outside int; what() says which.
int toInt(const std::string& text);

// Payload ------------------------------------------------------------------------

struct Payload
{
    std::string path; // the payload file: <image directory>/payload/<name>
    std::string name;
    bool found() const { return !path.empty() && !name.empty(); }
};

// The payload file of an image directory: in its sub-directory "payload",
// the first entry in byte order of the names that is a regular file
// (symbolic links and every other type are passed over). Nothing found
// (also an empty directory): an empty Payload. The paths given and
// returned are the board's (the path root is applied to open them).
// Throws std::system_error when "payload" cannot be opened as a directory
// (missing, a symbolic link, not a directory) or read.
Payload findPayload(const std::string& imageDirectory);

// The bus ----------------------------------------------------------------------------

// A tool's connection to the system bus, for synchronous calls (no loop
// runs). Throws sdbus::Error when there is no bus to connect to.
class Bus
{
public:
    static std::unique_ptr<Bus> system();

    dbus::Connection& connection() { return *connection_; }

private:
    Bus() = default;
    boost::asio::io_context io_;
    std::shared_ptr<dbus::Connection> connection_;
};

// Thrown when a property holds a value of another type than the one read.
class WrongType : public std::runtime_error
{
public:
    WrongType() : std::runtime_error("std::get: wrong index for variant") {}
};

// "Get" of a string property; throws sdbus::Error when the call fails and
// WrongType when the value is not a string.
std::string getString(dbus::Connection& bus, const std::string& service, const std::string& path,
                      const std::string& interface, const std::string& property);

// "Set" of a property to a variant holding `value`; throws sdbus::Error.
template <typename T>
void setProperty(dbus::Connection& bus, const std::string& service, const std::string& path,
                 const std::string& interface, const std::string& property, const T& value)
{
    bus.call(service, path, propertiesInterface, "Set", interface, property, sdbus::Variant(value));
}

// True when a failed call never got an answer of its peer: the bus or the
// connection failed, the service is not there, or no reply came (the
// service left without one, or the time-out passed). False for an error
// the peer answered with (refused, unknown member, access denied, ...).
bool transportError(const sdbus::Error& error);

// True when a call may have reached its service and may still be carried
// out: no reply came in time, or the service left while it was working on
// it (a reset of the controller in the middle of the request).
bool noAnswer(const sdbus::Error& error);

// "Name: message" of a failed call, as the tools print it.
std::string errorText(const sdbus::Error& error);

// Jobs ----------------------------------------------------------------------------

struct JobLocation
{
    std::string path;
    std::string service;
    bool found() const { return !path.empty() && !service.empty(); }
};

// The software object of a job: the object mapper's subtree of
// "/xyz/openbmc_project/software" with the JobControl interface, walked in
// byte order of the paths and, within a path, of the services; the first
// whose JobID is `jobId` exactly (length and bytes, case counts). A pair
// whose JobID cannot be read, or is not a string, is passed over. An empty
// job identifier names no job. Throws sdbus::Error when the object mapper's
// call fails.
JobLocation findJob(dbus::Connection& bus, const std::string& jobId);

} // namespace bmc::jobtool
