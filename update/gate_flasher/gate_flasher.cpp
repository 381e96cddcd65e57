/*
 * Takes a CPLD update job from the command line to the update service and brings its reports back.
 * run picks the command: startUpdate checks the software object of a version, copies its image,
 * writes the activating record and calls the service; updateStatus puts a reported progress and
 * outcome on the job's object; getJobStatus reads that object. The commands share no memory, only
 * the object on the bus and the files. In startUpdate the checks come before the first step that
 * changes anything, and progress is written before an outcome because the outcome removes the
 * record.
 */
#include "gate_flasher.hpp"

#include "activating.hpp"
#include "boardroot/boardroot.hpp"
#include "diag.hpp"
#include "evtrecord.hpp"
#include "fileio/fileio.hpp"
#include "pinmap/pinmap.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace bmc::gateflasher {

namespace fs = std::filesystem;
using jobtool::Bus;
using jobtool::JobLocation;

namespace {

// The start event is logged with the one argument "CPLD", the finish and fail events with "CPLD"
// and the image's version.
constexpr const char* startEventId = "CPLD.UPDSTART.1";
constexpr const char* startEventCode = "RED069";
constexpr const char* finishEventId = "CPLD.UPDFIN.1";
constexpr const char* finishEventCode = "RED025";
constexpr const char* failEventId = "CPLD.UPDFAIL.1";
constexpr const char* failEventCode = "RED150";
constexpr uint8_t eventSeverity = 1;
constexpr int supportedGeneration = 2;
// Directories deeper than this in an image are not copied.
constexpr int maxImageDepth = 32;

// The bus for one command, or null with the failure logged.
std::unique_ptr<Bus> connect(const char* tag)
{
    // Commands treat a null result as an ordinary failure, so no exception for a missing bus
    // reaches run.
    try {
        return Bus::system();
    } catch (const std::exception& e) {
        logFail(tag, format("Error in acquiring a DBus bus: %s", e.what()));
        return nullptr;
    }
}

std::string failureText(const std::exception& e)
{
    // The callers catch std::exception, which also covers errors that are not from the bus. The
    // cast finds the bus errors among them, whose text comes from jobtool::errorText.
    if (const auto* error = dynamic_cast<const sdbus::Error*>(&e)) {
        return jobtool::errorText(*error);
    }
    return e.what();
}

// A string property of the software object of `versionId`; "" when it
// cannot be read, the failure logged under the reader's name.
std::string readSoftware(Bus& bus, const std::string& versionId, const char* interface,
                         const char* property, const char* tag)
{
    // The caller can't tell an empty property from a failed read. startUpdate needs every value it
    // reads this way and stops on "" in both cases.
    try {
        return jobtool::getString(bus.connection(), updaterService,
                                  jobtool::softwareObjectPath(versionId), interface, property);
    } catch (const std::exception& e) {
        logFail(tag, format("Error making DBus call: %s", failureText(e).c_str()));
        return {};
    }
}

// True only for a setting that was read and equals applyTimeImmediate. A failed read gives false,
// so startUpdate then refuses the job just as it does for a later apply time.
bool getApplyTimeImmediate(Bus& bus)
{
    constexpr const char* tag = "getApplyTimeImmediate";
    try {
        const std::string value =
            jobtool::getString(bus.connection(), settingsService, applyTimePath, applyTimeInterface,
                               "RequestedApplyTime");
        if (value == applyTimeImmediate) {
            logInfo(tag, "Apply time is Immediate");
            return true;
        }
        logInfo(tag, "Apply time is OnReset");
    } catch (const std::exception& e) {
        logFail(tag, format("Error making DBus call: %s", failureText(e).c_str()));
    }
    return false;
}

bool setVersionIdStaged(Bus& bus, const std::string& versionId)
{
    constexpr const char* tag = "setVersionIdStaged";
    try {
        jobtool::setProperty(bus.connection(), updaterService,
                             jobtool::softwareObjectPath(versionId), jobtool::activationInterface,
                             "Activation", std::string(jobtool::activationStaged));
        return true;
    } catch (const sdbus::Error& e) {
        // A transport error is logged with its text; for an error the other side answered with,
        // the version id is named instead. Both give false.
        if (jobtool::transportError(e)) {
            logFail(tag, format("Error making DBus call: %s", jobtool::errorText(e).c_str()));
        } else {
            logFail(tag, format("Unable to set Version Id %s to Staged", versionId.c_str()));
        }
    }
    return false;
}

// The payload check: only whether the image carries a payload file.
bool hasPayload(const std::string& imageDirectory)
{
    // A directory that can't be searched counts as an image without payload, so startUpdate
    // refuses it before copyImage clears the old copy.
    try {
        return jobtool::findPayload(imageDirectory).found();
    } catch (const std::exception& e) {
        logFail("getPayload", format("Error getting payload: %s", e.what()));
        return false;
    }
}

void logEvent(const char* id, const char* code, std::vector<std::string> args, const char* tag,
              const char* failure)
{
    // The event log is secondary: a failure to add an entry is noted on standard error and the job
    // goes on.
    if (addEventLog(eventSeverity, id, code, args) != 0) {
        logFail(tag, failure);
    }
}

// Image copy ---------------------------------------------------------------

[[noreturn]] void fail(int error, const std::string& what)
{
    // Carries the errno value as an exception up to copyImage or startUpdate, which catch it and
    // log it with `what` in front. Callers pass errno directly, before another call can change it.
    throw std::system_error(error, std::generic_category(), what);
}

struct DirClose
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in an open directory without "." and "..". The list is complete and its stream closed
// before copyTree descends. `shown` is only the path for messages.
std::vector<std::string> namesOf(int dirFd, const std::string& shown)
{
    // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
    // stays open for its openat calls. Both share one read position: a second listing of the same
    // descriptor would start where this one ended.
    const int fd = ::dup(dirFd);
    if (fd < 0) {
        fail(errno, shown);
    }
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));
    if (!dir) {
        // Kept because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        fail(e, shown);
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and only a changed errno tells
        // them apart. Without the reset an old value would turn a normal end into a failure.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                fail(errno, shown);
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    return names;
}

