#pragma once

// What the PSU and controller job tools (supply_flasher, ctrl_flasher)
// share: their command line and usage text, the staging of an uploaded
// image's software object, and updatestatus. The two differ in the updater
// service that owns their software objects, two usage lines, and how they
// report a failed call and an error that escapes a command.

#include "jobtool/jobtool.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace bmc::flasher {

struct Tool
{
    // The service of the tool's software objects.
    const char* updaterService;
    // Usage lines 2 and 5, "\n Start <part> Update\n" and "\n <part> Update
    // Status\n".
    const char* part;
    enum class Reports
    {
        // A call that failed without an error reply: "<step> Exception
        // info: <type>" on standard output; an error that escapes a
        // command: "Exception error" on standard error and status 1.
        exceptionInfo,
        // "Error making DBus call: <text>" on standard error; an escaped
        // error: "Exception Type:<text>" on standard error and status 255.
        dbusCall,
    } reports;
    // The "Unable to set Image to Activating" line of a failed staging,
    // with the version identifier after it or without.
    bool stagingNamesVersion;
};

// The usage text on standard output; "%s" is `program`.
void usage(const Tool& tool, const char* program);

// The tool's command line: startUpdate V (run by `startUpdate`) and
// updateStatus J P S; anything else prints the usage text and gives 1. An
// error that escapes either command is reported as the tool reports it.
int run(const Tool& tool, int argc, char** argv,
        const std::function<int(jobtool::Bus&, const std::string&)>& startUpdate);

// startUpdate's first steps for version identifier `versionId`: the image
// directory from the software object, its payload file, and the object set
// to Staged. Each failure is reported; nothing when one happened.
std::optional<jobtool::Payload> stageImage(const Tool& tool, jobtool::Bus& bus,
                                           const std::string& versionId);

// Sets the object's Activation to Failed: for a job that ended before it
// began. False (reported) when the write failed.
bool setFailed(const Tool& tool, jobtool::Bus& bus, const std::string& path);

// updateStatus J P S; the exit status, 1 in every case.
int updateStatus(const Tool& tool, jobtool::Bus& bus, const std::string& jobId,
                 const std::string& percentage, const std::string& status);

// The run-time type name of an error ("sdbus::Error"), as the exception-info
// lines print it.
std::string typeName(const std::exception& e);

// A plain line on a stream, flushed.
void out(const std::string& line);
void err(const std::string& line);

} // namespace bmc::flasher
