/*
 * Turns a signed payload file into a sequence of bridge commands that program a secondary CPLD.
 * pem_cpld_jed_file_prep detects the device first, because its page counts set the size of the
 * image buffer; prepareJed then fills the jed_data from the verified file, and pem_program only
 * reads it. Steps hand back 0 or a code, and the first code other than 0 ends the sequence. The
 * device keeps state between calls, namely programming mode and the current page address, so the
 * order of the commands matters as much as their content. Writing and reading back share placeOf,
 * which keeps both on the same pages.
 */
#include "pem_program.hpp"

#include "boardroot/boardroot.hpp"
#include "childproc/childproc.hpp"
#include "fileio/fileio.hpp"
#include "gatesign/gatesign.h"
#include "pinmap/pinmap.h"
#include "work_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bmc::gateflash_bridge {

namespace {

constexpr const char* writeProtectRegister = "CPLD_SPI2SPIX_WRITE_PROTECT_REG";
constexpr std::size_t signedHeadBytes = 512;
constexpr std::size_t signatureBytes = CPLD_SIGNATURE_SIZE;
// The head and the signature alone take 512 + 512 = 1024 bytes, so a file has to be larger than
// this to hold any archive at all.
constexpr std::size_t minimumFileSize = 1024;
// Goes into the first address byte to select user flash; a configuration address leaves that byte
// 0.
constexpr uint8_t ufmAddressFlag = 0x40;
constexpr int statusWordBytes = 4;
constexpr int usercodeBytes = 4;

// For log texts only. Any value other than PEM_SECTION_UFM counts as configuration, the same
// choice placeOf makes.
const char* sectionName(int section)
{
    return section == PEM_SECTION_UFM ? "UFM" : "CFG";
}

// A payload file read once, given back with the object.
struct SignedFile
{
    // Zeroed at the start, so the destructor passes on defined fields even when the read fails
    // before filling them in.
    PlusFile file{};
    ~SignedFile() { release_plusfile(&file); }
};

// The status word's flags after a command: the command, the ready wait and
// the status read, each failure logged under `tag` (`what` names the
// command).
struct Status
{
    // Has to be tested before flags: after a failed send or wait flags is still 0, which would
    // read as "no failure" to a caller that looks only at PEM_STATUS_FAIL.
    int rc = 0;
    uint8_t flags = 0;
};

// A result of rc 0 means only that the exchange worked, not that the device carried out the
// command; the callers judge that from flags, each by the bit that matters to it. `data` is null
// for commands that are sent without an operand, as erase and done are.
Status sendAndReadStatus(const char* tag, int command, unsigned char* data, const char* what)
{
    Status status;
    if (send_to_cpld(command, data) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error sending %s opcode", tag, what);
        status.rc = 1;
        return status;
    }
    // The status is read after the wait because flags taken earlier could describe a command that
    // is still running.
    if (wait_for_ready() != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: PEM: Wait_for_ready timeout", tag);
        status.rc = 1;
        return status;
    }
    unsigned char word[statusWordBytes] = {};
    if (send_to_cpld(LSC_READ_STATUS, word) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error sending read_status opcode", tag);
        status.rc = 1;
        return status;
    }
    // Of the four status bytes only this one holds the flags tested here, so the PEM_STATUS masks
    // apply to this byte and not to the whole word.
    status.flags = word[PEM_STATUS_BYTE];
    return status;
}

int erase()
{
    constexpr const char* tag = "erase";
    const Status status = sendAndReadStatus(tag, ISC_ERASE, nullptr, "erase");
    if (status.rc != 0) {
        return 1;
    }
    // The device can take the command and still fail to erase; that shows only in this flag, not
    // in the result of the send.
    if ((status.flags & PEM_STATUS_FAIL) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error Erasing.\n", tag);
        return 1;
    }
    cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Erase Done.\n", tag);
    return 0;
}

int program_usercode(const jed_data& jed)
{
    constexpr const char* tag = "program_usercode";
    unsigned char code[usercodeBytes];
    // The source's own length bounds the copy, so jed.usercode must hold exactly usercodeBytes
    // elements. A local copy is needed because jed is const while send_to_cpld takes a writable
    // buffer, which it fills for read commands.
    std::copy(jed.usercode.begin(), jed.usercode.end(), code);
    const Status status = sendAndReadStatus(tag, ISC_PROGRAM_USERCODE, code, "program usercode");
    if (status.rc != 0) {
        return 1;
    }
    if ((status.flags & PEM_STATUS_FAIL) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error Programming Usercode.\n", tag);
        return 1;
    }
    cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Programming Usercode Done.\n", tag);
    return 0;
}

// Reads the usercode from the device and compares it byte by byte, stopping at the first
// difference. A mismatch gives 1 here, whereas a mismatch in verify_section gives
// pemVerifyMismatch.
int verify_usercode(const jed_data& jed)
{
    constexpr const char* tag = "verify_usercode";
    unsigned char code[usercodeBytes] = {};
    if (send_to_cpld(USERCODE, code) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error sending program usercode opcode", tag);
        return 1;
    }
    for (int i = 0; i < usercodeBytes; ++i) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Read[%d]: %02x", tag, i, code[i]);
        if (code[i] != jed.usercode[static_cast<std::size_t>(i)]) {
            cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed Verify Usercode", tag);
            cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Verify Usercode Done.\n", tag);
            return 1;
        }
    }
    cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Verify Usercode Done.\n", tag);
    return 0;
}

