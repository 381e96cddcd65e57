#include "servicegate.hpp"

#include "boardroot/boardroot.hpp"
#include "childproc/childproc.hpp"
#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "dbus/interface.hpp"
#include "fileio/fileio.hpp"
#include "textkit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bmc::servicegate {

namespace {

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

bool allOf(std::string_view text, int (*test)(int))
{
    return std::all_of(text.begin(), text.end(),
                       [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

bool leapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// A host name of labels of 1 to 63 letters, digits and "-" (not at either
// end), at most 253 characters; the last label not all digits, so that a
// malformed address is not taken for a name.
bool hostName(std::string_view name)
{
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::string_view last;
    while (true) {
        const auto dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
            })) {
            return false;
        }
        last = label;
        if (dot == std::string_view::npos) {
            break;
        }
        name.remove_prefix(dot + 1);
    }
    return !allOf(last, std::isdigit);
}

// What the detached transfer process does, made before the fork.
struct Transfer
{
    std::string option; // "-g" or "-p"
    std::string name;   // the cleaned file name
    std::string server;
    std::string local;      // the path tftp reads or writes
    std::string target;     // a get: where the file goes once fetched
    std::string privateDir; // a get: the directory it is fetched into
    std::vector<std::string> argv;
};

const char* what(const Transfer& t)
{
    return t.option == "-g" ? "get" : "put";
}

void discard(const Transfer& t)
{
    if (!t.privateDir.empty()) {
        ::unlink(t.local.c_str());
        ::rmdir(t.privateDir.c_str());
    }
}

// Waits for `pid` at most `limit`; stops it when it overruns. Its wait
// status, or -1 when it could not be waited for; `overran` tells whether it
// was stopped.
int waitWithin(pid_t pid, std::chrono::milliseconds limit, bool& overran)
{
    overran = false;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n == 0) {
                overran = true;
                ::kill(pid, SIGKILL);
            }
            break;
        }
        ::close(fd);
    } else {
        printLogs("TFTP transfer %d is waited for without a time-out: %s\n", static_cast<int>(pid),
                  std::strerror(errno));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// A forked process of the daemon's lets go of what is the daemon's: its
// bus connection and other descriptors (so that the bus sees the daemon go
// when it goes), and its signal handlers (which would wake the daemon's
// loop).
void leaveDaemon()
{
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::close_range(3, ~0U, 0);
}

// The detached process: the transfer, its outcome logged. Never returns.
[[noreturn]] void transferProcess(const Transfer& t)
{
    leaveDaemon();
    const char* direction = t.option == "-g" ? "from" : "to";
    const pid_t pid = spawnChild(t.argv);
    if (pid < 0) {
        printLogs("TFTP %s of %s %s %s failed: cannot start %s: %s\n", what(t), t.name.c_str(),
                  direction, t.server.c_str(), tftpProgram, std::strerror(errno));
        discard(t);
        ::_exit(1);
    }
    bool overran = false;
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(scaled(tftpTimeout));
    const int status = waitWithin(pid, limit, overran);
    const ChildEnd end = describeEnd(status);
    // What a failed transfer leaves is gone before its outcome is logged,
    // so that whoever reads the log finds the directory as it stays.
    if (overran) {
        discard(t);
        printLogs("TFTP %s of %s %s %s failed: no end within %lld s, stopped\n", what(t),
                  t.name.c_str(), direction, t.server.c_str(),
                  static_cast<long long>(tftpTimeout.count()));
    } else if (status < 0) {
        const int error = errno;
        discard(t);
        printLogs("TFTP %s of %s %s %s: cannot wait for it: %s\n", what(t), t.name.c_str(),
                  direction, t.server.c_str(), std::strerror(error));
    } else if (end.kind != ChildEnd::Kind::exited) {
        discard(t);
        printLogs("TFTP %s of %s %s %s failed: ended by signal %d\n", what(t), t.name.c_str(),
                  direction, t.server.c_str(), end.value);
    } else if (end.value != 0) {
        discard(t);
        printLogs("TFTP %s of %s %s %s failed: exit status %d\n", what(t), t.name.c_str(),
                  direction, t.server.c_str(), end.value);
    } else if (t.option == "-g") {
        // The fetched file replaces whatever has the name, a planted link
        // included, without following it.
        struct stat st
        {};
        if (::lstat(t.local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            discard(t);
            printLogs("TFTP get of %s from %s failed: no file was fetched\n", t.name.c_str(),
                      t.server.c_str());
        } else if (::rename(t.local.c_str(), t.target.c_str()) != 0) {
            const int error = errno;
            discard(t);
            printLogs("TFTP get of %s from %s failed: cannot move it into place: %s\n",
                      t.name.c_str(), t.server.c_str(), std::strerror(error));
        } else {
            ::rmdir(t.privateDir.c_str());
            printLogs("TFTP get of %s from %s done\n", t.name.c_str(), t.server.c_str());
            ::_exit(0);
        }
    } else {
        printLogs("TFTP put of %s to %s done\n", t.name.c_str(), t.server.c_str());
        ::_exit(0);
    }
    ::_exit(1);
}

// The transfer directory, made when missing; false (logged) when it is not
// a directory of its own.
bool transferDirectory(std::string& dir)
{
    dir = rooted(transferDir);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        printLogs("TFTP transfer directory %s cannot be made: %s\n", dir.c_str(),
                  std::strerror(errno));
        return false;
    }
    struct stat st
    {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        printLogs("TFTP transfer directory %s is not a directory\n", dir.c_str());
        return false;
    }
    return true;
}

// A put sends a regular file of the transfer directory, never what a link
// there points at.
bool regularFile(const std::string& path)
{
    return bmc::Fd(bmc::openRegular(path)).valid();
}

} // namespace

