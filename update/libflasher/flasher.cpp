/*
 * Runs the two commands of an image update tool and turns their failures into the wording and exit
 * status its Tool asks for. run() picks the command from the argument count and word, opens the
 * bus and passes it on. stageImage() goes from a version identifier to a payload and marks the
 * object Staged, while updateStatus() writes progress and then outcome to a job's object. Failed
 * calls are split into error replies from the peer and everything else, because the two are worded
 * differently.
 */
#include "flasher.hpp"

#include <cstdint>
#include <cstdio>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace bmc::flasher {

namespace {

void line(std::FILE* stream, const std::string& text)
{
    // Flushing after each line keeps standard output and standard error in the order written when
    // both go to the same pipe or file.
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// A call that failed: an error reply of the peer, or anything else (no
// answer, no bus, a reply that could not be read).
bool errorReply(const std::exception& e)
{
    // The pointer form of dynamic_cast yields null for an exception that is not a D-Bus error, so
    // such an exception counts as no reply. A D-Bus error counts as a reply only if
    // transportError() does not claim it.
    const auto* dbusError = dynamic_cast<const sdbus::Error*>(&e);
    return dbusError != nullptr && !jobtool::transportError(*dbusError);
}

std::string failureText(const std::exception& e)
{
    if (const auto* dbusError = dynamic_cast<const sdbus::Error*>(&e)) {
        return jobtool::errorText(*dbusError);
    }
    return e.what();
}

// The report of a failed call that was not an error reply.
void reportFailedCall(const Tool& tool, const char* step, const std::exception& e)
{
    if (tool.reports == Tool::Reports::exceptionInfo) {
        out(std::string(step) + " Exception info: " + typeName(e));
    } else {
        err("Error making DBus call: " + failureText(e));
    }
}

// Sets a property of the job's object; the failure lines of updatestatus.
template <typename T>
bool setJobProperty(const Tool& tool, jobtool::Bus& bus, const std::string& path,
                    const char* interface, const char* property, const T& value, const char* step,
                    const char* refused)
{
    try {
        jobtool::setProperty(bus.connection(), tool.updaterService, path, interface, property,
                             value);
        return true;
    } catch (const std::exception& e) {
        // An error reply gives the `refused` text followed by the object path; anything else is
        // worded by tool.reports. Either way the exception ends here and the caller sees only
        // false, so it can add its own line and carry on.
        if (errorReply(e)) {
            err(refused + path);
        } else {
            reportFailedCall(tool, step, e);
        }
        return false;
    }
}

// The report and exit status of an error that escaped a command.
int escaped(const Tool& tool, const std::string& text)
{
    // This style drops the error's text; only the other one prints it.
    if (tool.reports == Tool::Reports::exceptionInfo) {
        err("Exception error");
        return 1;
    }
    err("Exception Type:" + text);
    return 255;
}

} // namespace

void out(const std::string& text)
{
    line(stdout, text);
}

void err(const std::string& text)
{
    line(stderr, text);
}

std::string typeName(const std::exception& e)
{
    const char* mangled = typeid(e).name();
    if (mangled == nullptr) {
        return "null";
    }
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, so the pointer releases it with free.
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    // If demangling fails, the mangled name is returned instead. The result is copied into the
    // std::string before the buffer is freed.
    return status == 0 && demangled ? demangled.get() : mangled;
}

void usage(const Tool& tool, const char* program)
{
    // An empty argument list leaves no program name, and a null pointer must not reach printf's
    // %s.
    const char* p = program != nullptr ? program : "";
    std::printf("\n%s Usage:\n", p);
    std::printf("\n Start %s Update\n", tool.part);
    std::printf("\n%s startUpdate <Version Id>\n", p);
    std::printf("\t\tExample: %s startUpdate a3d2fe67\n", p);
    std::printf("\n %s Update Status\n", tool.part);
    std::printf("\n%s updatestatus <Job ID> <Update Percentage> <Update Status>\n", p);
    std::printf("\t\tUpdate Status:\n");
    std::printf("\t\t\tUpdate Progressing:\t0\n");
    std::printf("\t\t\tUpdate Complete:\t1\n");
    std::printf("\t\t\tUpdate Failed:\t2\n");
    std::printf("\t\tExample: %s  updatestatus JobID_1234567890 20 1\n", p);
    std::fflush(stdout);
}

int run(const Tool& tool, int argc, char** argv,
        const std::function<int(jobtool::Bus&, const std::string&)>& startUpdate)
{
    const char* program = argc > 0 ? argv[0] : nullptr;
    // argc counts the program name, so startUpdate takes one argument and updateStatus three. The
    // count is tested first, which keeps argv[1] from being read when it is absent.
    const bool start = argc == 3 && jobtool::commandIs(argv[1], "startUpdate");
    const bool status = argc == 5 && jobtool::commandIs(argv[1], "updateStatus");
    if (!start && !status) {
        usage(tool, program);
        return 1;
    }
    // Connecting is inside the try as well, so an unreachable bus is reported like an error thrown
    // by a command.
    try {
        auto bus = jobtool::Bus::system();
        if (start) {
            return startUpdate(*bus, argv[2]);
        }
        return updateStatus(tool, *bus, argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
        return escaped(tool, e.what());
    } catch (...) {
        return escaped(tool, "unknown error");
    }
}

std::optional<jobtool::Payload> stageImage(const Tool& tool, jobtool::Bus& bus,
                                           const std::string& versionId)
{
    // The identifier becomes part of an object path, so it is checked before the path is built;
    // softwareObjectPath() throws on an invalid one.
    if (!jobtool::validVersionId(versionId)) {
        err("Invalid Version Id: 1 to 64 letters, digits or underscores");
        return std::nullopt;
    }
    const std::string object = jobtool::softwareObjectPath(versionId);

    std::string directory;
    try {
        directory = jobtool::getString(bus.connection(), tool.updaterService, object,
                                       jobtool::filePathInterface, "Path");
    } catch (const sdbus::Error& e) {
        // There is no return here: directory is still empty, so the check below adds its own line
        // and ends the staging. Exceptions other than sdbus::Error pass through to run().
        err("Error making DBus call: " + jobtool::errorText(e));
    }
    if (directory.empty()) {
        err("Unable to get Image location");
        return std::nullopt;
    }

    const jobtool::Payload payload = jobtool::findPayload(directory);
    if (!payload.found()) {
        err("Unable to get Image Path");
        return std::nullopt;
    }

    // Staged is written only once a payload has been found, so a missing image leaves the object's
    // Activation untouched.
    try {
        jobtool::setProperty(bus.connection(), tool.updaterService, object,
                             jobtool::activationInterface, "Activation",
                             std::string(jobtool::activationStaged));
    } catch (const std::exception& e) {
        if (errorReply(e)) {
            err("Unable to set Version Id " + versionId + " to Staged");
        } else {
            err("Error making DBus call: " + failureText(e));
        }
        // This line follows whichever of the two above was printed, so a failed write gives two
        // lines.
        err(tool.stagingNamesVersion
                ? "Unable to set Image to Activating for version Id " + versionId
                : std::string("Unable to set Image to Activating"));
        return std::nullopt;
    }
    return payload;
}

bool setFailed(const Tool& tool, jobtool::Bus& bus, const std::string& path)
{
    // Uses the same step name and refusal text as the outcome write in updateStatus().
    return setJobProperty(tool, bus, path, jobtool::activationInterface, "Activation",
                          std::string(jobtool::activationFailed), "updateStatusStatus",
                          "Unable to set update status for Version ID ");
}

int updateStatus(const Tool& tool, jobtool::Bus& bus, const std::string& jobId,
                 const std::string& percentage, const std::string& status)
{
    // The job is looked up before the numbers are parsed, so an unknown job is reported even when
    // the percentage or status is malformed.
    const jobtool::JobLocation job = jobtool::findJob(bus.connection(), jobId);
    if (!job.found()) {
        out("Job ID not found");
        return 1;
    }
    // Text that is not a number makes toInt() throw; nothing here catches it, so run() reports it
    // as an escaped error.
    const int percent = jobtool::toInt(percentage);
    // The cast covers both bounds in one comparison: -1 becomes 4294967295 and is refused, as is
    // 101, while 0 and 100 pass. It also ensures that the value fits the uint8_t sent below.
    if (static_cast<unsigned>(percent) > 100) {
        err("Invalid Percentage completion " + std::to_string(percent) + " for Job ID " + jobId);
        return 1;
    }
    const int code = jobtool::toInt(status);
    if (code < 0 || code > 3) {
        err("Invalid Update Status" + status + " for Job ID " + jobId);
        return 1;
    }

    // The progress and the outcome go to the tool's own updater, whichever
    // service the lookup found the job under.
    if (!setJobProperty(tool, bus, job.path, jobtool::progressInterface, "Progress",
                        static_cast<uint8_t>(percent), "updateStatusProgress",
                        "Unable to set update progress for Version Id ")) {
        err("Unable to set update progress for Job ID " + jobId);
    }
    // A failed progress write does not stop the outcome from being written. Code 0 means still
    // running and leaves Activation alone, 1 sets Active, and 2 and 3 both set Failed.
    if (code != 0) {
        const std::string activation =
            code == 1 ? jobtool::activationActive : jobtool::activationFailed;
        if (!setJobProperty(tool, bus, job.path, jobtool::activationInterface, "Activation",
                            activation, "updateStatusStatus",
                            "Unable to set update status for Version ID ")) {
            err("Unable to set update status for Job ID " + jobId);
        }
    }
    return 1;
}

} // namespace bmc::flasher