// Sets the done bit and leaves programming mode.
int program_done()
{
    constexpr const char* tag = "program_done";
    const Status status = sendAndReadStatus(tag, ISC_PROGRAM_DONE, nullptr, "done");
    if (status.rc != 0) {
        // Programming mode is left on the failure paths too. The "| 1" keeps the result nonzero
        // even when disable itself succeeds: 0 | 1 is 1.
        return disable() | 1;
    }
    // Success is the presence of the done bit, unlike the erase and usercode steps, where it is
    // the absence of the fail bit.
    if ((status.flags & PEM_STATUS_DONE) == 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error Programming Done.\n", tag);
        return disable() | 1;
    }
    cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Programming Done Bit Done.\n", tag);
    // A device that cannot leave programming mode counts as a failed programming, although its
    // done bit is already set.
    if (int rc = disable(); rc != 0) {
        return rc;
    }
    cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Finished Programing.\n", "pem_program");
    return 0;
}

// Where a section is written: its address and its pages in the image.
struct SectionPlace
{
    unsigned char address[4] = {};
    int pages = 0;
    std::size_t start = 0;
};

// Works out where a section lies on the device and in the image buffer. Configuration starts at
// address 0 and at byte 0 of the image, which are the defaults of SectionPlace. User flash pages
// count from the end of configuration: with cfgPages 100 and ufmStartPage 400 the page is 300, or
// 0x012C, and the address bytes are 40 00 01 2C.
SectionPlace placeOf(int cfgPages, int section, const jed_data& jed)
{
    SectionPlace place;
    if (section == PEM_SECTION_UFM) {
        // The address has room for 16 bits of page number, so the difference must lie between 0
        // and 65535.
        const int64_t page = jed.ufmStartPage - cfgPages;
        place.address[0] = ufmAddressFlag;
        place.address[2] = static_cast<unsigned char>((page >> 8) & 0xFF);
        place.address[3] = static_cast<unsigned char>(page & 0xFF);
        place.pages = jed.ufmCount;
        // The place in the image comes from the parser's byte offset and is independent of the
        // device page computed above.
        place.start = jed.ufmByteOffset;
    } else {
        place.pages = jed.cfgCount;
    }
    return place;
}

// Sets the device's current page, from which the incrementing program and read commands continue.
// It is needed before each pass over a section, because the previous pass leaves the position
// elsewhere.
bool addressSection(const char* tag, int section, SectionPlace& place)
{
    if (send_to_cpld(LSC_WRITE_ADDRESS, place.address) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error sending %s LSC_WRITE_ADDRESS", tag,
                         sectionName(section));
        return false;
    }
    return true;
}

// The page images of the section lie within the buffer.
bool withinImage(const char* tag, const SectionPlace& place, const jed_data& jed)
{
    // A negative page count is taken as 0 here, since converting it to size_t would give a huge
    // number and could wrap the sum; the test below then refuses it by its sign.
    const std::size_t end =
        place.start + static_cast<std::size_t>(std::max(place.pages, 0)) * PEM_PAGE_SIZE;
    if (place.pages < 0 || end > jed.image.size()) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Section past the image buffer", tag);
        return false;
    }
    return true;
}

