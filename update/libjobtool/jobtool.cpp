/*
 * Checks the words a job tool is given, picks the payload file of an image directory and makes
 * blocking property calls on the system bus. The text helpers are pure and depend on nothing but
 * their arguments. findPayload lists a directory through sortedNames and then queries each name
 * against the same open directory, so its choice depends on the names and not on the order of the
 * file system. findJob builds on getString and treats a failure of one object as "not this one",
 * while a failure of the mapper call goes to the caller. A caller gets its connection from
 * Bus::system and passes it to each bus helper.
 */
#include "jobtool/jobtool.hpp"

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace bmc::jobtool {

namespace {

// Folds by arithmetic and not by locale: 'D' is 3 past 'A' and becomes 'd', 3 past 'a'. Bytes
// outside A to Z come back unchanged.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Deleter that lets a unique_ptr own the directory stream; closedir also closes the descriptor
// beneath it.
struct DirClose
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Every name of the directory open on `fd` (which the stream takes over),
// "." and ".." left out, in byte order.
std::vector<std::string> sortedNames(int fd, const std::string& shown)
{
    // From a successful fdopendir on, the stream owns `fd`. On failure the descriptor is still
    // ours, so it is closed by hand.
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));
    if (!dir) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), shown);
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call is what tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throw std::system_error(errno, std::generic_category(), shown);
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            // Copied into a string, since the next readdir may overwrite the entry.
            names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

bool validVersionId(std::string_view versionId)
{
    if (versionId.empty() || versionId.size() > maxVersionIdLength) {
        return false;
    }
    // Explicit ranges keep the locale out of it: a byte above 127, such as either half of a UTF-8
    // letter, matches none of them.
    return std::all_of(versionId.begin(), versionId.end(), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
}

std::string softwareObjectPath(std::string_view versionId)
{
    if (!validVersionId(versionId)) {
        throw std::invalid_argument("a version identifier is 1 to 64 letters, digits or "
                                    "underscores");
    }
    std::string path = softwareRoot;
    path += '/';
    path += versionId;
    return path;
}

bool commandIs(std::string_view word, std::string_view command)
{
    // The length test comes first because std::equal takes its length from `word` alone and would
    // read past the end of a shorter `command`.
    return word.size() == command.size() &&
           std::equal(word.begin(), word.end(), command.begin(),
                      [](char a, char b) { return lower(a) == lower(b); });
}

int toInt(const std::string& text)
{
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        at = 1;
    }
    // `at` is the index of the first digit. It equals the size for "" (0 and 0) as well as for a
    // lone sign (1 and 1), so both are refused here.
    if (at == text.size() ||
        !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), isDigit)) {
        throw std::invalid_argument("not a whole decimal number");
    }
    long long value = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so `value` stays far below the limit of long long however long
        // the text is. The bound is one above INT_MAX because the sign is not applied yet:
        // 2147483648 is needed for "-2147483648".
        if (value > static_cast<long long>(INT_MAX) + 1) {
            throw std::out_of_range("number out of range");
        }
    }
    if (negative) {
        value = -value;
    }
    // Catches the one magnitude the loop lets through for the sake of negatives: "2147483648"
    // without a minus.
    if (value > INT_MAX || value < INT_MIN) {
        throw std::out_of_range("number out of range");
    }
    return static_cast<int>(value);
}

Payload findPayload(const std::string& imageDirectory)
{
    // `directory` stays the board's path, used for the result and in errors; rooted() is applied
    // just for the open. O_NOFOLLOW makes a symbolic link named "payload" fail to open.
    const std::string directory = (std::filesystem::path(imageDirectory) / "payload").string();
    const int fd = ::open(rooted(directory).c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), directory);
    }
    // The stream owns the descriptor; a second one is kept for the status
    // queries, which must look at the same directory.
    const bmc::Fd statFd(::dup(fd));
    if (!statFd.valid()) {
        const int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), directory);
    }
    // sortedNames takes over `fd` and has closed it by the time it returns or throws; `statFd`
    // stays open for the loop.
    for (const auto& name : sortedNames(fd, directory)) {
        struct stat st
        {};
        // Without AT_SYMLINK_NOFOLLOW a link would report the type of its target and could pass as
        // a regular file.
        if (::fstatat(statFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue; // removed while we looked
            }
            throw std::system_error(errno, std::generic_category(), directory + "/" + name);
        }
        if (S_ISREG(st.st_mode)) {
            return {directory + "/" + name, name};
        }
    }
    return {};
}

std::unique_ptr<Bus> Bus::system()
{
    // The constructor is private, so std::make_unique cannot be used. The connection refers to
    // `io_`, which is declared before it and therefore outlives it on destruction.
    std::unique_ptr<Bus> bus(new Bus());
    bus->connection_ = dbus::Connection::system(bus->io_);
    return bus;
}

std::string getString(dbus::Connection& bus, const std::string& service, const std::string& path,
                      const std::string& interface, const std::string& property)
{
    auto reply = bus.call(service, path, propertiesInterface, "Get", interface, property);
    sdbus::Variant value;
    reply >> value;
    if (!value.containsValueOfType<std::string>()) {
        throw WrongType();
    }
    return value.get<std::string>();
}

bool transportError(const sdbus::Error& error)
{
    static constexpr std::string_view transport[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Timeout",
        "org.freedesktop.DBus.Error.TimedOut",       "org.freedesktop.DBus.Error.Disconnected",
        "org.freedesktop.DBus.Error.NoServer",       "org.freedesktop.DBus.Error.NoNetwork",
        "org.freedesktop.DBus.Error.IOError",
    };
    const std::string& name = error.getName();
    // An error without a name counts as a transport failure too, as no peer can be shown to have
    // answered.
    return name.empty() ||
           std::find(std::begin(transport), std::end(transport), name) != std::end(transport);
}

bool noAnswer(const sdbus::Error& error)
{
    const std::string& name = error.getName();
    return name == "org.freedesktop.DBus.Error.NoReply" ||
           name == "org.freedesktop.DBus.Error.Timeout" ||
           name == "org.freedesktop.DBus.Error.TimedOut";
}

std::string errorText(const sdbus::Error& error)
{
    // Leaves out the colon when there is no message to follow it.
    if (error.getMessage().empty()) {
        return error.getName();
    }
    return error.getName() + ": " + error.getMessage();
}

JobLocation findJob(dbus::Connection& bus, const std::string& jobId)
{
    if (jobId.empty()) {
        return {};
    }
    // Depth 0 asks the mapper for the whole subtree without a limit. The call stands outside the
    // try below, so its failure is not mistaken for "no such job".
    auto reply = bus.call(mapperService, mapperPath, mapperInterface, "GetSubTree",
                          std::string(softwareRoot), int32_t{0},
                          std::vector<std::string>{jobControlInterface});
    // std::map walks both levels in byte order.
    std::map<std::string, std::map<std::string, std::vector<std::string>>> tree;
    reply >> tree;
    for (const auto& [path, services] : tree) {
        for (const auto& [service, interfaces] : services) {
            try {
                // One blocking Get for each pair, ending at the first match.
                if (getString(bus, service, path, jobControlInterface, "JobID") == jobId) {
                    return {path, service};
                }
            } catch (const std::runtime_error&) {
                // sdbus::Error or WrongType. A pair that cannot tell (no answer, not a string) is
                // passed over without a word: the next one may.
            }
        }
    }
    return {};
}

} // namespace bmc::jobtool
