// The CPLD status store: state files, the boot loader's status entry, the
// flags of shared-memory segment 33 and the state's event-log entries.

#include "boardroot/boardroot.hpp"
#include "evtrecord.hpp"
#include "fileio/fileio.hpp"
#include "internal.hpp"
#include "lineout/lineout.hpp"
#include "segmem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Longest text write_attribute_file accepts, the terminating zero not counted.
constexpr std::size_t maxAttributeLength = 50;
constexpr auto statePause = 5s;

// Indexed by the LINUX_CPLD_* values, and row for row in step with statusMessages, so a new state
// needs its row at the same place in both. Apart from InternalError, a name is PASS or FAIL, an
// operation and sometimes a suffix, joined by underscores. update_linux_cpld_status takes names
// apart and rebuilds them on that pattern, so a name that breaks it cannot be reached from there.
constexpr const char* statusNames[LINUX_CPLD_STATUS_COUNT] = {
    "PASS_auth",
    "FAIL_auth",
    "PASS_recover_req",
    "PASS_recover_vacpending",
    "PASS_recover",
    "FAIL_recover",
    "FAIL_exceed_retry_recover",
    "PASS_update_req",
    "PASS_update_vacpending",
    "PASS_update",
    "FAIL_update",
    "PASS_usrrecover_req",
    "PASS_usrrecover_vacpending",
    "PASS_usrrecover",
    "FAIL_usrrecover",
    "InternalError",
    "PASS_noaction",
};

// What log_linux_cpld_status says about each state, and the event-log
// message code of the states that have one.
struct StatusMessage
{
    const char* text;
    // Null for a state that gets a log line but no event-log entry.
    const char* eventCode;
    unsigned int level;
};

constexpr StatusMessage statusMessages[LINUX_CPLD_STATUS_COUNT] = {
    {"All auth passed", nullptr, LOG_LEVEL_INFO},
    {"One or more auth failure", nullptr, LOG_LEVEL_ERROR},
    {"An Auto recovery of CPLD is initiated by the BMC", nullptr, LOG_LEVEL_INFO},
    {"CPLD auto recovery programming done, vac pending", nullptr, LOG_LEVEL_INFO},
    {"Logging SKLog SWC9017 - CPLD auto recovery success", "SWC9017", LOG_LEVEL_INFO},
    {"CPLD auto recovery failed", nullptr, LOG_LEVEL_ERROR},
    {"Logging SKLog SWC9018 - CPLD auth recovery not attempted since the number of retires "
     "have exceeded",
     "SWC9030", LOG_LEVEL_ERROR},
    {"A CPLD update was requested", nullptr, LOG_LEVEL_INFO},
    {"Programming of CPLD done, vAC pending to complete", nullptr, LOG_LEVEL_INFO},
    {"CPLD Update success", nullptr, LOG_LEVEL_INFO},
    {"CPLD Update failied", nullptr, LOG_LEVEL_ERROR},
    {"Logging SKLog SWC9022 - A user recovery was requested", "SWC9022", LOG_LEVEL_INFO},
    {"User recovery programming done, vAC pending to complete", nullptr, LOG_LEVEL_INFO},
    {"Logging SKLog SWC9019 - User recovery of CPLD success", "SWC9019", LOG_LEVEL_INFO},
    {"Logging SKLog SWC9020 - User recovery of CPLD failed", "SWC9020", LOG_LEVEL_ERROR},
    {"Logging SKLog SWC9021 - Internal Error", "SWC9021", LOG_LEVEL_ERROR},
    {"No LinuxCPLDStatus populated", nullptr, LOG_LEVEL_INFO},
};

// Stands in for a row when the index lies outside the table, so that messageOf can return a
// reference in every case.
constexpr StatusMessage unknownStatusMessage = {
    "Unknown index, logging SKLog SWC9021 - Internal Error", "SWC9021", LOG_LEVEL_ERROR};

// Names the boot loader records, and their rows.
struct UbootName
{
    const char* name;
    int index;
};