// The steps after enable: erase, program, usercode, verify, done.
int pem_program(const jed_data& jed, const CpldDevice& device, int select)
{
    constexpr const char* tag = "pem_program";
    cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Starting Programing.\n", tag);
    // Without programming mode the erase cannot be taken: nothing is sent.
    int rc = enable();
    // From here each step runs only while rc is 0, so the first failure skips all later ones and
    // its code is what the caller gets. The erase has to come before any page is written.
    if (rc == 0) {
        rc = erase();
    }
    if (rc == 0) {
        rc = program_section(device.nvcm0_pages, PEM_SECTION_CFG, jed);
    }
    if (rc == 0) {
        rc = program_section(device.nvcm0_pages, PEM_SECTION_UFM, jed);
    }
    if (rc == 0) {
        rc = program_usercode(jed);
    }
    if (rc == 0) {
        rc = verify_usercode(jed);
    }
    // The sections are read back in full only after everything has been written, and before the
    // done bit is set. An image that does not match therefore never gets marked as done.
    if (rc == 0) {
        rc = verify_section(device.nvcm0_pages, PEM_SECTION_CFG, jed);
    }
    if (rc == 0) {
        rc = verify_section(device.nvcm0_pages, PEM_SECTION_UFM, jed);
    }
    if (rc == 0) {
        rc = program_done();
    }
    if (rc != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error programming on CPLD select: %d", tag,
                         select);
    }
    return rc;
}

// Runs unzip on `archive` into `target` and waits for it: true when it
// ended with 0.
bool unZip(const std::string& archive, const std::string& target)
{
    constexpr const char* tag = "unZip";
    // With -o unzip overwrites without asking, so it cannot stop at a prompt that nobody would
    // answer.
    const pid_t pid = bmc::spawnChild({unzipProgram, "-o", "-q", archive, "-d", target});
    int status = 0;
    bool ok = false;
    if (pid > 0) {
        pid_t got = 0;
        do {
            // A signal can interrupt the wait. Giving up then would leave the child unreaped, and
            // the caller would delete the archive while unzip may still be reading it.
            got = ::waitpid(pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        // Success takes a normal exit with code 0; a child ended by a signal, or an unzip that
        // exits with 1 for warnings, counts as failed.
        ok = got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ok) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error Extracting\n", tag);
    }
    return ok;
}

// The zip archive inside the signed file (after its 512-byte head, before
// its 512-byte signature) unpacked into `target`: 0, or 21.
int unzip_jed(const PlusFile& file, const WorkDir& work, const std::string& target)
{
    constexpr const char* tag = "unzip_jed";
    // This test also protects the length computed for the write below, which is unsigned and would
    // wrap for a small file. A file of 1025 bytes leaves 1025 - 512 - 512 = 1 byte of archive; one
    // of 1024 bytes is refused.
    if (file.size <= minimumFileSize) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s] Rejecting FW Binary. fileSize:%ld too small\n", tag,
                         static_cast<long>(file.size));
        return pemNotExtracted;
    }
    // A new file of our own in our own directory: nobody can have put a
    // link or a file in its place.
    const std::string archive = work.path() + "/archive.zip";
    const int fd =
        ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Tmp file failed to open", tag);
        return pemNotExtracted;
    }
    const bool written = bmc::writeAll(fd, file.data + signedHeadBytes,
                                       file.size - signedHeadBytes - signatureBytes) == 0;
    // Closed before unzip starts, and the result is checked because some write errors are reported
    // only on close.
    const bool closed = ::close(fd) == 0;
    int rc = 0;
    if (!written || !closed) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Unable to write to tmp file\n", tag);
        rc = pemNotExtracted;
    } else if (!unZip(archive, target)) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Unable to unzip file", tag);
        rc = pemNotExtracted;
    } else {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "%s(%d): unzip succeeded \n", tag, 349);
    }
    // The archive is removed whether or not unpacking worked. A failure to remove it is only
    // logged and leaves the result as it was.
    if (::unlink(archive.c_str()) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s] Failed to remove tmp file", tag);
    }
    return rc;
}

