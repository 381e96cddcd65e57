/*
 * Decides whether a staged payload may be used and, for a primary image, puts it into the raw
 * flash area. check_payload_and_header lists the "plus" files of the payload directory and passes
 * each to parse_header, then compares their number with cpldQuantity. parse_header reads a file
 * once into memory and takes that same buffer through the header fields, the version and count
 * checks, the signature and the copy. The order matters: nothing is copied until all the earlier
 * checks have passed.
 */
#include "payload_check.hpp"

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "gatesign/gatesign.h"
#include "pinmap/pinmap.h"
#include "update_state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace bmc::gateflash_bridge {

namespace {

constexpr std::size_t maxDirectoryPath = 255;
constexpr std::size_t maxEntryPath = 254;
constexpr std::size_t maxFilePath = 299;
constexpr std::size_t maxNewName = 99;
constexpr int maxRevisionField = 15; // minor and maintenance take 4 bits each

// A payload file read once, given back with the object.
struct PayloadFile
{
    // Starts zeroed and is released by the destructor, so each early return in parse_header gives
    // the buffer back.
    PlusFile file{};
    ~PayloadFile() { release_plusfile(&file); }
};

// The names containing "plus" in an open directory, in name order; false
// when the directory could not be read.
bool payloadNames(DIR* dir, std::vector<std::string>& names)
{
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be 0 before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.find("plus") != std::string::npos) {
            names.push_back(name);
        }
        // Cleared again because the string work above may have changed errno.
        errno = 0;
    }
    if (errno != 0) {
        return false;
    }
    // readdir promises no order; sorting makes the order of checks and log lines repeatable.
    std::sort(names.begin(), names.end());
    return true;
}

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    // The size test comes first, as the unsigned subtraction would wrap for a text shorter than
    // the tail.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

// Checks the size in two steps, so a file that ends after the integers still leaves version and
// count filled in when headerShort is returned. Callers must use the fields only on 0.
int readHeaderFields(const uint8_t* data, std::size_t size, HeaderFields& fields)
{
    constexpr const char* tag = "parse_header";
    fields = HeaderFields{};
    if (data == nullptr || size < integersAt + integersBytes) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Error fread int\n", tag);
        return headerShort;
    }
    fields.version = bmc::loadLe<int32_t>(data + versionAt);
    fields.count = bmc::loadLe<int32_t>(data + countAt);
    if (size < typeAt + typeBytes) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Error fread file type\n", tag);
        return headerShort;
    }
    // parse_header prints type and level as C strings, so their arrays must keep a zero after the
    // copied bytes. Only the end of the type was tested against size, so the level has to lie
    // before it.
    std::memcpy(fields.type.data(), data + typeAt, typeBytes);
    std::memcpy(fields.level.data(), data + levelAt, levelBytes);
    return 0;
}

// Packs a revision into one comparable number, or gives -1 when a part cannot be read.
int readBoardVersion(const char* majorGroup, const char* minorGroup, const char* maintGroup)
{
    // All three are read, whatever an earlier one gave.
    const int major = BMC_ReadGroup(majorGroup);
    const int minor = BMC_ReadGroup(minorGroup);
    const int maint = BMC_ReadGroup(maintGroup);
    if (major < 0 || minor < 0 || maint < 0) {
        return -1;
    }
    // A field too wide for its 4 bits would run into the next one: the
    // version cannot be read.
    if (minor > maxRevisionField || maint > maxRevisionField) {
        return -1;
    }
    // Revision 2.3.1 becomes 0x231. Without the limit above, 1.16.0 would become 0x100, the same
    // as 1.0.0.
    return (major << 8) | (minor << 4) | maint;
}