// A subset of statusNames. A name missing here is read as the internal error by
// get_uboot_cpld_status even if statusNames has it, as with PASS_recover_req.
constexpr UbootName ubootNames[] = {
    {"PASS_auth", LINUX_CPLD_PASS_AUTH},
    {"FAIL_auth", LINUX_CPLD_FAIL_AUTH},
    {"PASS_recover", LINUX_CPLD_PASS_RECOVER},
    {"FAIL_recover", LINUX_CPLD_FAIL_RECOVER},
    {"FAIL_exceed_retry_recover", LINUX_CPLD_FAIL_EXCEED_RETRY_RECOVER},
    {"PASS_update_vacpending", LINUX_CPLD_PASS_UPDATE_VACPENDING},
    {"PASS_update", LINUX_CPLD_PASS_UPDATE},
    {"FAIL_update", LINUX_CPLD_FAIL_UPDATE},
};

// Segment 33 and its flags.
constexpr int flagSegment = 33;
// Byte offsets within the segment; each flag is one byte. This one holds 0 for a pass and 2 for a
// failure, as store_auth_result writes it.
constexpr int authResultOffset = 1;
// Holds the kind given to shm_check_n_set, and 0 after shm_clear.
constexpr int authInProgressOffset = 2;
// Holds 1 from a successful cpld_update_shm_check_n_set until cpld_update_shm_clear.
constexpr int updateInProgressOffset = 4;

// True only when the segment was read; on false the callers do not use the value.
bool readFlag(int offset, uint8_t& value)
{
    return Quor_shm_memread(flagSegment, &value, offset, 1) == 0;
}

bool writeFlag(int offset, uint8_t value)
{
    return Quor_shm_memwrite(flagSegment, &value, offset, 1) == 0;
}

// Copies a C string into a buffer of `size` bytes, cut to fit.
void copyName(char* out, std::size_t size, const char* name)
{
    // Lets callers that want only the returned index pass a null buffer.
    if (out == nullptr || size == 0) {
        return;
    }
    std::snprintf(out, size, "%s", name);
}

// Ends each change of a state file: the data is flushed to storage, then the caller is held for
// statePause. The functions that call this are therefore slow and do not suit a caller that must
// answer quickly.
void syncAndPause()
{
    ::sync();
    bmc::gatesign::pause(statePause);
}

// The two failures are kept apart only for the log message; write_text_file returns 1 for both.
enum class Replaced
{
    done,
    notOpened, // no temporary file could be made
    failed,    // writing, syncing or renaming failed
};

// `length` bytes of `data` are written to a temporary file in the directory
// of `file`, synced and renamed over it; on a failure the temporary file is
// removed and `file` stays as it was.
Replaced replaceWhole(const std::string& file, const char* data, std::size_t length, int& error)
{
    // The temporary file sits beside the target because rename works only within one file system,
    // and there it swaps the file in one step: a reader sees the old contents or the new, never a
    // part. mkostemp replaces the X characters in place, so afterwards this string is the real
    // name for the rename and the unlink.
    std::string name = file + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return Replaced::notOpened;
    }
    error = 0;
    // Returns true on a failure and keeps the first errno only, so a later failing close does not
    // hide the write error that came before it.
    auto failed = [&error](bool ok) {
        if (!ok && error == 0) {
            error = errno;
        }
        return !ok;
    };
    // mkostemp creates the file with mode 0600; without this the renamed file would be readable by
    // its owner alone.
    bool bad = failed(::fchmod(fd, 0644) == 0);
    if (!bad) {
        const int rc = bmc::writeAll(fd, data, length);
        // The result of writeAll is negated into errno, which is where the lambda looks for the
        // reason.
        errno = -rc;
        bad = failed(rc == 0);
    }
    // Synced before the rename, or a power loss could leave the final name on a file whose data
    // never reached storage.
    bad = bad || failed(::fsync(fd) == 0);
    // The close stands to the left of the || so that it runs after an earlier failure too; the
    // other way round the descriptor would leak.
    bad = failed(::close(fd) == 0) || bad;
    // Skipped after any earlier failure, which is what keeps the old file in place.
    bad = bad || failed(::rename(name.c_str(), file.c_str()) == 0);
    if (bad) {
        ::unlink(name.c_str());
        return Replaced::failed;
    }
    return Replaced::done;
}

// The first line of an open file, at most size - 1 bytes, cut at the
// newline; false when nothing could be read.
bool firstLine(std::FILE* f, char* buffer, std::size_t size)
{
    // fgets takes an int, so a larger size would not survive the cast below.
    if (size > static_cast<std::size_t>(INT32_MAX)) {
        size = INT32_MAX;
    }
    if (std::fgets(buffer, static_cast<int>(size), f) == nullptr) {
        return false;
    }
    // Without a newline strcspn gives the length of the string, and the write only puts the
    // terminator over itself.
    buffer[std::strcspn(buffer, "\n")] = '\0';
    return true;
}