void copyFile(int srcDir, int dstDir, const std::string& name, const std::string& shown,
              unsigned long long& budget)
{
    // The entry may have changed since copyTree looked at it. O_NOFOLLOW refuses a link put in its
    // place, O_NONBLOCK keeps the open from waiting on a FIFO, and the fstat below checks the type
    // again on what was really opened.
    bmc::Fd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
        fail(errno, shown);
    }
    struct stat st
    {};
    if (::fstat(in.get(), &st) != 0) {
        fail(errno, shown);
    }
    if (!S_ISREG(st.st_mode)) {
        fail(EINVAL, shown + " is not a regular file");
    }
    // A file larger than what is left of the image's 64 MiB is refused
    // before any of it is copied; the count below still holds a file that
    // grows while it is read.
    if (static_cast<unsigned long long>(st.st_size) > budget) {
        fail(EFBIG, "the image is larger than 64 MiB");
    }
    // O_EXCL makes an existing name an error, so the copy never writes into a file it did not
    // create. An image file arrives with mode 0600 whatever its mode was.
    bmc::Fd out(
        ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        fail(errno, shown);
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno, shown);
        }
        if (n == 0) {
            break;
        }
        if (static_cast<unsigned long long>(n) > budget) {
            fail(EFBIG, "the image is larger than 64 MiB");
        }
        // The budget is passed by reference through the whole tree, so the limit holds for the sum
        // of all files. After 60 MiB, 4 MiB are left, and a file of 5 MiB is refused by its size
        // above.
        budget -= static_cast<unsigned long long>(n);
        if (const int rc = bmc::writeAll(out.get(), buffer, static_cast<std::size_t>(n)); rc < 0) {
            fail(-rc, shown);
        }
    }
    // A write error may show only when the data goes to storage. Syncing here turns it into a
    // failed copy before the update service is given the path.
    if (::fsync(out.get()) != 0) {
        fail(errno, shown);
    }
}

