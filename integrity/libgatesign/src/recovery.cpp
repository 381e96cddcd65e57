// CPLD recovery: the signed images under the payload root are verified, the
// primary's copied to the raw eMMC device, the request bits set for the
// boot loader, the host powered off and the controller reset. The boot
// loader programs the CPLDs during the next boot.

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "fileio/fileio.hpp"
#include "internal.hpp"
#include "mgmtengine.h"
#include "pinmap/pinmap.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One less than the buffer size, so that a path of maxPath characters still fits with its
// terminating zero, which copyPath copies along.
constexpr std::size_t maxPath = CPLD_PATH_SIZE - 1;
constexpr std::size_t jobIdSize = 32;
// The limit is exclusive: a file of 1024 bytes is refused, one of 1025 passes. It also keeps the
// subtraction in verifyImage from wrapping, as long as CPLD_SIGNATURE_SIZE is not above 1025.
constexpr long minimumImageSize = 1024;
// Bounds the table below and the count accepted by runRecovery. Each CPLD is also one bit in a
// uint8_t mask, so four of them use the bits 0x01 to 0x08; raising this above eight would need
// wider masks.
constexpr int maxCplds = 4;
constexpr int hostOffTries = 3;
// Slept after each power-off request, before the state is read again. With three tries the host
// gets up to 45 seconds.
constexpr auto hostOffPause = 15s;
// Ten minutes. When this runs out with the process still alive, runRecovery takes the reset as not
// having come and undoes the request.
constexpr auto resetWait = 600s;

constexpr const char* hostService = "xyz.openbmc_project.State.Host";
constexpr const char* hostPath = "/xyz/openbmc_project/state/host0";
constexpr const char* hostInterface = "xyz.openbmc_project.State.Host";
constexpr const char* hostOff = "xyz.openbmc_project.State.Host.HostState.Off";
constexpr const char* hostRunning = "xyz.openbmc_project.State.Host.HostState.Running";

// How the image of one CPLD is recognised by its file name: the prefix may stand anywhere in the
// name, the extension must end it.
struct Substrings
{
    const char* prefix;
    const char* extension;
};

// Indexed by the CPLD select number, which is also the bit number in the request masks. The order
// therefore matters: entry 0 is the primary, the one image that runRecovery copies to the raw
// device.
constexpr Substrings substrings[maxCplds] = {
    {"pri", ".jbcplus"},
    {"sec", ".jedplus"},
    {"tri", ".jedplus"},
    {"qua", ".jedplus"},
};

// Appends `text` to the zero-terminated string in `buffer` of `size` bytes,
// cut to fit.
void append(char* buffer, std::size_t size, const char* text)
{
    // The bounded length keeps the scan inside the buffer even when it holds no zero; `used` is
    // then equal to `size` and the check below returns.
    const std::size_t used = ::strnlen(buffer, size);
    // Only the terminator's place is left, or not even that. With a size of 8 and 7 characters
    // used nothing is added; with 3 used, up to 4 characters and the zero still fit.
    if (used + 1 >= size) {
        return;
    }
    std::snprintf(buffer + used, size - used, "%s", text);
}

