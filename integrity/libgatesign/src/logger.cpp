// The leveled syslog logger.

#include "boardroot/boardroot.hpp"
#include "internal.hpp"
#include "segmem.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

// A formatted message keeps at most 127 characters plus the terminator; vsnprintf cuts off the
// rest.
constexpr std::size_t messageSize = 128;
constexpr int logOptions = LOG_PID | LOG_CONS | LOG_NDELAY;
constexpr int logFacility = LOG_LOCAL7;
constexpr int levelSegment = 25;
constexpr int levelOffset = 0;
constexpr uint8_t defaultLevel = LOG_LEVEL_INFO;

struct Level
{
    const char* word;
    int priority;
};

// logv uses the level number as the index here, so the rows must stay in the order of the
// LOG_LEVEL_ values.
constexpr Level levels[] = {
    {"NONE", LOG_EMERG},      {"CRITICAL", LOG_CRIT}, {"ERROR", LOG_ERR},
    {"WARNING", LOG_WARNING}, {"INFO", LOG_INFO},     {"DEBUG", LOG_DEBUG},
};

// The configured level once read; 0 until then.
std::atomic<uint8_t> cachedLevel{0};

// On a board under a path root the message goes to that board's /dev/log,
// as the datagram syslog(3) would send, and nowhere else: the machine's log
// (or, through LOG_CONS, its console) is not the board's. Errors are not
// reported, as with syslog(3).
void sendToBoardLog(int priority, const char* word, const char* message)
{
    const std::string path = bmc::rooted("/dev/log");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The equal case is refused as well, because sun_path also needs a byte for the terminating
    // zero. The copy below doesn't write that byte; it comes from the zeroed address.
    if (path.size() >= sizeof(address.sun_path)) {
        return;
    }
    path.copy(address.sun_path, path.size());

    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the local time can't be had, the stamp stays empty and the message is still sent.
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof(stamp), "%h %e %T", &local);
    }
    std::array<char, 512> datagram{};
    // The number in angle brackets is facility and priority in one value: LOG_LOCAL7 (184) with
    // LOG_ERR (3) gives <187>.
    const int length = std::snprintf(datagram.data(), datagram.size(), "<%d>%s %s[%d]: %s: %s",
                                     logFacility | priority, stamp, program_invocation_short_name,
                                     static_cast<int>(::getpid()), word, message);
    if (length <= 0) {
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // snprintf returns the length the full text would have had, so a cut message has to be limited
    // to the 511 characters really in the buffer.
    const auto size = std::min(static_cast<std::size_t>(length), datagram.size() - 1);
    ::sendto(fd, datagram.data(), size, 0, reinterpret_cast<const sockaddr*>(&address),
             sizeof(address));
    ::close(fd);
}

} // namespace

namespace bmc::gatesign {

void logv(unsigned int level, const char* format, va_list args)
{
    // This range check has to come before the table lookup, since callers pass the level
    // unchecked.
    if (level < LOG_LEVEL_CRITICAL || level > LOG_LEVEL_DEBUG || format == nullptr) {
        return;
    }
    char message[messageSize];
    if (std::vsnprintf(message, sizeof(message), format, args) < 0) {
        return;
    }
    const Level& l = levels[level];
    if (bmc::simulated()) {
        sendToBoardLog(l.priority, l.word, message);
        return;
    }
    ::openlog(nullptr, logOptions, logFacility);
    ::syslog(l.priority, "%s: %s", l.word, message);
    ::closelog();
}

void pause(std::chrono::nanoseconds d)
{
    std::this_thread::sleep_for(bmc::scaled(d));
}

} // namespace bmc::gatesign

extern "C" {

void logMessage(unsigned int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bmc::gatesign::logv(level, format, args);
    va_end(args);
}

void cpld_aur_log_msg(unsigned int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bmc::gatesign::logv(level, format, args);
    va_end(args);
}

// Unlike logMessage, this drops messages whose level number is above the configured one; a higher
// number means more detail.
void logLeveledMessage(unsigned int level, const char* format, ...)
{
    int configured = currentLogLevel();
    // 0 means that the segment could not be read and no level is cached yet.
    if (configured == 0) {
        configured = defaultLevel;
    }
    if (level > static_cast<unsigned int>(configured)) {
        return;
    }
    va_list args;
    va_start(args, format);
    bmc::gatesign::logv(level, format, args);
    va_end(args);
}

int currentLogLevel(void)
{
    // Once a level is cached, later changes in the segment have no effect on this process.
    if (const uint8_t cached = cachedLevel.load(); cached != 0) {
        return cached;
    }
    uint8_t value = 0;
    if (Quor_shm_memread(levelSegment, &value, levelOffset, 1) != 0) {
        // Nothing is cached after a failed read, so the next call tries the segment again.
        return cachedLevel.load();
    }
    // A value outside the range is replaced in the segment too, so other readers find a usable
    // level there. The result of that write is ignored.
    if (value < LOG_LEVEL_CRITICAL || value > LOG_LEVEL_DEBUG) {
        value = defaultLevel;
        Quor_shm_memwrite(levelSegment, &value, levelOffset, 1);
    }
    cachedLevel.store(value);
    return value;
}

} // extern "C"