// Copies the directory open on `srcDir` into the one open on `dstDir`:
// regular files and directories only, nothing followed.
void copyTree(int srcDir, int dstDir, const std::string& shown, int depth,
              unsigned long long& budget)
{
    // The image's top directory is depth 0, so directories down to level 32 are copied and one at
    // level 33 ends the copy. This bounds the recursion, which keeps two descriptors open per
    // level.
    if (depth > maxImageDepth) {
        fail(ELOOP, shown + ": directories nested too deep");
    }
    for (const auto& name : namesOf(srcDir, shown)) {
        const std::string entry = shown + "/" + name;
        struct stat st
        {};
        // Looks at the entry itself, not at a link's target. A symbolic link therefore falls to
        // the last branch and fails the whole copy instead of being skipped.
        if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail(errno, entry);
        }
        if (S_ISREG(st.st_mode)) {
            copyFile(srcDir, dstDir, name, entry, budget);
        } else if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(dstDir, name.c_str(), 0700) != 0) {
                fail(errno, entry);
            }
            bmc::Fd from(::openat(srcDir, name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            bmc::Fd to(
                ::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (from.get() < 0 || to.get() < 0) {
                fail(errno, entry);
            }
            copyTree(from.get(), to.get(), entry, depth + 1, budget);
        } else {
            fail(EINVAL, entry + " is not a regular file or a directory");
        }
    }
    // Syncs the directory's own entries once they are complete; the fsync in copyFile covers only
    // a file's content.
    if (::fsync(dstDir) != 0) {
        fail(errno, shown);
    }
}

void emptyDirectory(const std::string& directory)
{
    // Removes what the directory holds and keeps the directory. One that is missing or can't be
    // read throws, which copyImage turns into a failed copy.
    for (const auto& entry : fs::directory_iterator(rooted(directory))) {
        // remove_all removes a symbolic link itself, not what it names.
        fs::remove_all(entry.path());
    }
}

// Job steps ----------------------------------------------------------------

// The completion of a job on its software object: the record of the job
// removed, the activation set, the outcome logged. False when the object
// could not be updated.
bool updateStatusStatus(Bus& bus, const JobLocation& job, const std::string& jobId, int status)
{
    constexpr const char* tag = "updateStatusStatus";
    // Done first, so the record of an ended job goes even when its object can't be updated below.
    removeRecordOf(jobId, tag);
    // Only 1 is a success. 2 (complete with errors) and 3 (failed) both make the activation Failed
    // and log the fail event.
    const char* activation = status == 1 ? jobtool::activationActive : jobtool::activationFailed;
    std::string version;
    try {
        try {
            jobtool::setProperty(bus.connection(), job.service, job.path,
                                 jobtool::activationInterface, "Activation",
                                 std::string(activation));
        } catch (const sdbus::Error& e) {
            // An error answer to the set is logged with the object path and ends here. A transport
            // error is thrown on to the outer handler, which logs it in the same way as a failed
            // read of the version.
            if (!jobtool::transportError(e)) {
                logFail(tag,
                        format("Unable to set update status for object path %s", job.path.c_str()));
                return false;
            }
            throw;
        }
        // Needed only as an argument of the events below.
        version = jobtool::getString(bus.connection(), job.service, job.path,
                                     jobtool::versionInterface, "Version");
    } catch (const std::exception& e) {
        logFail(tag, format("Error making DBus call: %s", failureText(e).c_str()));
        return false;
    }
    if (status == 1) {
        logEvent(finishEventId, finishEventCode, {"CPLD", version}, tag,
                 "Error adding event log  for update completed");
    } else {
        logEvent(failEventId, failEventCode, {"CPLD", version}, tag,
                 "Error adding event log for update failed");
    }
    return true;
}

// The job's object, or an empty location with the failure logged.
JobLocation lookup(Bus* bus, const std::string& jobId)
{
    constexpr const char* tag = "getObjPathServNameFromJobId";
    // Takes a pointer so that callers can pass the result of connect unchecked: without a bus the
    // location is empty, and their found() check covers both failures.
    if (bus == nullptr) {
        return {};
    }
    try {
        return jobtool::findJob(bus->connection(), jobId);
    } catch (const std::exception& e) {
        logFail(tag, format("Error making DBus call: %s", failureText(e).c_str()));
        return {};
    }
}