// Copies `path` into `out`; false (nothing copied) when it is longer than a
// path buffer holds.
bool copyPath(char* out, const std::string& path)
{
    // Too long a path is refused whole and not cut, because a cut path would name some other file.
    if (path.size() > maxPath) {
        return false;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    // The length test must come first: for a text shorter than the tail the subtraction would wrap
    // around. An empty tail matches every text.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The names in `directory` (rooted), in name order.
std::vector<std::string> sortedNames(const std::string& directory)
{
    // The order in which a directory is iterated is unspecified, so the names are sorted to make
    // the callers' "first match" the same on each run. A directory that cannot be opened throws;
    // both callers catch that and report failure.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A real directory (not a link to one).
bool isDirectory(const std::string& path)
{
    // With an error code passed in, a failed lookup does not throw: the type is then not
    // `directory`, so a missing or unreadable path simply gives false.
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// The pending CPLD update job's id, "" when there is none; nullopt when the
// job id file exists but cannot be read.
std::optional<std::string> pendingJob(const char* tag)
{
    // Only a file that is certainly absent counts as "no job". Any other lstat failure goes on to
    // the read, whose failure gives nullopt, so that an unreadable id is not mistaken for an
    // absent one and the wrong payload root chosen.
    struct stat st
    {};
    if (::lstat(bmc::rooted(CPLD_UPDATE_JOB_ID_FILE).c_str(), &st) != 0 && errno == ENOENT) {
        return std::string(); // no update ever ran: no job
    }
    char jobId[jobIdSize] = {};
    if (read_file(CPLD_UPDATE_JOB_ID_FILE, jobId, sizeof(jobId)) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error reading job_id cfg attribute", tag);
        return std::nullopt;
    }
    return std::string(jobId);
}

// Logs the exit code and hands it through, so that each exit of runRecovery can be a single return
// statement.
int finish(const char* tag, int rc)
{
    logMessage(LOG_LEVEL_INFO, "[%s]: <<<<<< EXIT: %d\n", tag, rc);
    return rc;
}

// A request that got no reset is undone: the failure recorded, the busy
// flag given back, the request bits cleared.
int undoRequest(const char* tag, int option)
{
    // The result starts as that of the status write, but a failure to clear the request bits
    // replaces it. The steps after a failed status write are still carried out.
    int rc = fail_recovery_status(option);
    cpld_update_shm_clear();
    log_linux_cpld_status(get_linux_cpld_status(nullptr));
    if (BMC_WriteToGroup(CPLD_UPD_REQ_GROUP, 0) < 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: CPLD_UPD_REQ_OFFSET unset failed\n", tag);
        rc = CPLDAUTH_UPD_REQ_WRITE_FAILED;
    } else {
        logMessage(LOG_LEVEL_INFO, "[%s]: Unset CPLD_UPD_REQ\n", tag);
    }
    return rc;
}

// Waits for the controller reset; the caller goes on only when it did not
// come.
void awaitReset()
{
    bmc::gatesign::pause(resetWait);
}

} // namespace

namespace bmc::gatesign {

// On success `result` keeps its initial value and `bytes` holds the file; on failure `result`
// holds a CPLDAUTH code and `bytes` is empty. `path` is given without the root prefix, which is
// added here.
ImageFile readWholeFile(const char* tag, const char* path, std::size_t maxSize)
{
    ImageFile image;
    // No link is followed, and a FIFO or device does not block the open:
    // only a regular file is read.
    struct stat st
    {};
    // The descriptor object holds either a descriptor or a negated errno, which is why the error
    // texts below are made from -fd.get(). `st` describes the file that was opened, not whatever
    // the path may name later.
    const bmc::Fd fd(bmc::openRegular(bmc::rooted(path), &st));
    // These two errors stand for something that is not a regular file. They are tested ahead of
    // the general open failure to get their own result code.
    if (fd.get() == -EISDIR || fd.get() == -EINVAL) {
        logMessage(LOG_LEVEL_ERROR, "[%s] File[%s]could not be stat'ed,strerr[%s]\n", tag, path,
                   "not a regular file");
        image.result = CPLDAUTH_IMAGE_STAT_FAILED;
        return image;
    }
    if (!fd.valid()) {
        logMessage(LOG_LEVEL_ERROR, "[%s] File[%s]could not be opened,strerr[%s]\n", tag, path,
                   std::strerror(-fd.get()));
        image.result = CPLDAUTH_IMAGE_OPEN_FAILED;
        return image;
    }
    // Checked before any memory is taken, so maxSize bounds the allocation as well. The limit is
    // inclusive: a file of exactly maxSize bytes is read.
    if (static_cast<unsigned long long>(st.st_size) > maxSize) {
        logMessage(LOG_LEVEL_ERROR, "[%s] File[%s]could not be read,strerr[%s]\n", tag, path,
                   "larger than allowed");
        image.result = CPLDAUTH_IMAGE_MAP_FAILED;
        return image;
    }
    try {
        // An allocation failure throws; it is turned into a result code here, so callers need to
        // look at `result` alone.
        image.bytes.resize(static_cast<std::size_t>(st.st_size));
    } catch (...) {
        logMessage(LOG_LEVEL_ERROR, "[%s] File[%s]could not be read,strerr[%s]\n", tag, path,
                   std::strerror(ENOMEM));
        image.result = CPLDAUTH_IMAGE_MAP_FAILED;
        return image;
    }
    const ssize_t n = bmc::readFull(fd.get(), image.bytes.data(), image.bytes.size());
    // Either a negated errno or fewer bytes than the size seen at the open, meaning the file got
    // shorter in between. A part of an image is never handed on: the bytes are dropped.
    if (n < 0 || static_cast<std::size_t>(n) < image.bytes.size()) {
        logMessage(LOG_LEVEL_ERROR, "[%s] File[%s]could not be read,strerr[%s]\n", tag, path,
                   n < 0 ? std::strerror(static_cast<int>(-n)) : "file shrank");
        image.bytes.clear();
        image.result = CPLDAUTH_IMAGE_MAP_FAILED;
        return image;
    }
    return image;
}

ImageFile readImageFile(const char* tag, const char* path)
{
    // What is verified is what is copied: the file is read once, here.
    ImageFile image = readWholeFile(tag, path, SIZE_MAX);
    // The read has already logged its failure and set the code, so both are passed on as they are.
    if (image.result != 0) {
        return image;
    }
    if (image.bytes.size() <= static_cast<std::size_t>(minimumImageSize)) {
        logMessage(LOG_LEVEL_ERROR, "[%s] Rejecting FW Binary. fileSize:%ld too small\n", tag,
                   static_cast<long>(image.bytes.size()));
        // Emptied so that a refused image carries no content a caller could use by mistake.
        image.bytes.clear();
        image.result = CPLDAUTH_IMAGE_TOO_SMALL;
        return image;
    }
    logMessage(LOG_LEVEL_INFO, "[%s] %s,fileSize: %ld\n", tag, path,
               static_cast<long>(image.bytes.size()));
    return image;
}

// The file is the message followed directly by its signature, which fills the last
// CPLD_SIGNATURE_SIZE bytes. With a 512-byte signature, the length RSA-4096 gives, a file of 2048
// bytes splits into a message of 1536 bytes and the signature from offset 1536 on.
int verifyImage(const char* tag, const std::vector<unsigned char>& bytes)
{
    // Repeated here although readImageFile checks it too: the subtraction below depends on it, and
    // this function takes bytes from any caller.
    if (bytes.size() <= static_cast<std::size_t>(minimumImageSize)) {
        return CPLDAUTH_IMAGE_NOT_VERIFIED;
    }
    const std::size_t messageLength = bytes.size() - CPLD_SIGNATURE_SIZE;
    const int rc = do_Validate_SHA256_RSA4096(
        CPLD_PUBLIC_KEY_FILE, reinterpret_cast<const char*>(bytes.data()), messageLength,
        bytes.data() + messageLength, CPLD_SIGNATURE_SIZE);
    logMessage(LOG_LEVEL_INFO, "[%s]: do_Validate return %d\n", tag, rc);
    // Every validation error becomes the same "not verified"; the detailed code is only in the log
    // line above. Callers must compare with CPLDAUTH_IMAGE_VERIFIED and not treat the result as a
    // plain zero-or-error code.
    const int result =
        rc == CPLDAUTH_SUCCESS ? CPLDAUTH_IMAGE_VERIFIED : CPLDAUTH_IMAGE_NOT_VERIFIED;
    logMessage(LOG_LEVEL_INFO, "[%s]: <<<<< EXIT: %d\n", tag, result);
    return result;
}

// Checks the size but not the signature; runRecovery calls it only after verifyImage has accepted
// the same bytes. Returns 0 when the whole image has reached the device and 1 otherwise. After a
// failure part way the device may hold a mix of old and new blocks, so the caller must not go on
// to request programming.
int copyToRaw(const char* tag, const std::vector<unsigned char>& bytes)
{
    // The exact size matters to the loop below, which always writes whole blocks: a size that is
    // no multiple of CPLD_RAW_BLOCK_SIZE would make the last round read past the end of the
    // vector.
    if (bytes.size() != static_cast<std::size_t>(CPLD_RAW_IMAGE_SIZE)) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: File not 512kb\n", tag);
        return 1;
    }
    // The device is opened as it is: nothing is made in its place.
    const int fd = ::open(bmc::rooted(CPLD_RAW_DEVICE).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: fd open failed. errno: %d\n", tag, errno);
        return 1;
    }
    // Writing starts at CPLD_RAW_OFFSET; what the device holds ahead of it stays untouched.
    if (::lseek(fd, CPLD_RAW_OFFSET, SEEK_SET) != CPLD_RAW_OFFSET) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: lseek fails. errno: %d\n", tag, errno);
        ::close(fd);
        return 1;
    }
    // For an image of 524288 bytes and blocks of, say, 4096 this makes 128 writes, the last from
    // offset 520192. The file position moves on by itself, so no further seek is needed.
    for (std::size_t block = 0; block < bytes.size(); block += CPLD_RAW_BLOCK_SIZE) {
        // The helper returns a negated errno, so -rc is logged here where the other steps use
        // errno.
        if (const int rc = bmc::writeAll(fd, bytes.data() + block, CPLD_RAW_BLOCK_SIZE); rc < 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error writing jbcplus file to mmcblk0. errno: %d\n",
                       tag, -rc);
            ::close(fd);
            return 1;
        }
    }
    // The boot loader reads the copy after a reset: it must be on the device.
    if (::fsync(fd) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error writing jbcplus file to mmcblk0. errno: %d\n", tag,
                   errno);
        ::close(fd);
        return 1;
    }
    // A close can still report a failed write, so it counts as a failure of the copy. The
    // descriptor is not to be closed again after that.
    if (::close(fd) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error writing jbcplus file to mmcblk0. errno: %d\n", tag,
                   errno);
        return 1;
    }
    return 0;
}