// Gives headerAccepted only for a verified primary image that has been copied to the raw area.
// Every other outcome, a verified secondary file included, has its own nonzero result or shares
// one, and the caller refuses the payload for it.
int parse_header(const char* directory, const char* name)
{
    constexpr const char* tag = "parse_header";
    if (directory == nullptr || name == nullptr) {
        return headerNotOpened;
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: >>>>>> Enter\n", tag);
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]:Pre-parse Request = %s, dirEnt->d_name = %s\n", tag,
                     directory, name);
    const std::string path = std::string(directory) + "/" + name;
    if (path.size() > maxFilePath) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Failed to open .plus file: %.03x\n", tag, 0);
        return headerNotOpened;
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]:Open file = %s\n", tag, path.c_str());

    // Read once, a regular file only (a FIFO would hold the service), no
    // link followed: what is checked below is what is verified and copied.
    PayloadFile payload;
    if (read_plusfile(path.c_str(), CPLD_PLUS_FILE_MAX_SIZE, &payload.file) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Failed to open .plus file: %.03x\n", tag, 0);
        return headerNotOpened;
    }
    const uint8_t* data = payload.file.data;
    const std::size_t size = payload.file.size;

    HeaderFields fields;
    if (int rc = readHeaderFields(data, size, fields); rc != 0) {
        return rc;
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: File Type: %s\n", tag, fields.type.data());
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: CPLD Level: %s\n", tag, fields.level.data());

    // The level field of the header decides this, not the file name.
    const bool primary = startsWith(fields.level.data(), "pri");
    if (primary) {
        const int minimum =
            readBoardVersion("CPLD_MIN_MAJOR_REV", "CPLD_MIN_MINOR_REV", "CPLD_MIN_MAINT_REV");
        const int current = readBoardVersion("MAJOR_REV", "MINOR_REV", "MAINT_REV");
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Min CPLD version: cpld_min_version: %.03x\n", tag,
                         static_cast<unsigned>(minimum));
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Current CPLD version: %.03x\n", tag,
                         static_cast<unsigned>(current));
        // Has to precede the comparison: with a minimum of -1, a version of 0 or more would pass
        // as new enough. The current version is not compared, but it must be readable.
        if (minimum == -1 || current == -1) {
            return headerNotVerified;
        }
        // The minimum itself is accepted: with 0x120, version 0x11f is refused and 0x120 passes.
        // The field is signed, so a negative version is too old even for a minimum of 0.
        if (fields.version < minimum) {
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Cpld version lower than allowed min version\n",
                             tag);
            return headerTooOld;
        }
    }
    if (fields.count != cpldQuantity) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Cpld header / dts cnt mismatch\n", tag);
        return headerCountMismatch;
    }
    // Up to here the header fields are unverified and can only lead to a refusal. The copy below
    // must stay after this check and use the same buffer.
    if (authenticate_plusfile_data(data, size) != CPLDAUTH_IMAGE_VERIFIED) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Error Authenticating plusfile: %s\n", tag, name);
        return headerNotVerified;
    }

    // The level up to its first space.
    std::string level(fields.level.data(), ::strnlen(fields.level.data(), levelBytes));
    // "pri 1" becomes "pri"; a level without a space is kept whole.
    level = level.substr(0, level.find(' '));
    const std::string type(fields.type.data());
    std::string newName;
    int rc = headerAccepted;
    // Any type containing "zip" takes this branch, whatever the level says.
    if (type.find("zip") != std::string::npos) {
        // A secondary CPLD's zipped JED: not an image the update request
        // takes.
        newName = level + ".jedplus";
        rc = headerZippedJed;
    } else {
        newName = level + "." + type + "plus";
        // Only a primary image reaches the raw flash area the boot loader
        // programs the primary CPLD from, and only one that went through
        // the version check above.
        if (!primary || !endsWith(name, ".jbcplus")) {
            cpld_aur_log_msg(LOG_LEVEL_INFO,
                             "[%s]: Not a primary .jbcplus image, not copied into RAW: %s\n", tag,
                             name);
            // Shares the result of a zipped JED; being nonzero, it makes the caller refuse the
            // payload.
            rc = headerZippedJed;
        } else if (copy_jbcplus_data_to_raw(data, size) != 0) {
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Could not copy .jbcplus file into RAW\n", tag);
            rc = headerRawCopyFailed;
        }
    }
    // newName is used only in the log, so cutting it affects no file.
    if (newName.size() > maxNewName) {
        newName.resize(maxNewName);
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: New filename: %s\n", tag, newName.c_str());
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: <<<<<< Exit rc: %d\n", tag, rc);
    return rc;
}

// A refusal sticks: later files are still checked and logged, but none of them sets the result
// back to accepted.
int check_payload_and_header(const char* path)
{
    constexpr const char* tag = "check_payload_and_header";
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: >>>>>> ENTER\n", tag);
    int result = payloadAccepted;
    int count = 0;
    // A null path becomes "" because a string cannot be built from null; the next test refuses it.
    // "/payload" adds 8 characters, so a path of 247 just fits the limit of 255.
    const std::string directory = std::string(path != nullptr ? path : "") + "/payload";
    if (path == nullptr || directory.size() > maxDirectoryPath) {
        // Cut, it would name another directory: refused.
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Payload path longer than %zu characters\n", tag,
                         maxDirectoryPath);
        result = payloadRefused;
    } else {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Base_MntPt path ==== %s \n", tag,
                         directory.c_str());
        // The payload directory itself, not a link to one.
        const int fd =
            ::open(bmc::rooted(directory).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // On success the DIR owns fd and closedir closes it; on failure fd is closed below, after
        // errno has been logged.
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Opening directory failed. Errno %d\n", tag,
                             errno);
            if (fd >= 0) {
                ::close(fd);
            }
            result = payloadRefused;
        } else {
            std::vector<std::string> names;
            // Names read before the error are still checked, but the payload stays refused.
            if (!payloadNames(dir, names)) {
                cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Opening directory failed. Errno %d\n", tag,
                                 errno);
                result = payloadRefused;
            }
            // Every file is checked, also after one has failed.
            for (const auto& name : names) {
                // Counted before any check, so names that are too long count as well.
                ++count;
                // With the '/' between them the full path stays within 255 characters. A directory
                // of 34 characters leaves 220 for the name.
                if (name.size() + directory.size() > maxEntryPath) {
                    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: File name too large.\n", tag);
                    result = payloadRefused;
                    continue;
                }
                if (int rc = parse_header(directory.c_str(), name.c_str()); rc != 0) {
                    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Error with header: %d\n", tag, rc);
                    result = payloadRefused;
                }
            }
            if (::closedir(dir) != 0) {
                cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Closing directory failed. Errno %d\n", tag,
                                 errno);
                result = payloadRefused;
            }
            // Reached as a mismatch only when every file passed, so an earlier refusal keeps its
            // own result. For one CPLD, an empty directory (0) and two good files (2) both end
            // here.
            if (result == payloadAccepted && count != cpldQuantity) {
                cpld_aur_log_msg(LOG_LEVEL_INFO,
                                 "[%s]: Payload file count vs dts cpld quantity mismatch\n", tag);
                result = payloadCountMismatch;
            }
        }
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: <<<<<< EXIT: %d\n", tag, result);
    return result;
}

} // namespace bmc::gateflash_bridge
