#pragma once

// wellnesslamp: keeps the health-fault LED in step with the Redfish event
// log. Every scan of the event log files decides whether an entry of the
// newest ones names a registry message of severity Critical, and the
// result goes to the LED manager's SetHealthFault. A scan runs at start and
// after every change to the file named "redfish".

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <vector>

namespace bmc::dbus {
class Connection;
}

namespace bmc::wellnesslamp {

inline constexpr const char* serviceName = "xyz.openbmc_project.lampkeeper.wellnesslamp";
inline constexpr const char* ledManagerService = "xyz.openbmc_project.lampkeeper.ledmanager";
inline constexpr const char* ledManagerPath = "/xyz/openbmc_project/lampkeeper/ledmanager";
inline constexpr const char* ledManagerInterface = "xyz.openbmc_project.lampkeeper.ledmanager";

// The watched directory and the event log files in it.
inline constexpr const char* logDirectory = "/var/log";
inline constexpr std::string_view logFilePrefix = "redfish";
inline constexpr std::string_view triggerFile = "redfish";
inline constexpr uint32_t watchMask = IN_MODIFY | IN_CREATE | IN_DELETE;

// A scan examines the newest lineBudgetLimit lines of all files together,
// each by its first lineExamineBytes bytes.
inline constexpr uint64_t lineBudgetLimit = 1000;
inline constexpr std::size_t lineExamineBytes = 4096;
inline constexpr std::size_t eventBufferSize = 32768;

// Exit statuses of the program.
inline constexpr int exitInotifyInit = 1;
inline constexpr int exitAddWatch = 2;
inline constexpr int exitLoopFailed = 3;

// "Critical" and "critical" light the LED; every other severity does not.
bool severityIsCritical(std::string_view severity);

// Whether one event-log line (without its newline) names a registry message
// of a critical severity: a time stamp, one or more spaces, then the
// MessageId (registry.major.minor.key) and its arguments, separated by
// runs of commas.
bool lineIsCritical(std::string_view line);

// The event log files of `directory` (names beginning with "redfish") in
// the order a scan reads them, newest first: "redfish", then "redfish.N" by
// N ascending, then any other such name in descending byte order.
std::vector<std::string> eventLogFiles(const std::string& directory);

// Whether one of the newest lineBudgetLimit lines of the event log files
// of `directory` is critical. Each file is read from its end; only regular
// files are read, and a link is not followed.
bool scanLogsForCritical(const std::string& directory);

// How many scans a buffer of inotify events asks for: one for each event
// about the file named "redfish", and one for each queue overflow (changes
// that were dropped). Other names and nameless events ask for none; a torn
// event at the end is not read.
std::size_t scansRequested(std::span<const unsigned char> events);

// The LED manager, reached on the system bus when first needed.
class LedManager
{
public:
    explicit LedManager(boost::asio::io_context& io);
    ~LedManager();
    LedManager(const LedManager&) = delete;
    LedManager& operator=(const LedManager&) = delete;

    // Calls SetHealthFault(fault) and waits for the reply; true when the LED
    // manager accepted it. A failure is logged and not retried.
    bool sendHealthFault(bool fault);

private:
    boost::asio::io_context& io_;
    std::shared_ptr<dbus::Connection> bus_;
};

// The watch on the event log directory and the scans it triggers.
class Monitor : public std::enable_shared_from_this<Monitor>
{
    struct Private
    {};

public:
    // Start-up failure: already logged; `status` is the exit status.
    class StartError : public std::runtime_error
    {
    public:
        StartError(const std::string& what, int status) : std::runtime_error(what), status_(status)
        {}
        int status() const { return status_; }

    private:
        int status_;
    };

    // Creates the inotify instance and the watch on `directory`, so that
    // every change from now on is queued; throws StartError.
    static std::shared_ptr<Monitor> create(boost::asio::io_context& io, std::string directory);

    Monitor(Private, boost::asio::io_context& io, std::string directory);
    // Removes the watch and closes the inotify instance.
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Sets the LED from a first scan, then handles the queued changes on
    // the loop.
    void start();

    // One scan, its result handed to the LED manager.
    void scanAndSend();

private:
    void waitForEvents();
    void readEvents();

    std::string directory_;
    LedManager led_;
    boost::asio::posix::stream_descriptor inotify_;
    int watch_ = -1;
    std::vector<unsigned char> buffer_;
};

} // namespace bmc::wellnesslamp