// Asks over a new system bus connection on each call and blocks until the answer. An empty string
// stands for every kind of failure, and check_host_and_turn_off relies on that.
std::string getCurrentHostState()
{
    constexpr const char* tag = "getCurrentHostState";
    try {
        boost::asio::io_context io;
        auto bus = bmc::dbus::Connection::system(io);
        auto reply = bus->call(hostService, hostPath, "org.freedesktop.DBus.Properties", "Get",
                               std::string(hostInterface), std::string("CurrentHostState"));
        // The Properties interface wraps each value in a variant. Should it hold something other
        // than a string, get() throws and the call ends in the handlers below.
        sdbus::Variant value;
        reply >> value;
        return value.get<std::string>();
    } catch (const sdbus::Error& e) {
        // A search from position 0 backwards can match only at the start, so this is a "starts
        // with" test. Error names under this prefix are logged with their message, others with a
        // fixed text.
        if (e.getName().rfind("org.sdbuscpp.", 0) == 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error in reading Current Host State: ERROR=%s", tag,
                       e.getMessage().c_str());
        } else {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Unable to get Current Host Status", tag);
        }
    } catch (const std::exception& e) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error in reading Current Host State: ERROR=%s", tag,
                   e.what());
    }
    return {};
}

} // namespace bmc::gatesign

extern "C" {

// Each of the two options has its own failure status. For any other option nothing is written and
// the result is 0, so 0 does not prove that a status was stored.
int fail_recovery_status(int option)
{
    int rc = 0;
    if (option == CPLD_RECOVERY_AUTO) {
        rc = set_linux_cpld_status(LINUX_CPLD_FAIL_RECOVER);
    } else if (option == CPLD_RECOVERY_USER) {
        rc = set_linux_cpld_status(LINUX_CPLD_FAIL_USRRECOVER);
    }
    log_linux_cpld_status(get_linux_cpld_status(nullptr));
    return rc != 0 ? CPLDAUTH_STATUS_WRITE_FAILED : 0;
}

// The texts are appended, not assigned: both buffers must hold CPLD_SUBSTRING_SIZE bytes and start
// out as zero-terminated strings, normally empty. Select 0 adds "pri" and ".jbcplus". A null
// buffer is passed over, so a caller may ask for just one of the two.
int find_substrings_by_cpld_select(int select, char* prefix, char* extension)
{
    if (select < 0 || select >= maxCplds) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Unsupported CPLD num\n",
                   "find_substrings_by_cpld_select");
        return CPLDAUTH_UNSUPPORTED_CPLD;
    }
    if (prefix != nullptr) {
        append(prefix, CPLD_SUBSTRING_SIZE, substrings[select].prefix);
    }
    if (extension != nullptr) {
        append(extension, CPLD_SUBSTRING_SIZE, substrings[select].extension);
    }
    return 0;
}