// The JED file, verified and unpacked, parsed into `jed`: 0 or a result
// code.
int prepareJed(int select, const CpldDevice& device, jed_data& jed, WorkDir& work)
{
    constexpr const char* tag = "pem_cpld_jed_file_prep";
    char prefix[CPLD_SUBSTRING_SIZE] = {};
    char extension[CPLD_SUBSTRING_SIZE] = {};
    // The lookup's own code goes back to the caller unchanged; the later steps translate their
    // failures into the pem codes.
    if (int rc = find_substrings_by_cpld_select(select, prefix, extension); rc != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Can't find file via chip selelct and file name\n",
                         tag);
        return rc;
    }
    char payload[CPLD_PATH_SIZE] = {};
    if (find_payload_path(payload) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed find base path for files", tag);
        return pemNoPayload;
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Payload = %s \n", tag, payload);
    char filePath[CPLD_PATH_SIZE] = {};
    // No matching file and a file that fails authentication give the same result code; the log
    // tells them apart.
    if (check_directory_for_plus_file(filePath, payload, prefix, extension) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed find %s file in base path", tag, prefix);
        return pemFileNotVerified;
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: File = %s \n", tag, filePath);

    // Read once: the bytes verified are the bytes unpacked.
    SignedFile signedFile;
    // The order matters: authentication looks at the buffer that the read has filled, and nothing
    // is unpacked until it has answered CPLDAUTH_IMAGE_VERIFIED.
    if (read_plusfile(filePath, CPLD_PLUS_FILE_MAX_SIZE, &signedFile.file) != 0 ||
        authenticate_plusfile_data(signedFile.file.data, signedFile.file.size) !=
            CPLDAUTH_IMAGE_VERIFIED) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed file authentication", tag);
        return pemFileNotVerified;
    }

    const std::string extracted = work.path() + "/extracted";
    // The work directory is tested first, so unzip_jed does not run on an invalid one; both cases
    // give pemNotExtracted.
    if (!work.valid() || unzip_jed(signedFile.file, work, extracted) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed to unzip file", tag);
        return pemNotExtracted;
    }

    // Only what this extraction made is looked at.
    std::string found;
    if (find_in_dir(extracted, found) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed to find file in dir", tag);
        return pemJedSearchFailed;
    }
    // find_in_dir reports "nothing there" as success with an empty path, so this case needs its
    // own test and gets its own code, 19 instead of 20.
    if (found.empty()) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed to find file in dir", tag);
        return pemNoJedFound;
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: path_to_jedplus = %s \n", tag, found.c_str());
    jed.path = found;
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: jed_data->path = %s \n", tag, jed.path.c_str());
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: jed_data->path = %s \n", "parse_jed", jed.path.c_str());

    // The fit check needs the parsed data and so comes second. It is the last barrier before the
    // device is erased: a JED that does not suit the detected device ends here with the old
    // contents untouched.
    if (parse_jed(jed, device) != 0 || check_jed_fit(jed, device) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed to parse JED", tag);
        return pemFailed;
    }
    return 0;
}

} // namespace

// Sends the address once and then one page per command; the device moves on to the next page by
// itself. A failure part way leaves the earlier pages written. With 0 pages only the address is
// sent and the result is 0.
int program_section(int cfgPages, int section, const jed_data& jed)
{
    constexpr const char* tag = "program_section";
    SectionPlace place = placeOf(cfgPages, section, jed);
    if (!addressSection(tag, section, place) || !withinImage(tag, place, jed)) {
        return 1;
    }
    for (int p = 0; p < place.pages; ++p) {
        unsigned char page[PEM_PAGE_SIZE];
        // Page p starts at place.start + p * PEM_PAGE_SIZE. It is copied out because the image is
        // const and send_to_cpld takes a writable buffer.
        std::memcpy(page,
                    jed.image.data() + place.start + static_cast<std::size_t>(p) * PEM_PAGE_SIZE,
                    PEM_PAGE_SIZE);
        if (send_to_cpld(LSC_PROG_INCR_NV, page) != 0) {
            cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error sending program opcode on page: %d", tag,
                             p);
            return 1;
        }
        // Each page must be finished before the next is sent, as the device may still be busy
        // writing it.
        if (wait_for_ready() != 0) {
            cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: PEM: Wait_for_ready timeout", tag);
            return 1;
        }
    }
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Program %s Done.\n", tag, sectionName(section));
    return 0;
}

// Goes over the same pages as program_section, setting the address anew because programming has
// moved the device's position past the section. It needs the image exactly as it was when
// programmed.
int verify_section(int cfgPages, int section, const jed_data& jed)
{
    constexpr const char* tag = "verify_section";
    SectionPlace place = placeOf(cfgPages, section, jed);
    if (!addressSection(tag, section, place) || !withinImage(tag, place, jed)) {
        return 1;
    }
    for (int p = 0; p < place.pages; ++p) {
        unsigned char page[PEM_PAGE_SIZE] = {};
        if (send_to_cpld(LSC_READ_INCR_NV, page) != 0) {
            cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error sending read opcode on page: %d", tag,
                             p);
            return 1;
        }
        const std::size_t offset = place.start + static_cast<std::size_t>(p) * PEM_PAGE_SIZE;
        for (int i = 0; i < PEM_PAGE_SIZE; ++i) {
            const std::size_t index = offset + static_cast<std::size_t>(i);
            // The first differing byte ends the check. In the message below, "offset" is the start
            // of the section within the image and "i" is the page number, while the number in
            // read_page[...] is the byte within that page.
            if (page[i] != jed.image[index]) {
                cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed Verify %s", tag,
                                 sectionName(section));
                cpld_aur_log_msg(
                    LOG_LEVEL_ERROR,
                    "[%s]: read_page[%d] = %d, image_buff[%zu] = %d, offset = %zu, i = %d", tag, i,
                    page[i], index, jed.image[index], place.start, p);
                return pemVerifyMismatch;
            }
        }
    }
    cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Verify %s Done.\n", tag, sectionName(section));
    return 0;
}