std::string readReleaseType(const std::string& path)
{
    const std::string text = bmc::readTextFile(rooted(path)).value_or("");
    std::string_view found;
    for (std::string_view rest = text; !rest.empty();) {
        const auto newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        if (line.find("Release Type") != std::string_view::npos) {
            found = line;
            break;
        }
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    }
    if (found.find("xrev") != std::string_view::npos) {
        return "xrev";
    }
    if (found.find("arev") != std::string_view::npos) {
        return "arev";
    }
    return "unknown";
}

bool readWindowDate(const std::string& date, const char* timeOfDay, std::tm& out)
{
    out = std::tm{};
    if (date.size() != 10 || date[4] != '-' || date[7] != '-' ||
        !allOf(std::string_view(date).substr(0, 4), std::isdigit) ||
        !allOf(std::string_view(date).substr(5, 2), std::isdigit) ||
        !allOf(std::string_view(date).substr(8, 2), std::isdigit)) {
        return false;
    }
    const int year = std::stoi(date.substr(0, 4));
    const int month = std::stoi(date.substr(5, 2));
    const int day = std::stoi(date.substr(8, 2));
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1900 || month < 1 || month > 12 || day < 1 ||
        day > days[month - 1] + (month == 2 && leapYear(year) ? 1 : 0)) {
        return false;
    }
    const std::string text = date + " " + timeOfDay;
    const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H-%M-%S", &out);
    return end != nullptr && *end == '\0';
}

bool validServiceTag(const std::string& serial)
{
    return !serial.empty() && serial.size() < UNLOCKCERT_SERVICE_TAG_SIZE &&
           serial.find('\0') == std::string::npos;
}

bool validMacAddress(const std::string& mac)
{
    if (mac.size() != 17) {
        return false;
    }
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i % 3 == 2 ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i]))) {
            return false;
        }
    }
    return true;
}

TftpArguments checkTftpArguments(const std::string& fileName, const std::string& server,
                                 std::string& cleaned)
{
    cleaned.clear();
    if (fileName.empty() || server.empty()) {
        return TftpArguments::empty;
    }
    std::copy_if(fileName.begin(), fileName.end(), std::back_inserter(cleaned),
                 [](char c) { return c != '/'; });
    cleaned.erase(0, cleaned.find_first_not_of('.'));
    if (cleaned.empty()) {
        return TftpArguments::empty;
    }
    const bool plain =
        cleaned.size() <= maxTftpName && cleaned.front() != '-' &&
        std::all_of(cleaned.begin(), cleaned.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
        });
    in6_addr address{};
    const bool reachable =
        server.find('\0') == std::string::npos &&
        (::inet_pton(AF_INET, server.c_str(), &address) == 1 ||
         ::inet_pton(AF_INET6, server.c_str(), &address) == 1 || hostName(server));
    return plain && reachable ? TftpArguments::ok : TftpArguments::invalid;
}