// Gives the first usable "<name>/payload/" directory under the root, in name order. `out` must
// hold CPLD_PATH_SIZE bytes; the path in it ends with a slash and lacks the root prefix, which
// later file accesses add themselves. With usable directories "a" and "b" the result is the one in
// "a".
int find_payload_path(char* out)
{
    constexpr const char* tag = "find_payload_path";
    if (out == nullptr) {
        return 1;
    }
    // The empty string doubles as the "nothing found" mark tested after the loop, so it has to be
    // set before any return that follows.
    out[0] = '\0';
    const auto job = pendingJob(tag);
    if (!job) {
        return 1;
    }
    std::string root = CPLD_RECOVERY_PAYLOAD_ROOT;
    // A pending update job moves the search to the update payload; the recovery payload is used
    // only when no job id is there.
    if (!job->empty()) {
        root = CPLD_UPDATE_PAYLOAD_ROOT;
        logMessage(LOG_LEVEL_INFO, "[%s]: Cpld Update PEM path, not recovery\n", tag);
    }
    try {
        if (!isDirectory(bmc::rooted(root))) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: File not present\n", tag);
            return 1;
        }
        for (const auto& name : sortedNames(bmc::rooted(root))) {
            const std::string candidate = root + name + "/payload/";
            // Both levels must be real directories. A link at either one is skipped and the search
            // goes on with the next name.
            if (!isDirectory(bmc::rooted(root + name)) ||
                !isDirectory(bmc::rooted(root + name + "/payload"))) {
                continue;
            }
            // A failed copy leaves `out` empty, so a path that is too long counts as not found
            // unless a later name fits.
            if (!copyPath(out, candidate)) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: Path longer than %zu characters skipped\n", tag,
                           maxPath);
                continue;
            }
            logMessage(LOG_LEVEL_INFO, "[%s]: Payload exists: %s\n", tag, out);
            break;
        }
    } catch (const std::exception& e) {
        logMessage(LOG_LEVEL_ERROR, "Error in finding persistent directory: %s\n", e.what());
        out[0] = '\0';
        return 1;
    }
    if (out[0] == '\0') {
        logMessage(LOG_LEVEL_ERROR, "[%s]: No directory found\n", tag);
        return 1;
    }
    return 0;
}

// Takes the first file, in name order, whose name contains the prefix and ends with the extension.
// For "pri" and ".jbcplus", "board_pri_2.jbcplus" matches while "pri.jbcplus.old" does not. `out`
// must hold CPLD_PATH_SIZE bytes and is empty after a failure.
int check_directory_for_plus_file(char* out, const char* directory, const char* prefix,
                                  const char* extension)
{
    constexpr const char* tag = "check_directory_for_plus_file";
    if (out == nullptr || directory == nullptr || prefix == nullptr || extension == nullptr) {
        return 1;
    }
    out[0] = '\0';
    try {
        std::string dir = directory;
        // The directory and the name are joined without a separator below, so a missing slash is
        // added. An empty directory stays empty and does not turn into "/".
        if (!dir.empty() && dir.back() != '/') {
            dir += '/';
        }
        for (const auto& name : sortedNames(bmc::rooted(dir))) {
            if (name.find(prefix) == std::string::npos || !endsWith(name, extension)) {
                continue;
            }
            std::error_code ec;
            // The type is that of the entry itself, so a link is passed over even when it leads to
            // a regular file.
            if (fs::symlink_status(bmc::rooted(dir + name), ec).type() != fs::file_type::regular) {
                continue;
            }
            // Stored without the root prefix, because readWholeFile adds it; a rooted path would
            // get the prefix twice.
            if (!copyPath(out, dir + name)) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: Path longer than %zu characters skipped\n", tag,
                           maxPath);
                continue;
            }
            logMessage(LOG_LEVEL_INFO, "[%s]: File found: %s\n", tag, out);
            break;
        }
    } catch (const std::exception& e) {
        logMessage(LOG_LEVEL_ERROR, "Error in finding plus files /payload directory: %s\n",
                   e.what());
        out[0] = '\0';
        return 1;
    }
    if (out[0] == '\0') {
        logMessage(LOG_LEVEL_ERROR, "[%s]: No file found found\n", tag);
        return 1;
    }
    return 0;
}

// Returns CPLDAUTH_IMAGE_VERIFIED, CPLDAUTH_IMAGE_NOT_VERIFIED or the code of the step that kept
// the file from being read. The bytes are dropped on return, so a caller that wants to use what
// was verified should go through read_plusfile and authenticate_plusfile_data.
int authenticate_plusfile(const char* path)
{
    constexpr const char* tag = "authenticate_plusfile";
    return bmc::gatesign::guarded(tag, int{CPLDAUTH_IMAGE_MAP_FAILED}, [&] {
        logMessage(LOG_LEVEL_INFO, "[%s]: >>>>> ENTER\n", tag);
        if (path == nullptr) {
            // The int{} wrapping gives all returns of the lambda one type, which return type
            // deduction requires.
            return int{CPLDAUTH_IMAGE_OPEN_FAILED};
        }
        const auto image = bmc::gatesign::readImageFile(tag, path);
        if (image.result != 0) {
            return image.result;
        }
        return bmc::gatesign::verifyImage(tag, image.bytes);
    });
}

int copy_jbcplus_to_raw(const char* path)
{
    constexpr const char* tag = "copy_jbcplus_to_raw";
    return bmc::gatesign::guarded(tag, 1, [&] {
        if (path == nullptr) {
            return 1;
        }
        // This first open only examines the file, so that one of the wrong kind or size is refused
        // before its content is loaded. O_NONBLOCK keeps the open from waiting on a FIFO, and
        // O_NOFOLLOW refuses a link as the last part of the path.
        const int fd =
            ::open(bmc::rooted(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: fd open failed. errno: %d\n", tag, errno);
            return 1;
        }
        struct stat st
        {};
        const bool examined = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        ::close(fd);
        if (!examined) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: File could not be stat'd\n", tag);
            return 1;
        }
        if (st.st_size != CPLD_RAW_IMAGE_SIZE) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: File not 512kb\n", tag);
            return 1;
        }
        // The path is opened a second time for the read. Should the file have changed size since
        // the check above, copyToRaw refuses it, as it tests the size of the bytes really read.
        const auto image = bmc::gatesign::readImageFile(tag, path);
        if (image.result != 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error reading jbcplus file. result: %d\n", tag,
                       image.result);
            return 1;
        }
        return bmc::gatesign::copyToRaw(tag, image.bytes);
    });
}