bool updateStatusProgress(Bus& bus, const JobLocation& job, const std::string& jobId,
                          int percentage)
{
    constexpr const char* tag = "updateStatusProgress";
    try {
        // The property is a byte, so the value must already be within 0 to 100. updateStatus
        // checks its argument, and failJob passes 100.
        jobtool::setProperty(bus.connection(), job.service, job.path, jobtool::progressInterface,
                             "Progress", static_cast<uint8_t>(percentage));
    } catch (const sdbus::Error& e) {
        if (jobtool::transportError(e)) {
            logFail(tag, format("Error making DBus call: %s", jobtool::errorText(e).c_str()));
        } else {
            logFail(tag,
                    format("Unable to set update progress for object path %s", job.path.c_str()));
        }
        return false;
    }
    // The object is what clients read, so a record that can't be rewritten is logged but doesn't
    // make the report fail.
    if (!updateProgresstoXML(jobId, std::to_string(percentage))) {
        logFail(tag, "Unable to update progress to activating XML");
    }
    return true;
}

// Whether the job's object shows it ended (Active or Failed).
bool jobEnded(Bus& bus, const JobLocation& job)
{
    // A state that can't be read counts as not ended, so trigger then still tries to mark the job
    // failed.
    try {
        const std::string activation = jobtool::getString(
            bus.connection(), job.service, job.path, jobtool::activationInterface, "Activation");
        return activation == jobtool::activationActive || activation == jobtool::activationFailed;
    } catch (const std::exception&) {
        return false;
    }
}

// Ends a job the CPLD update service did not end: failed at 100 %.
void failJob(Bus& bus, const JobLocation& job, const std::string& jobId)
{
    // In this order because updateStatusStatus removes the record, and the progress could no
    // longer be written to it afterwards.
    updateStatusProgress(bus, job, jobId, 100);
    updateStatusStatus(bus, job, jobId, 3);
}

// Hands the job to the CPLD update service; the exit status of startUpdate.
int trigger(Bus& bus, const std::string& jobId, const std::string& versionId,
            const std::string& imagePath)
{
    constexpr const char* tag = "startUpdate";
    // Built from the version id without a search by job id: startUpdate has just read its values
    // from this same object.
    const JobLocation job{jobtool::softwareObjectPath(versionId), updaterService};
    try {
        // The service works through the request inside the call, up to the
        // controller reset: the call waits as long as its waits can last.
        auto reply = bus.connection().callWithTimeout(
            std::chrono::duration_cast<std::chrono::microseconds>(scaled(triggerTimeout)),
            updateService, updatePath, updateInterface, "cpldUpdateTrigger", jobId, versionId,
            imagePath);
        // A request that goes through never answers: the controller resets
        // inside it. An answer is a refusal, which the service reports on
        // the job; one it did not report is failed here.
        int32_t code = 0;
        reply >> code;
        logFail(tag, format("CPLD update service refused the job: %d", static_cast<int>(code)));
        if (!jobEnded(bus, job)) {
            failJob(bus, job, jobId);
        }
        return 1;
    } catch (const sdbus::Error& e) {
        // An error answered over the bus is a failed start, and so is a transport error, except
        // where noAnswer tells that the request went out and no reply came. Only that exception
        // returns 0; the others leave the try block and end the job below.
        if (!jobtool::transportError(e)) {
            logPlain("Unable to start cpld update backend");
        } else {
            logPlain(std::string("[") + tag +
                     "]: Error making DBus call: " + jobtool::errorText(e));
            if (jobtool::noAnswer(e)) {
                // The service has the job and works through it.
                return 0;
            }
        }
    }
    // The job never reached the service: it ends here, failed.
    if (!jobEnded(bus, job)) {
        failJob(bus, job, jobId);
    }
    return 1;
}

} // namespace

void usage(const char* program)
{
    // argv[0] can be missing when argc is 0, so the help text has a name of its own.
    const char* p = program != nullptr ? program : "gate_flasher";
    std::printf("\n%s Usage:\n", p);
    std::printf("\n Start CPLD Update\n");
    std::printf("\n%s startUpdate <Version Id>\n", p);
    std::printf("\t\tExample: %s startUpdate a3d2fe67\n", p);
    std::printf("\n CPLD Update Status\n");
    std::printf("\n%s updatestatus <Job ID> <Update Percentage> <Update Status>\n", p);
    std::printf("\t\tUpdate Status:\n");
    std::printf("\t\t\tUpdate Progressing:\t0\n");
    std::printf("\t\t\tUpdate Complete:\t1\n");
    std::printf("\t\t\tUpdate Complete with Errors:\t2\n");
    std::printf("\t\t\tUpdate Failed:\t3\n");
    std::printf("\t\tExample: %s  updatestatus JID_1234567890 20 1\n", p);
    std::printf("\n Get Job Status\n");
    std::printf("\n\tReturns:\n");
    std::printf("\t0: Update Completed\n");
    std::printf("\t1: Update Progressing\n");
    std::printf("\t2: Job ID Not Found\n");
    std::printf("\t3: Internal Error\n");
    std::printf("\n%s getjobstatus <Job ID>\n", p);
    std::printf("\t\tExample: %s getjobstatus JobID_12345678\n", p);
    std::fflush(stdout);
}