int revokeType(const std::string& name)
{
    if (::strcasecmp(name.c_str(), "Arev2Xrev") == 0) {
        return 2;
    }
    if (::strcasecmp(name.c_str(), "rootshellash") == 0) {
        return 1;
    }
    return 0;
}

int32_t runTftp(const std::string& fileName, const std::string& server, const std::string& option)
{
    if (option.empty()) {
        printLogs("TFTP put / get options empty\n");
        return resultBadArgument;
    }
    if (option != "-p" && option != "-g") {
        printLogs("TFTP neither put / get option specified %s\n", option.c_str());
        return resultBadArgument;
    }
    Transfer t;
    t.option = option;
    t.server = server;
    switch (checkTftpArguments(fileName, server, t.name)) {
        case TftpArguments::empty:
            printLogs("Filename or TFTP server address is empty\n");
            return resultBadArgument;
        case TftpArguments::invalid:
            printLogs("Filename or TFTP server address is invalid\n");
            return resultBadArgument;
        case TftpArguments::ok:
            break;
    }
    std::string dir;
    if (!transferDirectory(dir)) {
        return resultProcessFailure;
    }
    if (option == "-p") {
        t.local = dir + "/" + t.name;
        if (!regularFile(t.local)) {
            printLogs("TFTP put: %s is not a regular file of %s\n", t.name.c_str(), dir.c_str());
            return resultBadArgument;
        }
    } else {
        std::string pattern = dir + "/.get-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            printLogs("TFTP get: cannot make a directory in %s: %s\n", dir.c_str(),
                      std::strerror(errno));
            return resultProcessFailure;
        }
        t.privateDir = pattern;
        t.local = t.privateDir + "/" + t.name;
        t.target = dir + "/" + t.name;
    }
    t.argv = {tftpProgram, "-l", t.local, "-r", t.name, t.option, t.server};

    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        printLogs("Fork error. PID < 0: %d\n", errno);
        discard(t);
        return resultProcessFailure;
    }
    if (child == 0) {
        // The intermediate child leaves at once, so that the transfer runs
        // on, detached, while the daemon only waits for this one.
        leaveDaemon();
        const pid_t transfer = ::fork();
        if (transfer == 0) {
            transferProcess(t);
        }
        if (transfer < 0) {
            printLogs("Fork error: %d\n", errno);
            discard(t);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            printLogs("Error while waiting: %d\n", errno);
            return resultProcessFailure;
        }
    }
    if (WIFSIGNALED(status)) {
        printLogs("Error while launching TFTP: %d\n", WTERMSIG(status));
        return resultProcessFailure;
    }
    return 0;
}

ImageType::ImageType(std::shared_ptr<dbus::Connection> bus, const std::string& path,
                     std::string releaseType)
    : ImageTypeBinding(std::move(bus), path), releaseType_(std::move(releaseType))
{
    type(releaseType_);
}

ServiceGate::ServiceGate(std::shared_ptr<dbus::Connection> bus, const std::string& path)
    : KqdBinding(bus, path), conn_(bus)
{
    const std::string release = readReleaseType(fwVersionFile);
    printLogs("Release Type %s\n", release.c_str());
    imageType_ = std::make_unique<ImageType>(conn_, path, release);
}

ServiceGate::~ServiceGate() = default;

std::string ServiceGate::getProperty(const char* operation, const char* service, const char* path,
                                     const char* interface, const char* property)
{
    try {
        auto reply = conn_->call(service, path, propertiesInterface, "Get", std::string(interface),
                                 std::string(property));
        sdbus::Variant value;
        reply >> value;
        return value.containsValueOfType<std::string>() ? value.get<std::string>() : std::string();
    } catch (const sdbus::Error& e) {
        printLogs("%s :Error making DBus call: %s \n", operation, e.getMessage().c_str());
        return {};
    }
}

std::string ServiceGate::getSerialNumTag()
{
    return getProperty("getSerialNumTag", entityManager, baseboardPath, assetInterface,
                       "SerialNumber");
}

std::string ServiceGate::getMacAddress()
{
    return getProperty("getMacAddress", networkService, networkPath, macInterface, "MACAddress");
}