// On success the caller owns the buffer and gives it back through release_plusfile. On failure
// `*file` is left empty. It is reset at the start without freeing anything, so a PlusFile that
// still holds a buffer must be released before it is passed in again.
int read_plusfile(const char* path, size_t maxSize, PlusFile* file)
{
    constexpr const char* tag = "read_plusfile";
    if (file == nullptr) {
        return CPLDAUTH_IMAGE_MAP_FAILED;
    }
    *file = PlusFile{};
    return bmc::gatesign::guarded(tag, int{CPLDAUTH_IMAGE_MAP_FAILED}, [&] {
        if (path == nullptr) {
            return int{CPLDAUTH_IMAGE_OPEN_FAILED};
        }
        const auto image = bmc::gatesign::readWholeFile(tag, path, maxSize);
        if (image.result != 0) {
            return image.result;
        }
        // One byte more, so that an empty file still has a buffer to free.
        auto* data = static_cast<unsigned char*>(std::malloc(image.bytes.size() + 1));
        // The buffer comes from malloc, because C callers cannot own a vector and release_plusfile
        // uses free.
        if (data == nullptr) {
            logMessage(LOG_LEVEL_ERROR, "[%s] File[%s]could not be read,strerr[%s]\n", tag, path,
                       std::strerror(ENOMEM));
            return int{CPLDAUTH_IMAGE_MAP_FAILED};
        }
        if (!image.bytes.empty()) { // an empty vector's data() may be null
            std::memcpy(data, image.bytes.data(), image.bytes.size());
        }
        // Filled in as the last step, so that no failure leaves a half-set result. The size is
        // that of the file and leaves out the extra byte.
        file->data = data;
        file->size = image.bytes.size();
        return 0;
    });
}

void release_plusfile(PlusFile* file)
{
    if (file == nullptr) {
        return;
    }
    // Freeing null does nothing, and the struct is emptied afterwards, so releasing the same
    // PlusFile twice does no harm.
    std::free(file->data);
    *file = PlusFile{};
}

// The counterpart of authenticate_plusfile for bytes already in memory, logging under the same
// tag. Passing the buffer from read_plusfile here and then to copy_jbcplus_data_to_raw makes the
// verified and the copied bytes the same, with no second read of the file between them.
int authenticate_plusfile_data(const unsigned char* data, size_t size)
{
    constexpr const char* tag = "authenticate_plusfile";
    return bmc::gatesign::guarded(tag, int{CPLDAUTH_IMAGE_MAP_FAILED}, [&] {
        logMessage(LOG_LEVEL_INFO, "[%s]: >>>>> ENTER\n", tag);
        // Null with a size of 0 is let through here and ends as "too small" just below; null with
        // any other size would be read from.
        if (data == nullptr && size > 0) {
            return int{CPLDAUTH_IMAGE_MAP_FAILED};
        }
        if (size <= static_cast<std::size_t>(minimumImageSize)) {
            logMessage(LOG_LEVEL_ERROR, "[%s] Rejecting FW Binary. fileSize:%ld too small\n", tag,
                       static_cast<long>(size));
            return int{CPLDAUTH_IMAGE_TOO_SMALL};
        }
        const std::vector<unsigned char> bytes(data, data + size);
        return bmc::gatesign::verifyImage(tag, bytes);
    });
}

int copy_jbcplus_data_to_raw(const unsigned char* data, size_t size)
{
    constexpr const char* tag = "copy_jbcplus_to_raw";
    return bmc::gatesign::guarded(tag, 1, [&] {
        if (data == nullptr) {
            return 1;
        }
        // A copy, since copyToRaw takes a vector; the caller keeps its buffer. The size is checked
        // in copyToRaw.
        const std::vector<unsigned char> bytes(data, data + size);
        return bmc::gatesign::copyToRaw(tag, bytes);
    });
}

// Returns nothing: the caller goes on whatever the host did. Each round reads the state, and
// unless the host is off sends a power-off and sleeps. With three tries the state is read at about
// 0, 15 and 30 seconds, and the function returns after about 45 at the latest, apart from the time
// the calls take.
void check_host_and_turn_off(int tries)
{
    constexpr const char* tag = "check_host_and_turn_off";
    bmc::gatesign::guardedVoid(tag, [&] {
        std::string last;
        for (int count = 0; count < tries; ++count) {
            const std::string state = bmc::gatesign::getCurrentHostState();
            // Without a known state no power-off is sent and no further try is made.
            if (state.empty()) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: Unable to get current host state", tag);
                return;
            }
            if (state == hostOff) {
                logMessage(LOG_LEVEL_INFO, "[%s]: Host is off, continuing\n", tag);
                return;
            }
            last = state;
            logMessage(LOG_LEVEL_INFO, "[%s]: Host is on, turning off. count = %d\n", tag, count);
            ChassisControl_IPCClient(CHASSIS_CONTROL_POWER_OFF);
            bmc::gatesign::pause(hostOffPause);
        }
        if (tries <= 0) {
            return;
        }
        if (last == hostRunning) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Host never turned off\n", tag);
        } else {
            logMessage(LOG_LEVEL_INFO, "[%s]: Host is off\n", tag);
        }
    });
}

int start_force_reboot_unit(void)
{
    try {
        boost::asio::io_context io;
        auto bus = bmc::dbus::Connection::system(io);
        // StartUnit answers once systemd has queued the job, so a return of 0 means the reboot was
        // accepted, not that it has happened. The mode "replace" lets the job take the place of a
        // conflicting one already queued.
        bus->call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                  "org.freedesktop.systemd1.Manager", "StartUnit",
                  std::string("force-reboot.service"), std::string("replace"));
        return 0;
    } catch (const sdbus::Error& e) {
        logMessage(LOG_LEVEL_ERROR, "Error making DBus call: %s\n", e.getMessage().c_str());
    } catch (const std::exception& e) {
        logMessage(LOG_LEVEL_ERROR, "Error making DBus call: %s\n", e.what());
    }
    return 1;
}