const StatusMessage& messageOf(int index)
{
    if (index < 0 || index >= LINUX_CPLD_STATUS_COUNT) {
        return unknownStatusMessage;
    }
    return statusMessages[index];
}

// Writes a state name to LinuxCPLDStatus.
int writeStatus(const char* name)
{
    return write_attribute_file(LINUX_CPLD_STATUS_FILE, name);
}

} // namespace

namespace bmc::gatesign {

// Empty when the segment cannot be read, which the caller can thus tell from a flag that is 0.
std::optional<uint8_t> updateBusyFlag()
{
    uint8_t value = 0;
    if (!readFlag(updateInProgressOffset, value)) {
        return std::nullopt;
    }
    return value;
}

} // namespace bmc::gatesign

extern "C" {

// Replaces the whole file with exactly `length` bytes, zeros included; 0 on success and 1 on a
// failure. Null data is accepted only with a length of 0.
int write_text_file(const char* path, const char* data, size_t length)
{
    constexpr const char* tag = "write_text_file";
    return bmc::gatesign::guarded(tag, 1, [&] {
        if (path == nullptr || (data == nullptr && length > 0)) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: No file or data given\n", tag);
            return 1;
        }
        int error = 0;
        switch (replaceWhole(bmc::rooted(path), data, length, error)) {
            case Replaced::done:
                return 0;
            case Replaced::notOpened:
                logMessage(LOG_LEVEL_ERROR, "Can't open file\n");
                return 1;
            case Replaced::failed:
                break;
        }
        logMessage(LOG_LEVEL_ERROR, "[%s]: Can't write file %s: %s\n", tag, path,
                   std::strerror(error));
        return 1;
    });
}

// Gives the first line without its newline, cut to size - 1 characters. A file that opens but
// yields no line still returns 0 and leaves the buffer as it was, so callers clear the buffer
// beforehand and see an empty string.
int read_file(const char* path, char* buffer, size_t size)
{
    constexpr const char* tag = "read_file";
    return bmc::gatesign::guarded(tag, 1, [&] {
        if (path == nullptr || buffer == nullptr || size == 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: No file or buffer given\n", tag);
            return 1;
        }
        std::FILE* f = std::fopen(bmc::rooted(path).c_str(), "re");
        if (f == nullptr) {
            logMessage(LOG_LEVEL_ERROR, "Can't open file\n");
            return 1;
        }
        // Read into a separate buffer first, so that the caller's changes only once a line has
        // been read.
        std::vector<char> line(size, '\0');
        if (firstLine(f, line.data(), line.size())) {
            std::memcpy(buffer, line.data(), std::strlen(line.data()) + 1);
        } else {
            logMessage(LOG_LEVEL_ERROR, "[%s]: file empty\n", tag);
        }
        std::fclose(f);
        return 0;
    });
}

int write_attribute_file(const char* path, const char* text)
{
    constexpr const char* tag = "write_attribute_file";
    if (text == nullptr) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: No text given\n", tag);
        return 1;
    }
    // Looks one character past the limit, enough to tell 50 characters from more without scanning
    // a long text to its end.
    const std::size_t length = ::strnlen(text, maxAttributeLength + 1);
    if (length > maxAttributeLength) {
        // Cut, it would be another name: refused instead.
        logMessage(LOG_LEVEL_ERROR, "[%s]: Text longer than %zu characters refused\n", tag,
                   maxAttributeLength);
        return 1;
    }
    // The terminating zero is written too: "PASS_auth" makes a file of 10 bytes. Readers here use
    // the line as a C string and stop at that zero.
    const int rc = write_text_file(path, text, length + 1);
    ::sync();
    return rc;
}

// `size` is only read, as the capacity of the buffer; the length of the text is not passed back
// through it.
int read_attribute_file(const char* path, char* buffer, int* size)
{
    if (size == nullptr || *size <= 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: No buffer size given\n", "read_attribute_file");
        return 1;
    }
    return read_file(path, buffer, static_cast<size_t>(*size));
}