// Returns the directory the update service is to use, or "" with the reason logged. Before
// anything else it clears payloadRoot, so it may run only when no earlier job still needs its
// copy; startUpdate makes sure of that with pendingJob.
std::string copyImage(const std::string& versionId, const std::string& imageDirectory)
{
    constexpr const char* tag = "copyImage";
    std::string created;
    try {
        emptyDirectory(payloadRoot);
        if (imageDirectory.empty()) {
            logFail(tag, "Unable to retreive the payload path");
            return {};
        }
        // An image directly under recoveryImageRoot is used where it is, without a copy. One
        // nested deeper has another parent and is copied like the rest.
        if (fs::path(imageDirectory).parent_path() == fs::path(recoveryImageRoot)) {
            return imageDirectory;
        }
        const std::string destination = std::string(payloadRoot) + "/" + versionId;
        // payloadRoot was just emptied, so an existing directory means that something else made it
        // in the meantime. It is left alone and the copy is given up.
        if (::mkdir(rooted(destination).c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                logFail(tag, format("Failed creating directory %s", destination.c_str()));
                return {};
            }
            fail(errno, destination);
        }
        // Set only after mkdir succeeded, so the cleanup at the end removes a directory of this
        // call and no other.
        created = destination;
        bmc::Fd from(::open(rooted(imageDirectory).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (from.get() < 0) {
            fail(errno, imageDirectory);
        }
        bmc::Fd to(
            ::open(rooted(destination).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (to.get() < 0) {
            fail(errno, destination);
        }
        // One budget for the whole image; copyFile takes each block it reads off it.
        unsigned long long budget = maxImageBytes;
        copyTree(from.get(), to.get(), imageDirectory, 0, budget);
        return destination;
    } catch (const std::exception& e) {
        logFail(tag, format("Error in copying image: %s", e.what()));
    }
    // A partial copy is no image: nothing of it is left behind.
    if (!created.empty()) {
        std::error_code ec;
        fs::remove_all(rooted(created), ec);
        if (ec) {
            logFail(tag, format("Unable to remove the partial copy %s: %s", created.c_str(),
                                ec.message().c_str()));
        }
    }
    return {};
}

bool validJobId(std::string_view jobId)
{
    // The length is counted in bytes, so a character of two UTF-8 bytes counts twice.
    if (jobId.empty() || jobId.size() > maxJobIdLength) {
        return false;
    }
    for (const char c : jobId) {
        // Unsigned, so bytes from 0x80 up are accepted; as negative chars they would fall below
        // 0x20 and be refused.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return false;
        }
    }
    return true;
}

// The id of the job in progress, or "" when the file is missing or its first line is empty. Any
// other failure throws: an unreadable file must not pass for "no job", or startUpdate would clear
// a payload still in use.
std::string pendingJob()
{
    bmc::Fd fd(
        ::open(rooted(pendingJobFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return {};
        }
        fail(errno, pendingJobFile);
    }
    char buffer[256];
    ssize_t n;
    // A signal can interrupt the read before any data came; that is no failure, and the read is
    // repeated.
    do {
        n = ::read(fd.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail(errno, pendingJobFile);
    }
    // The text and its zero byte; the first line counts.
    std::string text(buffer, static_cast<std::size_t>(n));
    // The length 2 is given because a string made from the literal alone would end at its zero
    // byte. "JID_1\n" followed by a zero byte gives "JID_1", and a text with neither mark is taken
    // whole.
    return text.substr(0, text.find_first_of(std::string("\n\0", 2)));
}

// Returns 0 when the service took the job and 1 for any failure. Up to the call of copyImage it
// only reads, apart from the events it logs, so a refusal there leaves the earlier payload and
// record as they were.
int startUpdate(const std::string& versionId)
{
    constexpr const char* tag = "startUpdate";
    if (!jobtool::validVersionId(versionId)) {
        logFail(tag, "Invalid Version Id: 1 to 64 letters, digits or underscores");
        return 1;
    }
    // A second job would take the payload and the record of the one the
    // update service is carrying out.
    try {
        if (const std::string pending = pendingJob(); !pending.empty()) {
            logFail(tag, format("CPLD update job %s is still in progress", pending.c_str()));
            return 1;
        }
    } catch (const std::exception& e) {
        logFail(tag, format("Unable to read the pending CPLD update job: %s", e.what()));
        return 1;
    }
    auto bus = connect(tag);
    if (!bus) {
        return 1;
    }
    // Read first because the rest depends on it: the record is matched by this id, and later
    // reports find the object by it.
    const std::string jobId =
        readSoftware(*bus, versionId, jobtool::jobControlInterface, "JobID", "getJobID");
    if (jobId.empty()) {
        return 1;
    }
    // The CPLD update service takes no other job id: its reports could not
    // name the job.
    if (!validJobId(jobId)) {
        logFail(tag, format("Invalid Job ID: 1 to %zu characters, no control characters",
                            maxJobIdLength));
        return 1;
    }
    const std::string imageDirectory =
        readSoftware(*bus, versionId, jobtool::filePathInterface, "Path", "getCommonFilePath");
    if (imageDirectory.empty()) {
        logFail(tag, "Unable to get Image location");
        return 1;
    }
    const std::string version =
        readSoftware(*bus, versionId, jobtool::versionInterface, "Version", "getVersion");
    if (version.empty()) {
        logFail(tag, "Unable to get Image version");
        return 1;
    }
    // From here the version is known, so this refusal and the one for the apply time can also go
    // to the event log, which takes the version as an argument. The other checks write to standard
    // error only.
    if (BMC_ReadGroup("GENERATION_NUM") != supportedGeneration) {
        logEvent(failEventId, failEventCode, {"CPLD", version}, tag,
                 "Error adding event log for update failed");
        logFail(tag, "CPLD update is not supported on this system");
        return 1;
    }
    if (!hasPayload(imageDirectory)) {
        logFail(tag, "Unable to get Image Path");
        return 1;
    }
    const std::string startTime =
        readSoftware(*bus, versionId, jobtool::activationStartTimeInterface, "ActivationStartTime",
                     "getActivationStartTime");
    if (startTime.empty()) {
        logFail(tag, "Unable to get activation start time");
        return 1;
    }
    if (!getApplyTimeImmediate(*bus)) {
        logEvent(failEventId, failEventCode, {"CPLD", version}, tag,
                 "Error adding event log for update failed");
        logFail(tag, "CPLD update is not supported if Apply later is chosen");
        return 1;
    }
    const std::string model =
        readSoftware(*bus, versionId, jobtool::modelInterface, "Model", "getModel");
    if (model.empty()) {
        logFail(tag, "Unable to get model");
        return 1;
    }
    // The first step that changes anything. From here on imagePath is used instead of
    // imageDirectory, and it goes both into the record and to the update service.
    const std::string imagePath = copyImage(versionId, imageDirectory);
    if (imagePath.empty()) {
        logFail(tag, "Unable to copy image to persistent location");
        return 1;
    }
    // The values follow the member order of ActivatingVal. All are strings, so two swapped ones
    // would still compile; a wrong JobID would make each later progress report of this job a
    // mismatch.
    const ActivatingVal record{versionId, imagePath, version, jobId, model, startTime, "0"};
    // Written before the service is called, because progress reports can arrive while that call is
    // still waiting and they rewrite an existing record, never create one.
    if (const int r = writeRecord(record); r != 0) {
        logFail(tag, format("Error closing XML file: %s", std::strerror(-r)));
        return 1;
    }
    if (!setVersionIdStaged(*bus, versionId)) {
        logFail(tag, "Unable to set Image to Activating");
        return 1;
    }
    // Logged before the trigger, since the controller may reset inside that call and nothing after
    // it would run.
    logEvent(startEventId, startEventCode, {"CPLD"}, tag,
             "Unable to add event log for update start");
    return trigger(*bus, jobId, versionId, imagePath);
}

// Handles one report from the update service. All arguments are checked before the object is
// touched, so a report with a good percentage and a bad status changes nothing.
int updateStatus(const std::string& jobId, const std::string& percentage, const std::string& status)
{
    constexpr const char* tag = "updateStatus";
    auto bus = connect("getObjPathServNameFromJobId");
    // Without a bus the location is empty and the check below returns, so *bus further down is not
    // reached with a null pointer.
    const JobLocation job = lookup(bus.get(), jobId);
    if (!job.found()) {
        logFail(tag, "Job ID not found");
        return 1;
    }
    int percent = 0;
    try {
        percent = jobtool::toInt(percentage);
    } catch (const std::exception& e) {
        logFail(tag, format("Invalid conversion from string to int for percentage: %s", e.what()));
        return 1;
    }
    // The cast covers both ends of the range: -1 becomes a very large unsigned number and is
    // refused like 101.
    if (static_cast<unsigned>(percent) > 100) {
        logFail(tag,
                format("Invalid Percentage completion %d for Job ID %s", percent, jobId.c_str()));
        return 1;
    }
    int code = 0;
    try {
        code = jobtool::toInt(status);
    } catch (const std::exception& e) {
        logFail(tag, format("Invalid conversion from string to int for status: %s", e.what()));
        return 1;
    }
    if (code < 0 || code > 3) {
        logFail(tag,
                format("Invalid Update Status %s for Job ID %s", status.c_str(), jobId.c_str()));
        return 1;
    }
    // A failure here is logged and the status is still applied, so a job can end even if its last
    // percentage could not be set.
    if (!updateStatusProgress(*bus, job, jobId, percent)) {
        logFail(tag, format("Unable to set update progress for Job ID %s", jobId.c_str()));
    }
    // Status 0 means still progressing and leaves the activation and the record alone. A report of
    // 100 and 1 sets the progress to 100, then removes the record and makes the activation Active.
    if (code != 0 && !updateStatusStatus(*bus, job, jobId, code)) {
        logFail(tag, format("Unable to set update status for Job ID %s", jobId.c_str()));
    }
    return 1;
}

int getJobStatus(const std::string& jobId)
{
    constexpr const char* tag = "getJobStatus";
    if (jobId.empty()) {
        return jobProgressing;
    }
    auto bus = connect("getObjPathServNameFromJobId");
    // A bus that can't be opened gives an empty location too, so it is answered with jobNotFound.
    // jobInternalError is kept for an object that was found but can't be read.
    const JobLocation job = lookup(bus.get(), jobId);
    if (!job.found()) {
        logFail(tag, "Job ID not found");
        return jobNotFound;
    }
    try {
        const std::string activation = jobtool::getString(
            bus->connection(), job.service, job.path, jobtool::activationInterface, "Activation");
        // Completed means ended, not successful: a Failed job gives the same answer as an Active
        // one, and any other activation counts as progressing.
        return activation == jobtool::activationActive || activation == jobtool::activationFailed
                   ? jobCompleted
                   : jobProgressing;
    } catch (const std::exception& e) {
        logFail(tag, format("Error making DBus call: %s", failureText(e).c_str()));
        return jobInternalError;
    }
}

int run(int argc, const char* const* argv)
{
    const char* program = argc > 0 ? argv[0] : nullptr;
    try {
        // The argument count must match exactly. A known command with too few or too many
        // arguments falls through to the usage text and status 1.
        if (argc == 3 && jobtool::commandIs(argv[1], "startUpdate")) {
            return startUpdate(argv[2]);
        }
        if (argc == 5 && jobtool::commandIs(argv[1], "updateStatus")) {
            return updateStatus(argv[2], argv[3], argv[4]);
        }
        if (argc == 3 && jobtool::commandIs(argv[1], "getJobStatus")) {
            return getJobStatus(argv[2]);
        }
    } catch (const std::exception& e) {
        // Nothing a command meets ends up here but the unforeseen (memory
        // running out, say).
        logFail("main", format("Error: %s", e.what()));
    }
    usage(program);
    return 1;
}

} // namespace bmc::gateflasher