int request_ctlreset(void)
{
    constexpr const char* tag = "request_ctlreset";
    if (start_force_reboot_unit() != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Jexctl Failed\n", tag);
        return 1;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Jexctl Initiated\n", tag);
    return 0;
}

} // extern "C"

namespace {

// The recovery; `flagTaken` runs once the update-busy flag is held by it.
int runRecovery(int option, uint8_t failedMask, const std::function<void()>& flagTaken)
{
    constexpr const char* tag = "cpld_recovery";
    return bmc::gatesign::guarded(tag, 1, [&] {
        // Taking the flag is the gate for everything below. A refusal must return without clearing
        // it, because the flag then belongs to someone else.
        if (cpld_update_shm_check_n_set() != 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Exiting recovery, already in progress or error",
                       tag);
            if (option == CPLD_RECOVERY_USER) {
                log_linux_cpld_status(LINUX_CPLD_FAIL_USRRECOVER);
            }
            return finish(tag, 1);
        }
        // cpld_recovery passes an empty function, and calling that would throw.
        if (flagTaken) {
            flagTaken();
        }
        // From here on every failure gives the update-busy flag back.
        int count = 0;
        // A count above four would have CPLDs with no entry in the substrings table.
        if (check_cpld_dts(&count) != 0 || count < 0 || count > maxCplds) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: CPLD DTS error. Cpld Quantity: %d\n", tag, count);
            const int rc = fail_recovery_status(option) | CPLDAUTH_DTS_ERROR;
            cpld_update_shm_clear();
            return finish(tag, rc);
        }

        // One bit for each CPLD select number. With two CPLDs that both pass, both masks end at
        // 0x03; if the second image fails, `present` is 0x03 and `authenticated` 0x01, and the
        // latter is what the error line prints.
        uint8_t present = 0;
        uint8_t authenticated = 0;
        bool ready = false;
        char payload[CPLD_PATH_SIZE] = {};
        if (find_payload_path(payload) == 0) {
            ready = true;
            // The first failure ends the loop through `ready`. The request bits are written only
            // after the whole loop, so a failure in any round ends without a request.
            for (int select = 0; select < count && ready; ++select) {
                char prefix[CPLD_SUBSTRING_SIZE] = {};
                char extension[CPLD_SUBSTRING_SIZE] = {};
                char file[CPLD_PATH_SIZE] = {};
                if (find_substrings_by_cpld_select(select, prefix, extension) != 0) {
                    logMessage(LOG_LEVEL_ERROR, "[%s]: CPLD Select value invalid\n", tag);
                    ready = false;
                    break;
                }
                // Set before the file is looked for: the bit marks a CPLD that is expected, not a
                // file that was found.
                present = static_cast<uint8_t>(present | (1u << select));
                if (check_directory_for_plus_file(file, payload, prefix, extension) != 0) {
                    logMessage(LOG_LEVEL_ERROR, "[%s]: CPLD File %s is missing\n", tag, prefix);
                    ready = false;
                    break;
                }
                logMessage(LOG_LEVEL_INFO, "[%s]: >>>>> ENTER\n", "authenticate_plusfile");
                const auto image = bmc::gatesign::readImageFile("authenticate_plusfile", file);
                // A read error takes the place of the verification result, so both kinds of
                // failure meet in the one comparison below.
                const int verified =
                    image.result != 0
                        ? image.result
                        : bmc::gatesign::verifyImage("authenticate_plusfile", image.bytes);
                if (verified != CPLDAUTH_IMAGE_VERIFIED) {
                    logMessage(LOG_LEVEL_ERROR, "[%s]: CPLD File %s Auth failed\n", tag, prefix);
                    ready = false;
                    break;
                }
                authenticated = static_cast<uint8_t>(authenticated | (1u << select));
                logMessage(LOG_LEVEL_INFO, "[%s]: File authenticated: %d, %s\n", tag, select, file);
                // Only the primary's image goes to the raw device; the others are just verified
                // here.
                if (select == 0) {
                    // The bytes just verified are the bytes the boot loader
                    // programs: a failed copy would program stale flash.
                    logMessage(LOG_LEVEL_INFO, "[%s]: Copying file into SPINOR\n", tag);
                    if (bmc::gatesign::copyToRaw("copy_jbcplus_to_raw", image.bytes) != 0) {
                        logMessage(LOG_LEVEL_ERROR, "[%s]: Copy of %s into the raw device failed\n",
                                   tag, file);
                        ready = false;
                        break;
                    }
                }
            }
        }
        // `ready` is false when no payload directory was found or a round broke off.
        if (!ready || present != authenticated) {
            logMessage(LOG_LEVEL_ERROR,
                       "[%s]: CPLD Recovery Files Missing and/or Failed Authentication. Files "
                       "present and authenticated: 0x%02x\n",
                       tag, authenticated);
            int rc = fail_recovery_status(option);
            cpld_update_shm_clear();
            // The status write's own error is returned if there is one, otherwise 1, so that this
            // path does not report success.
            return finish(tag, rc == 0 ? 1 : rc);
        }
        logMessage(LOG_LEVEL_INFO, "[%s]: STATUS_OK and file_authenticated_bits\n", tag);

        if (option == CPLD_RECOVERY_USER) {
            logMessage(LOG_LEVEL_INFO, "[%s]: User Recovery\n", tag);
            // A user recovery requests every CPLD verified above: with three of them the mask is
            // 0x07.
            if (BMC_WriteToGroup(CPLD_UPD_REQ_GROUP, authenticated) < 0) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: CPLD_UPD_REQ_OFFSET set failed\n", tag);
                cpld_update_shm_clear();
                return finish(tag, CPLDAUTH_UPD_REQ_WRITE_FAILED);
            }
            logMessage(LOG_LEVEL_INFO, "[%s]: Set CPLD_UPD_REQ\n", tag);
            if (set_linux_cpld_status(LINUX_CPLD_PASS_USRRECOVER_REQ) != 0) {
                cpld_update_shm_clear();
                return finish(tag, CPLDAUTH_STATUS_WRITE_FAILED);
            }
        } else if (option == CPLD_RECOVERY_AUTO) {
            logMessage(LOG_LEVEL_INFO, "[%s]: Auto Recovery Initiated\n", tag);
            // An automatic recovery requests just the CPLDs in the caller's mask, although the
            // images of all of them had to pass. A mask of 0x02 asks for select 1 alone.
            if (BMC_WriteToGroup(CPLD_UPD_REQ_GROUP, failedMask) < 0) {
                logMessage(LOG_LEVEL_ERROR, "[%s]: CPLD_UPD_REQ_OFFSET set failed\n", tag);
                cpld_update_shm_clear();
                return finish(tag, CPLDAUTH_UPD_REQ_WRITE_FAILED);
            }
            logMessage(LOG_LEVEL_INFO, "[%s]: Set CPLD_UPD_REQ\n", tag);
            if (set_linux_cpld_status(LINUX_CPLD_PASS_RECOVER_REQ) != 0) {
                cpld_update_shm_clear();
                return finish(tag, CPLDAUTH_STATUS_WRITE_FAILED);
            }
        } else {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Invalid Recovery Option\n", tag);
            cpld_update_shm_clear();
            return finish(tag, CPLDAUTH_INVALID_RECOVERY_OPTION);
        }