// The match is exact, case included. An empty or shortened name is in no row and gives -1, which
// the callers use as their test for a valid state.
int linux_cpld_status_index(const char* name)
{
    if (name == nullptr) {
        return -1;
    }
    for (int i = 0; i < LINUX_CPLD_STATUS_COUNT; ++i) {
        if (std::strcmp(statusNames[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

// Returns the row of the stored state and copies its name to `out`, which must hold
// CPLD_STATUS_NAME_SIZE bytes or be null. On -1 `out` is not written.
int get_linux_cpld_status(char* out)
{
    constexpr const char* tag = "get_linux_cpld_status";
    // Starts zeroed because read_file leaves it alone for an empty file; the empty name then fails
    // the lookup and gives -1.
    char status[CPLD_STATUS_NAME_SIZE] = {};
    if (read_file(LINUX_CPLD_STATUS_FILE, status, sizeof(status)) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error reading LinuxCPLDStatus cfg attribute\n", tag);
        return -1;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: LinuxCPLDStatus Read: %s\n", tag, status);
    const int index = linux_cpld_status_index(status);
    if (index < 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: LinuxCPLDStatus not populated with valid entry\n", tag);
        return -1;
    }
    copyName(out, CPLD_STATUS_NAME_SIZE, statusNames[index]);
    logMessage(LOG_LEVEL_INFO, "[%s]: LinuxCPLDStatus: %s\n", tag, statusNames[index]);
    return index;
}

// An index outside the table is not dropped: InternalError is stored in its place, and the result
// is 1 even when that write succeeds. The sync and the pause follow in every case.
int set_linux_cpld_status(int index)
{
    constexpr const char* tag = "set_linux_cpld_status";
    int rc = 0;
    const char* name = nullptr;
    if (index < 0 || index >= LINUX_CPLD_STATUS_COUNT) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Unknown error Linux_CPLD_Status cfg attribute\n", tag);
        name = statusNames[LINUX_CPLD_INTERNAL_ERROR];
        if (writeStatus(name) != 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error setting Linux_CPLD_Status cfg attribute\n",
                       tag);
        }
        rc = 1;
    } else {
        name = statusNames[index];
        if (const int written = writeStatus(name); written != 0) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error setting Linux_CPLD_Status cfg attribute: %d\n",
                       tag, written);
            rc = 1;
        }
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: LinuxCPLDStatus Updated: %s\n", tag, name);
    syncAndPause();
    return rc;
}

// Moves the stored state on within its operation: the operation word of the current name is kept
// and `kind` decides what goes around it. From PASS_update_req, CPLD_STATUS_VACPENDING gives
// "update" and then PASS_update_vacpending. A combination without a row, such as PASS_auth_req, is
// stored as InternalError and returns 1. InternalError has no operation word, so it stays until
// set_linux_cpld_status stores another state.
int update_linux_cpld_status(int kind)
{
    constexpr const char* tag = "update_linux_cpld_status";
    char current[CPLD_STATUS_NAME_SIZE] = {};
    if (read_file(LINUX_CPLD_STATUS_FILE, current, sizeof(current)) != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error reading LinuxCPLDStatus cfg attribute\n", tag);
        return 1;
    }
    // Must start as an empty string: the extraction leaves it untouched when the name has no
    // underscore, and logs it all the same.
    char operation[CPLD_STATUS_NAME_SIZE] = {};
    extract_status_operation_name(current, operation);

    int rc = 0;
    char next[CPLD_STATUS_NAME_SIZE] = {};
    const char* internalError = statusNames[LINUX_CPLD_INTERNAL_ERROR];
    // A name too long for the attribute is cut short, and is then no status
    // of the table: the check below sets the internal error.
    int composed = 0;
    switch (kind) {
        case CPLD_STATUS_PASS:
            composed = std::snprintf(next, sizeof(next), "PASS_%s", operation);
            break;
        case CPLD_STATUS_FAIL:
            composed = std::snprintf(next, sizeof(next), "FAIL_%s", operation);
            break;
        case CPLD_STATUS_REQ:
            composed = std::snprintf(next, sizeof(next), "PASS_%s_req", operation);
            break;
        case CPLD_STATUS_VACPENDING:
            composed = std::snprintf(next, sizeof(next), "PASS_%s_vacpending", operation);
            break;
        default:
            logMessage(LOG_LEVEL_ERROR, "[%s]: Error - unknown status in LinuxCPLDStatus: %s\n",
                       tag, current);
            copyName(next, sizeof(next), internalError);
            // Set here because the check below does not catch this case: InternalError is a name
            // of the table and composed is still 0.
            rc = 1;
            break;
    }
    // snprintf returns the length the full name would have had, so a value of at least the buffer
    // size means it was cut.
    if (composed >= static_cast<int>(sizeof(next)) || linux_cpld_status_index(next) < 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Invalid string: %s, setting internal error\n", tag,
                   next);
        copyName(next, sizeof(next), internalError);
        rc = 1;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: LinuxCPLDStatus Old: %s -> Updated: %s", tag, current, next);
    if (const int written = writeStatus(next); written != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]:Error setting LinuxCPLDStatus cfg attribute: %d\n", tag,
                   written);
        rc = 1;
    }
    syncAndPause();
    return rc;
}

// Takes the word between the first underscore and the next, or the end: PASS_recover_vacpending
// gives "recover" and FAIL_update gives "update". `out` must hold CPLD_STATUS_NAME_SIZE bytes and
// already contain a string, as it is logged even when nothing was extracted.
void extract_status_operation_name(const char* status, char* out)
{
    constexpr const char* tag = "extract_status_operation_name";
    if (status == nullptr || out == nullptr) {
        return;
    }
    if (const char* first = std::strchr(status, '_'); first != nullptr) {
        const char* word = first + 1;
        const std::size_t length = std::strcspn(word, "_");
        // FAIL_exceed_retry_recover is the one state whose second word is not its operation; it
        // belongs to "recover", so a request made from it gives PASS_recover_req.
        if (length == 6 && std::strncmp(word, "exceed", 6) == 0) {
            copyName(out, CPLD_STATUS_NAME_SIZE, "recover");
        } else {
            std::snprintf(out, CPLD_STATUS_NAME_SIZE, "%.*s", static_cast<int>(length), word);
        }
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Extracted operation: %s\n", tag, out);
}

// Returns -1 only when the entry cannot be opened or read. A name that ubootNames lacks is a
// result like the others, the row of InternalError, so callers have to check for that as well as
// for -1.
int get_uboot_cpld_status(char* out)
{
    constexpr const char* tag = "get_uboot_cpld_status";
    std::FILE* f = std::fopen(bmc::rooted(UBOOT_CPLD_STATUS_FILE).c_str(), "re");
    if (f == nullptr) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Uboot chosen field could not open\n", tag);
        return -1;
    }
    char field[CPLD_STATUS_NAME_SIZE] = {};
    const bool read = firstLine(f, field, sizeof(field));
    std::fclose(f);
    if (!read) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: fgets returns null\n", tag);
        return -1;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Uboot chosen field: %s\n", tag, field);
    int index = LINUX_CPLD_INTERNAL_ERROR;
    for (const auto& u : ubootNames) {
        if (std::strcmp(u.name, field) == 0) {
            index = u.index;
            break;
        }
    }
    copyName(out, CPLD_STATUS_NAME_SIZE, statusNames[index]);
    logMessage(LOG_LEVEL_INFO, "[%s]: UbootCPLDStatus: %s\n", tag, statusNames[index]);
    return index;
}

void log_linux_cpld_status(int index)
{
    const StatusMessage& m = messageOf(index);
    // messageOf checks the range for the message only; the name comes from another table and needs
    // its own check. An unknown index is logged under InternalError, with the text for unknown
    // indexes.
    const bool known = index >= 0 && index < LINUX_CPLD_STATUS_COUNT;
    const char* name = statusNames[known ? index : LINUX_CPLD_INTERNAL_ERROR];
    logMessage(m.level, "[%s]: [%s] - %s\n", "log_linux_cpld_status", name, m.text);
    if (m.eventCode != nullptr) {
        log_cpld_event(m.eventCode);
    }
}

int log_cpld_event(const char* messageCode)
{
    // No exception may leave a function that C code calls. The inner try is there because
    // reporting the failure can itself throw. The result is 0 either way, so a lost entry shows
    // only on the error output.
    try {
        addEventLog(1, "CPLD.Embedded.1", messageCode != nullptr ? messageCode : "", {});
    } catch (...) {
        try {
            bmc::err() << "Error adding event log  for update completed" << std::endl;
        } catch (...) {
        }
    }
    return 0;
}

int shm_check_n_set(int kind)
{
    constexpr const char* tag = "shm_check_n_set";
    uint8_t value = 0;
    if (!readFlag(authInProgressOffset, value)) {
        return 0;
    }
    // With the flag at 1, kind 1 goes ahead and leaves it as it is.
    if (value == 1 && kind == 1) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Internal Error, running Cpld Auth again\n", tag);
        return 0;
    }
    // The one refusal: kind 2 meets a flag that is already set, by either kind. Kind 1 meeting a 2
    // gets past both tests and overwrites it with 1.
    if (value != 0 && kind == 2) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Exiting CPLD Auth since it is already in Progress\n",
                   tag);
        return 1;
    }
    writeFlag(authInProgressOffset, static_cast<uint8_t>(kind));
    logMessage(LOG_LEVEL_INFO, "[%s]: Set CPLD Auth in Progress Bit\n", tag);
    return 0;
}