// Collects the matching names first and then takes the first one that is a regular file. The match
// is on ".jed" anywhere in the name, so "a.jedplus" qualifies as well as "a.jed".
int find_in_dir(const std::string& directory, std::string& path)
{
    constexpr const char* tag = "find_in_dir";
    path.clear();
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        // A missing directory is not an error: the archive may have unpacked nothing, and the
        // empty path tells the caller so.
        if (errno == ENOENT) {
            return 0;
        }
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Opening directory failed. Errno %d\n", tag, errno);
        return 1;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.find(".jed") != std::string::npos) {
            names.push_back(name);
        }
    }
    // readdir gives names in no fixed order; sorting makes the choice the same on every run when
    // several files match.
    std::sort(names.begin(), names.end());
    int error = 0;
    for (const auto& name : names) {
        if (directory.size() + name.size() > maxJedPath) {
            cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Request longer than maximum allowed length.",
                             tag);
            // The search goes on after a name that is too long, but the error stays set. The
            // result is then 1 even if a later file is found and put into path.
            error = 1;
            continue;
        }
        const std::string full = directory + "/" + name;
        // What the archive held as a link (or anything but a plain file) is
        // not read.
        struct stat st
        {};
        // lstat looks at the entry itself, so a link shows up as a link instead of as the file it
        // points to. Skipping such an entry does not set the error.
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Not a regular file, skipped: %s\n", tag,
                             name.c_str());
            continue;
        }
        path = full;
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Found file = %s \n", tag, path.c_str());
        break;
    }
    if (::closedir(dir) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Closing directory failed. Errno %d\n", tag, errno);
        return 1;
    }
    return error;
}

// Writes the register first, then sends a NOOP and waits for the device to be ready. A result of 1
// does not tell whether the register was written, since the NOOP or the wait can fail after that
// write has succeeded.
int lock_pem_wp()
{
    constexpr const char* tag = "lock_pem_wp";
    if (BMC_WriteToPin(writeProtectRegister, PEM_RESET_VALUE, nullptr) < 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed to set write protect", tag);
        return 1;
    }
    cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Set write protect PEM", tag);
    if (send_to_cpld(NOOP, nullptr) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error sending NOOP opcode for write protect", tag);
        return 1;
    }
    if (wait_for_ready() != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error waiting for ready", tag);
        return 1;
    }
    cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Write Protect Done.\n", tag);
    return 0;
}

// Runs the whole job: reset, detection, file preparation, programming. `select` picks the payload
// file and appears in log messages; the bridge commands sent from here carry no device number.
// Exceptions do not pass to the caller when they derive from std::exception, but become pemFailed,
// or pemNoMemory for the image buffer.
int pem_cpld_jed_file_prep(int select)
{
    constexpr const char* tag = "pem_cpld_jed_file_prep";
    try {
        jed_data jed;
        if (reset_PEM_state_machine() != 0) {
            cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Error setting reset SPI", "pem_program");
            return pemFailed;
        }
        CpldDevice device{};
        // A device id of 0 is treated as no device found, even when the call itself succeeds.
        if (get_pem_device_id(&device) != 0 || device.device_id == 0) {
            cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Failed to find DeviceID on CPLD select: %d",
                             "pem_program", select);
            return pemFailed;
        }
        try {
            // One buffer covers both memory areas of the detected device, all bytes 0 at first.
            // Its size is the limit withinImage holds each section to, so it has to be set before
            // the JED is parsed.
            jed.image.assign(static_cast<std::size_t>(device.nvcm0_pages + device.nvcm1_pages) *
                                 PEM_PAGE_SIZE,
                             0);
        } catch (const std::bad_alloc&) {
            cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Malloc Failed.\n", tag);
            return pemNoMemory;
        }
        // The files of this programming go with it.
        WorkDir work(tag);
        // Everything that can be refused on account of the file is refused here, before
        // pem_program sends its first command.
        if (int rc = prepareJed(select, device, jed, work); rc != 0) {
            return rc;
        }
        return pem_program(jed, device, select);
    } catch (const std::exception& e) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: %s\n", tag, e.what());
        return pemFailed;
    }
}

} // namespace bmc::gateflash_bridge