        // The host is powered off before the controller is reset, and the status is logged while
        // the process is still running.
        check_host_and_turn_off(hostOffTries);
        log_linux_cpld_status(get_linux_cpld_status(nullptr));
        // The result needs no branch of its own: a request that was refused is handled like a
        // reset that did not come, after the same wait.
        request_ctlreset();
        awaitReset();

        // Reached only when the process has outlived the wait. A recovery that works does not
        // return, as the reset ends the process, so this path makes sure of a nonzero result.
        logMessage(LOG_LEVEL_ERROR, "[%s]: Recovery failed, Ctlreset did not occur\n", tag);
        const int rc = undoRequest(tag, option);
        return finish(tag, rc == 0 ? 1 : rc);
    });
}

// The record of this boot's recovery request: the option's word, then
// "asked" from before the recovery starts, "taken" once it holds the
// update-busy flag. Both stages are as long, so that the second overwrites
// the first whole; emptied when the recovery returns.
constexpr std::size_t recordLength = 11;
// "user asked" and "auto taken" are both ten characters, which with the newline makes the 11 of
// recordLength. A new stage or option word has to keep these lengths, or the constant must change
// with it.
constexpr const char* stageAsked = "asked";
constexpr const char* stageTaken = "taken";

// Everything but the user option reads "auto", so callers must pass one of the two real options;
// cpld_recovery_recorded turns others away before it writes a record.
const char* optionWord(int option)
{
    return option == CPLD_RECOVERY_USER ? "user" : "auto";
}

// The defaults mean "no request"; readRecord returns them for whatever it cannot recognise.
struct Record
{
    int option = CPLD_RECOVERY_NONE;
    bool taken = false;
};

// Opens the record, made when it is missing; -1 (logged) when it cannot be.
int openRecord(const char* tag, int flags)
{
    const int fd = ::open(bmc::rooted(CPLD_RECOVERY_RECORD_FILE).c_str(),
                          flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // A missing file is an ordinary case for a caller that did not ask to create it, so it gives
    // -1 without a message.
    if (fd < 0 && !(errno == ENOENT && (flags & O_CREAT) == 0)) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Cannot open %s: %s\n", tag, CPLD_RECOVERY_RECORD_FILE,
                   std::strerror(errno));
    }
    return fd;
}

// A failure is logged and goes no further: the recovery is carried out even when it cannot be
// recorded.
void writeRecord(const char* tag, int option, const char* stage)
{
    char text[recordLength + 1] = {};
    std::snprintf(text, sizeof(text), "%s %s\n", optionWord(option), stage);
    const int fd = openRecord(tag, O_WRONLY | O_CREAT);
    if (fd < 0) {
        return;
    }
    struct stat st
    {};
    // The record is overwritten in place and only then cut to length, which removes whatever a
    // longer earlier content left behind it. Anything but a regular file is not written to.
    bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                   ::pwrite(fd, text, recordLength, 0) == static_cast<ssize_t>(recordLength) &&
                   ::ftruncate(fd, recordLength) == 0;
    // Saved at once, because the close below may change errno before it is logged.
    const int error = errno;
    // The close stands first so that it runs in every case; the other way round, a failed write
    // would skip it and leak the descriptor.
    written = ::close(fd) == 0 && written;
    if (!written) {
        // A restart in this boot could not tell that the request ended
        // without its reset.
        logMessage(LOG_LEVEL_ERROR, "[%s]: Cannot record the recovery request in %s: %s\n", tag,
                   CPLD_RECOVERY_RECORD_FILE, std::strerror(error));
    }
}

// The file is emptied and not removed, and readRecord takes an empty file as no record. Opening
// without O_CREAT means that a missing file is left missing.
void clearRecord(const char* tag)
{
    const int fd = openRecord(tag, O_WRONLY);
    if (fd < 0) {
        return;
    }
    struct stat st
    {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Cannot empty %s: %s\n", tag, CPLD_RECOVERY_RECORD_FILE,
                   std::strerror(errno));
    }
    ::close(fd);
}

