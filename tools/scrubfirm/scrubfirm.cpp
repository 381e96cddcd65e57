#include "scrubfirm.hpp"

#include "boardroot/boardroot.hpp"
#include "filter_config.hpp"
#include "filter_passes.hpp"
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

namespace scrubfirm {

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

class Fd
{
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes it, reporting the error a delayed write may give.
    int close()
    {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc < 0 ? errno : 0;
    }

private:
    int fd_;
};

int writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// A new file of our own in `dir`. The directory is root's (or ours), so no
// one else can have made the name first; O_EXCL makes sure of it.
int createTemporary(int dir, std::string& tmpName)
{
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmpName = ".scrubfirm." + std::to_string(::getpid()) + "." + std::to_string(serial++);
        const int fd = ::openat(dir, tmpName.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// The text into a new file in `dir`, renamed over `name`.
int replaceIn(int dir, const std::string& name, std::string_view text)
{
    std::string tmpName;
    Fd out(createTemporary(dir, tmpName));
    if (out.get() < 0) {
        return errno;
    }
    // The file it replaces keeps its permissions, as when written in place.
    int rc = 0;
    struct stat old
    {};
    if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
        ::fchmod(out.get(), old.st_mode & 0777) < 0) {
        rc = errno;
    }
    rc = rc != 0 ? rc : writeAll(out.get(), text);
    if (rc == 0 && ::fsync(out.get()) < 0) {
        rc = errno;
    }
    if (const int closed = out.close(); rc == 0) {
        rc = closed;
    }
    if (rc == 0 && ::renameat(dir, tmpName.c_str(), dir, name.c_str()) < 0) {
        rc = errno;
    }
    if (rc != 0) {
        ::unlinkat(dir, tmpName.c_str(), 0);
        return rc;
    }
    // The rename reaches the disk with the directory.
    ::fsync(dir);
    return 0;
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

int replaceOutput(const std::string& path, std::string_view text)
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
    Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
    return replaceIn(dir.get(), name, text);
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

    if (const int fd = ::open(bmc::rooted(input).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::close(fd);
    } else if (mode == Mode::bios) {
        return 0;
    } else {
        const int error = errno;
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
    if (const int rc = readJSONdoc(input, &parsed); rc != 0) {
        if (mode == Mode::bios) {
            return 0;
        }
        const int error = errno;
        TUL_Logger(failureFacility, failurePriority, "File not accessible: %s - error: %s\n", input,
                   std::strerror(error));
        return rc;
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
    if (const int error = replaceOutput(output, text != nullptr ? text.get() : ""); error != 0) {
        TUL_Logger(failureFacility, failurePriority, "File not opened for write: %s - error: %s\n",
                   output, std::strerror(error));
        return usageStatus;
    }
    return 0;
}

} // namespace scrubfirm
