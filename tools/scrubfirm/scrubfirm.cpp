#include "scrubfirm.hpp"

#include "atomicfile/atomicfile.hpp"
#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "filter_config.hpp"
#include "filter_passes.hpp"
#include "jsondoc/jsondoc.hpp"
#include "tulclient.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace bmc::scrubfirm {

namespace {

constexpr int usageStatus = 255;
constexpr int failureFacility = 24;
constexpr int failurePriority = 5;

bool containsNoCase(std::string_view text, std::string_view word)
{
    return identifierMatches(word, text);
}

struct DocumentPut
{
    void operator()(json_object* doc) const { json_object_put(doc); }
};
using Document = std::unique_ptr<json_object, DocumentPut>;

struct TextFree
{
    void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

// The input, opened once and only through what it names: not through a
// link, never waiting on a FIFO, and a regular file. The descriptor, or -1
// with errno set (ELOOP for a link, EISDIR for a directory, EINVAL for
// anything else that is not a regular file).
int openInput(const char* path, struct stat& st)
{
    const int fd = bmc::openRegular(bmc::rooted(path), &st);
    if (fd < 0) {
        errno = -fd;
        return -1;
    }
    return fd;
}

// The document in the file open at `fd` (the whole file, blanks may follow
// it): 0, or the file-save library's code for a document it cannot read,
// with errno set: TUL_E_FILE when the file cannot be read, TUL_E_JSON
// (EBADMSG) for text that is no JSON document, as the library's reader.
int readDocument(int fd, json_object** doc)
{
    std::string text;
    if (const int rc = bmc::readAll(fd, text); rc < 0) {
        errno = -rc;
        return TUL_E_FILE;
    }
    const int rc = bmc::parseJsonDocument(text, doc);
    if (rc == 0) {
        return TUL_OK;
    }
    errno = -rc;
    return rc == -ENOMEM ? TUL_E_MEMORY : rc == -EBADMSG ? TUL_E_JSON : TUL_E_FILE;
}

// The permission bits a file made with mode 0666 gets.
mode_t createdMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Step 5: the passes of the mode; a failed pass is only logged.
void applyPasses(Mode mode, json_object* doc, const FilterLists& lists, const char* input)
{
    if (mode == Mode::bios) {
        if (biosPasses(doc, lists) != 0) {
            TUL_Logger(failureFacility, failurePriority,
                       "processing error return for data in file %s\n", input);
        }
        return;
    }
    if (inclusionPass(doc, lists) != 0) {
        TUL_Logger(failureFacility, failurePriority, "processing error during inclusion phase %s\n",
                   input);
    }
    if (exclusionPass(doc, lists) != 0) {
        TUL_Logger(failureFacility, failurePriority, "processing error during exclusion phase %s\n",
                   input);
    }
    if (wildcardPass(doc, lists) != 0) {
        TUL_Logger(failureFacility, failurePriority, "processing error during wildcard phase %s\n",
                   input);
    }
    if (mode == Mode::inventory) {
        if (const int rc = inventoryPostProcess(doc, lists); rc != 0) {
            TUL_Logger(failureFacility, failurePriority, "inventory post process error: %d\n", rc);
        }
    }
}

} // namespace

Mode modeFor(std::string_view name)
{
    // The program's own name: the folders it was started from name nothing.
    if (const auto slash = name.find_last_of('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    if (containsNoCase(name, "tulfilterjson")) {
        return Mode::systemData;
    }
    if (containsNoCase(name, "scrubfirm")) {
        return Mode::bios;
    }
    return Mode::inventory;
}

const ModeFiles& filesFor(Mode mode)
{
    static const ModeFiles systemData{"/etc/conf/openbmcpii.conf",
                                      "/var/tmp/caseline/TROVROOT/formatted/SystemData.json"};
    static const ModeFiles bios{"/etc/conf/openbmcbiospii.conf", nullptr};
    static const ModeFiles inventory{
        "/etc/conf/openbmcinv.conf",
        "/var/tmp/caseline/TROVROOT/Package/savedInventory/Inventory.json"};
    switch (mode) {
        case Mode::systemData:
            return systemData;
        case Mode::bios:
            return bios;
        case Mode::inventory:
            break;
    }
    return inventory;
}

int replaceOutput(const std::string& path, std::string_view text, const struct stat* keep)
{
    const std::string rooted = bmc::rooted(path);
    const auto slash = rooted.find_last_of('/');
    const std::string name = slash == std::string::npos ? rooted : rooted.substr(slash + 1);
    const std::string dirPath = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : rooted.substr(0, slash);
    if (name.empty() || name == "." || name == "..") {
        return EISDIR;
    }
    // The directory is held open from here on, so it is the one checked
    // that gets the file, whatever is renamed meanwhile.
    bmc::Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        return errno;
    }
    struct stat st
    {};
    if (::fstat(dir.get(), &st) < 0) {
        return errno;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return EPERM;
    }
    // The new file takes the owner and mode of the one it replaces, as a
    // file written in place keeps them.
    bmc::atomicfile::Attributes attributes{createdMode()};
    struct stat old
    {};
    if (keep == nullptr && ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(old.st_mode)) {
        keep = &old;
    }
    if (keep != nullptr) {
        attributes = {keep->st_mode & 0777, keep->st_uid, keep->st_gid};
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int rc = bmc::atomicfile::replaceAt(dir.get(), name, {bytes, text.size()}, attributes);
    return -rc;
}

int run(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "scrubfirm";
    if (argc < 2) {
        std::printf("%s: Usage %s <full path of file to filter> [<filter configuration file>]\n",
                    program, program);
        return usageStatus;
    }
    const Mode mode = modeFor(program);
    const ModeFiles& files = filesFor(mode);
    const char* input = argv[1];

    // The input is opened once; its bytes are read from this descriptor,
    // and a document rewritten in place keeps its owner and mode.
    struct stat inputStat
    {};
    const bmc::Fd in(openInput(input, inputStat));
    if (in.get() < 0) {
        const int error = errno;
        // A BIOS document that is not there (or not ours to read) is no
        // work; one refused for what it is, is said.
        const bool refused = error == ELOOP || error == EISDIR || error == EINVAL;
        if (mode == Mode::bios && !refused) {
            return 0;
        }
        TUL_Logger(failureFacility, failurePriority,
                   "File not accessible for reading: %s - error: %s\n", input,
                   std::strerror(error));
        return usageStatus;
    }

    const std::string configuration = argc == 3 ? argv[2] : files.configuration;
    FilterLists lists;
    if (const int rc = parseFilterFile(configuration, lists); rc != 0) {
        const int error = errno;
        TUL_Logger(failureFacility, failurePriority,
                   "Configuration file processing failure - error: %s\n", std::strerror(error));
        return rc;
    }

    json_object* parsed = nullptr;
    if (const int read = readDocument(in.get(), &parsed); read != 0) {
        if (mode == Mode::bios) {
            return 0;
        }
        const int error = errno;
        TUL_Logger(failureFacility, failurePriority, "File not accessible: %s - error: %s\n", input,
                   std::strerror(error));
        return read;
    }
    const Document doc(parsed);

    applyPasses(mode, doc.get(), lists, input);

    char* made = nullptr;
    const int rc = mode == Mode::inventory
                       ? makeJSONstringFromDocWithTimeStamp(doc.get(), "Inventory", &made)
                       : makeJSONstringFromDoc(doc.get(), &made);
    const Text text(made);
    if (rc != 0) {
        return rc;
    }

    const char* output = files.output != nullptr ? files.output : input;
    if (const int error = replaceOutput(output, text != nullptr ? text.get() : "",
                                        files.output != nullptr ? nullptr : &inputStat);
        error != 0) {
        TUL_Logger(failureFacility, failurePriority, "File not opened for write: %s - error: %s\n",
                   output, std::strerror(error));
        return usageStatus;
    }
    return 0;
}

} // namespace bmc::scrubfirm