// The record as written; no record for an empty or missing file and for
// any other text.
Record readRecord(const char* tag)
{
    Record record;
    const int fd = openRecord(tag, O_RDONLY);
    if (fd < 0) {
        return record;
    }
    // Room for one byte more than a record, plus a zero. Text that runs on without a newline, such
    // as "auto takenXY", thus gives a longer line and matches nothing.
    char text[recordLength + 2] = {};
    struct stat st
    {};
    const ssize_t n =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::pread(fd, text, sizeof(text) - 1, 0) : -1;
    ::close(fd);
    // Empty, unreadable or not a regular file: no record, and no message about its content.
    if (n <= 0) {
        return record;
    }
    const std::string line(text, std::strcspn(text, "\n"));
    for (int option : {CPLD_RECOVERY_AUTO, CPLD_RECOVERY_USER}) {
        for (const char* stage : {stageAsked, stageTaken}) {
            // Only the four exact lines that writeRecord can produce are accepted.
            if (line == std::string(optionWord(option)) + " " + stage) {
                record.option = option;
                // Comparing the pointers is enough, as `stage` is itself a copy of one of the two
                // constants.
                record.taken = stage == stageTaken;
                return record;
            }
        }
    }
    logMessage(LOG_LEVEL_ERROR, "[%s]: %s holds no recovery request, ignored\n", tag,
               CPLD_RECOVERY_RECORD_FILE);
    return record;
}

// Holds the run lock for a scope (given back at its end).
struct RunLockHold
{
    // The lock is tried once, when the object is made. Users must look at `held`, because the
    // scope is entered either way, and the destructor gives back only a lock that was really
    // obtained.
    bool held = cpld_run_lock(0) == 0;
    ~RunLockHold()
    {
        if (held) {
            cpld_run_unlock();
        }
    }
};

} // namespace

extern "C" {

// The plain form: it takes no run lock and leaves no record, so an interrupted run cannot be found
// by cpld_recovery_undo_interrupted.
int cpld_recovery(int option, uint8_t failedMask)
{
    return runRecovery(option, failedMask, {});
}

// Runs the same steps that runRecovery takes when its reset does not come, for a caller that finds
// such a request from outside.
int cpld_recovery_undo(int option)
{
    return bmc::gatesign::guarded("cpld_recovery_undo", int{CPLDAUTH_GENERIC_FAILURE},
                                  [&] { return undoRequest("cpld_recovery_undo", option); });
}

int cpld_recovery_recorded(int option, uint8_t failedMask)
{
    constexpr const char* tag = "cpld_recovery_recorded";
    if (option != CPLD_RECOVERY_AUTO && option != CPLD_RECOVERY_USER) {
        // Only the two real options have a word in the record. Any other goes straight to the
        // recovery, without lock or record.
        return cpld_recovery(option, failedMask);
    }
    return bmc::gatesign::guarded(tag, 1, [&] {
        // Under the run lock nothing else takes the update-busy flag, writes
        // the record or reads it: a record found by the next holder was
        // left by a process that ended inside its recovery.
        RunLockHold lock;
        if (!lock.held) {
            // Another run is in progress (or the lock cannot be had): the
            // recovery finds it so and refuses, with its own messages.
            return cpld_recovery(option, failedMask);
        }
        // Written before the recovery starts, so that a process ending early leaves a trace. The
        // sequence is "asked", busy flag taken, "taken", then emptied.
        writeRecord(tag, option, stageAsked);
        const int rc =
            runRecovery(option, failedMask, [&] { writeRecord(tag, option, stageTaken); });
        // Reached when the recovery has returned and so done its own clean-up. A process ended
        // inside it never gets here, and its record stays for cpld_recovery_undo_interrupted. The
        // lock is given back after this, at the end of the scope.
        clearRecord(tag);
        return rc;
    });
}

// Returns the option whose request was undone, or CPLD_RECOVERY_NONE. A record "user taken" with
// the busy flag still set is undone and gives the user option; "user asked", or a clear flag,
// gives none.
int cpld_recovery_undo_interrupted(void)
{
    constexpr const char* tag = "cpld_recovery_undo_interrupted";
    return bmc::gatesign::guarded(tag, int{CPLD_RECOVERY_NONE}, [&] {
        RunLockHold lock;
        if (!lock.held) {
            // A run in progress: a record there is its own.
            return int{CPLD_RECOVERY_NONE};
        }
        const Record record = readRecord(tag);
        if (record.option == CPLD_RECOVERY_NONE) {
            clearRecord(tag); // nothing, or a text that names no request
            return int{CPLD_RECOVERY_NONE};
        }
        int undone = CPLD_RECOVERY_NONE;
        // The flag does not outlive a controller reset: still set, the
        // reset never came.
        const auto busy = bmc::gatesign::updateBusyFlag();
        // Still at "asked", the recovery had not reported the flag as its own, so a flag that is
        // set now is not taken to be its.
        if (!record.taken) {
            // A flag that cannot be read is treated like a clear one in the branch after this: the
            // undo runs only when the flag is known to be set.
            logMessage(LOG_LEVEL_INFO,
                       "[%s]: The %s recovery ended before it made its request, nothing to undo\n",
                       tag, optionWord(record.option));
        } else if (!busy || *busy == 0) {
            logMessage(LOG_LEVEL_INFO,
                       "[%s]: The %s recovery ended with the update-busy flag clear, nothing to "
                       "undo\n",
                       tag, optionWord(record.option));
        } else {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Recovery request ended without a controller reset\n",
                       tag);
            // The undo logs its own failures, and the option is returned as undone whatever its
            // result.
            cpld_recovery_undo(record.option);
            undone = record.option;
        }
        // Emptied in each of the three cases, so that a second call finds no request and does not
        // undo it again.
        clearRecord(tag);
        return undone;
    });
}

} // extern "C"