void shm_clear(void)
{
    writeFlag(authInProgressOffset, 0);
    logMessage(LOG_LEVEL_INFO, "[%s]: Clear CPLD Auth in Progress Bit\n", "shm_clear");
}

// Any nonzero value is stored as 2, so 1 and 2 read back the same.
void store_auth_result(int value)
{
    writeFlag(authResultOffset, value == 0 ? 0 : 2);
}

// Records the result twice, as a flag in the segment and as PASS or FAIL in AUTH_STATUS_FILE. A
// failed file write is only logged, as nothing is returned.
void set_AuthStatus(int fail)
{
    constexpr const char* tag = "set_AuthStatus";
    store_auth_result(fail != 0 ? 2 : 0);
    const char* text = fail != 0 ? "FAIL" : "PASS";
    const int rc = write_attribute_file(AUTH_STATUS_FILE, text);
    if (rc != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Cfg Attribute Set failed: %d\n", tag, rc);
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Setting AuthStatus: %s, errcode: %d\n", tag, text, rc);
    syncAndPause();
}

// Claims the update flag: 0 means that the caller now owns it and must call cpld_update_shm_clear
// when done. The run lock covers only the test and the set, and is given back on return while the
// flag stays. A process that already holds the run lock gets through, since cpld_run_lock then
// just counts up.
int cpld_update_shm_check_n_set(void)
{
    constexpr const char* tag = "cpld_update_shm_check_n_set";
    // Tested and set under the run lock, so that two callers cannot both
    // find the flag clear; a run that holds the lock elsewhere is one in
    // progress.
    const int locked = cpld_run_lock(0);
    if (locked == CPLDAUTH_BUSY) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Exiting CPLD Update since it is already in Progress\n",
                   tag);
        return CPLDAUTH_UPDATE_IN_PROGRESS;
    }
    if (locked != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error reading SHM\n", tag);
        return CPLDAUTH_SHM_READ_ERROR;
    }
    // Gives the lock back on each return from here on. It is declared after the two failure
    // returns because an unlock without a lock taken here could drop a hold of other code in this
    // process.
    struct Unlock
    {
        ~Unlock() { cpld_run_unlock(); }
    } unlock;
    uint8_t value = 0;
    if (!readFlag(updateInProgressOffset, value)) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error reading SHM\n", tag);
        return CPLDAUTH_SHM_READ_ERROR;
    }
    if (value != 0) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Exiting CPLD Update since it is already in Progress\n",
                   tag);
        return CPLDAUTH_UPDATE_IN_PROGRESS;
    }
    if (!writeFlag(updateInProgressOffset, 1)) {
        // Not set, so nothing keeps another update or recovery out.
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error clearing SHM\n", tag);
        return CPLDAUTH_SHM_READ_ERROR;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Set CPLD Update in Progress Bit\n", tag);
    return 0;
}

// Clears the flag without asking who set it. A caller that was refused with
// CPLDAUTH_UPDATE_IN_PROGRESS must not call this, or the running update loses its mark.
void cpld_update_shm_clear(void)
{
    constexpr const char* tag = "cpld_update_shm_clear";
    if (!writeFlag(updateInProgressOffset, 0)) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Error clearing SHM\n", tag);
        return;
    }
    logMessage(LOG_LEVEL_INFO, "%s: Clear CPLD Update in Progress Bit\n", tag);
}

int check_cpld_dts(int* count)
{
    // The count is optional; a null pointer is skipped and the result is still 0.
    if (count != nullptr) {
        *count = 1;
    }
    return 0;
}

} // extern "C"