int32_t ServiceGate::debugCapUnblockReq(std::string request, std::string startDate,
                                        std::string endDate, uint32_t value1, uint32_t value2,
                                        uint32_t value3)
{
    // The window runs from 00:00:01 on the start day to 23:00:01 on the end
    // day, as the signer expects it.
    std::tm start{};
    std::tm end{};
    if (!readWindowDate(startDate, "00-00-01", start)) {
        printLogs("ERROR: Start Date check failed\n");
        return resultBadDate;
    }
    if (!readWindowDate(endDate, "23-00-01", end)) {
        printLogs("ERROR: End Date check failed\n");
        return resultBadDate;
    }
    if (request.size() >= UNLOCKCERT_REQUEST_SIZE || request.find('\0') != std::string::npos) {
        printLogs("ERROR: Request text check failed\n");
        return resultBadArgument;
    }
    // A grant names the board: a serial number or MAC address that does not
    // fit the request whole would bind it to no board, or to another.
    unlockcert_identity identity{};
    const std::string serial = getSerialNumTag();
    if (!validServiceTag(serial)) {
        printLogs("ERROR: Service tag check failed [%s]\n", serial.c_str());
        return resultBadArgument;
    }
    __builtin__strlcpy_chk(identity.serviceTag, serial.c_str(), sizeof identity.serviceTag,
                           sizeof identity.serviceTag, "debugCapUnblockReq", __LINE__);
    printLogs("serviceTag = %s\n", identity.serviceTag);
    const std::string mac = getMacAddress();
    if (!validMacAddress(mac)) {
        printLogs("ERROR: MAC address check failed [%s]\n", mac.c_str());
        return resultBadArgument;
    }
    __builtin__strlcpy_chk(identity.macAddress, mac.c_str(), sizeof identity.macAddress,
                           sizeof identity.macAddress, "debugCapUnblockReq", __LINE__);
    printLogs("MacAddress = %s\n", identity.macAddress);
    char requestCopy[UNLOCKCERT_REQUEST_SIZE] = {};
    __builtin__strlcpy_chk(requestCopy, request.c_str(), sizeof requestCopy, sizeof requestCopy,
                           "debugCapUnblockReq", __LINE__);
    return unlockcert_unblock(requestCopy, start, end, value1, value2, value3, identity);
}

int32_t ServiceGate::certUploaded(std::string certificate)
{
    return unlockcert_cert_uploaded(certificate.c_str());
}

int32_t ServiceGate::invokeCapability(std::string capability)
{
    uint8_t buffer[UNLOCKCERT_INVOKE_BUFFER_SIZE] = {};
    return unlockcert_invoke(capability.c_str(), buffer);
}

int32_t ServiceGate::revokeCertificate(std::string certificateType)
{
    const int type = revokeType(certificateType);
    if (type == 2 && is_valid_kqd_type(type) != 0) {
        return unlockcert_revoke_a2x_cert();
    }
    if (type == 1 && is_valid_kqd_type(type) != 0) {
        return unlockcert_revoke();
    }
    // Any other name revokes nothing, which is no success.
    printLogs("KQD revoke failed, invalid KQD cert type[%d] specified.\n", type);
    printLogs("KQD debugCapName type[%s] specified.\n", certificateType.c_str());
    printLogs("KQD revoke KQD cert type[%s] specified.\n", "Arev2Xrev");
    printLogs("KQD revoke KQD cert type[%s] specified.\n", "rootshellash");
    return resultBadArgument;
}

int32_t ServiceGate::tftpGet(std::string fileName, std::string server)
{
    return runTftp(fileName, server, "-g");
}

int32_t ServiceGate::tftpPut(std::string fileName, std::string server)
{
    return runTftp(fileName, server, "-p");
}

int runDaemon()
{
    return dbus::runDaemon({}, [](dbus::DaemonControl& control) {
        struct Core
        {
            explicit Core(const std::shared_ptr<dbus::Connection>& conn) : server(conn)
            {
                server.addManager("/");
                server.addManager(objectPath);
                conn->requestName(busName);
                gate.emplace(conn, objectPath);
            }
            dbus::ObjectServer server;
            std::optional<ServiceGate> gate;
        };
        return std::make_shared<Core>(control.connection());
    });
}

} // namespace bmc::servicegate
