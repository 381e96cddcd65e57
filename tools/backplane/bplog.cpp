// The tool's own checks end the process as a failed assertion does in
// every build, the release build (NDEBUG) too.
#undef NDEBUG
#include "bplog.hpp"

#include "boardroot/boardroot.hpp"
#include "bpmem.hpp"

#include <algorithm>
#include <assert.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

// Zero at start, so ready is 0: log lines are dropped and locking does nothing until
// QuorBpLogCreate has run.
BpLogT context{};

// Null means the system clock. Atomic, so it can be replaced while other threads are taking
// stamps.
std::atomic<BpClockFn> clockFn{nullptr};

// The time stamps of each thread.
thread_local char msecText[24];
// The stamp functions return pointers into these buffers: a result holds until the same thread
// asks for the next stamp.
thread_local char hmsText[32];
// Set while this thread stops the process over a clock failure: its
// stamps are placeholders from then on, so the stop's own line needs no
// clock.
thread_local bool clockStopping = false;

constexpr int maxBacktrace = 50;

// A level outside the named ones reads as DEBUG.
const char* levelWord(uint8_t level)
{
    switch (level) {
        case BP_LOG_CRITICAL:
            return "CRITICAL";
        case BP_LOG_ERROR:
            return "ERROR";
        case BP_LOG_INFO:
            return "INFO";
        default:
            return "DEBUG";
    }
}

// Formats twice: once to measure, once to write. The measuring pass uses its own copy because a
// va_list cannot be read again after use. An empty result and a formatting error both give an
// empty string.
std::string vformat(const char* fmt, va_list args)
{
    va_list probe;
    va_copy(probe, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, probe);
    va_end(probe);
    if (n <= 0) {
        return {};
    }
    // One byte more than the text, for the terminator vsnprintf writes; the resize below drops it
    // again.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

[[noreturn]] void abortAfterPause(const char* what, const char* func, int line)
{
    // The abort that follows does not flush stdio buffers, so pending output is written out now.
    std::fflush(nullptr);
    bpSleepMs(bpScaledMs(1000));
    __assert_fail(what, __FILE__, static_cast<unsigned>(line), func);
}

// Stops the process where the log's own machinery failed.
[[noreturn]] void stop(const char* func, int line)
{
    // Written straight to stderr, without the log's own line functions: those take the lock, and a
    // failing lock is one of the reasons to be here.
    std::fprintf(stderr, "%s Assert %-16s %4d: %s\n", QuorBpLogHms(), func, line, "!rc");
    bpLogBacktrace();
    std::fflush(stderr);
    abortAfterPause("!rc", func, line);
}

// Stops the process when the clock (or the local time) cannot be read.
[[noreturn]] void clockStop(const char* func, int line, int error, const char* what)
{
    // Must come before any logging: the lines below ask for a stamp, which would read the failed
    // clock and come back here without end.
    clockStopping = true;
    if (error != 0) {
        // A local copy of the message, as the context's buffer may be overwritten by another
        // thread once the lock is released.
        char text[sizeof context.errText];
        bpLogErrorText(error, text, sizeof text);
        bpLogLine2(BP_LOG_ERROR, false, func, line, "%s, Assert: %s", "%s,Assert: %s", text, what);
    } else {
        bpLogLine(BP_LOG_ERROR, func, line, "Assert: %s", what);
    }
    abortAfterPause(what, func, line);
}

// Anything stat can reach counts, a directory too; an error of any kind counts as absent.
bool exists(const char* path)
{
    struct stat st
    {};
    return ::stat(bmc::rooted(path).c_str(), &st) == 0;
}

} // namespace

BpLogT& bpLogContext()
{
    return context;
}

void bpSetClock(BpClockFn clock)
{
    clockFn.store(clock);
}

// A replacement clock has to follow clock_gettime: 0 on success, otherwise nonzero with errno set,
// since the stamp functions report errno.
int bpClock(clockid_t id, timespec* ts)
{
    const BpClockFn fn = clockFn.load();
    return fn != nullptr ? fn(id, ts) : ::clock_gettime(id, ts);
}

const char* QuorBpLogMsec()
{
    if (clockStopping) {
        return "---";
    }
    timespec ts{};
    if (bpClock(CLOCK_REALTIME, &ts) != 0) {
        clockStop(__func__, __LINE__, errno, "!rc");
    }
    // Whole milliseconds, padded to three digits: 7,000,000 ns gives "007".
    std::snprintf(msecText, sizeof msecText, "%03ld", ts.tv_nsec / 1000000);
    return msecText;
}

const char* QuorBpLogHms()
{
    if (clockStopping) {
        return "--:--:--.---";
    }
    timespec ts{};
    if (bpClock(CLOCK_REALTIME, &ts) != 0) {
        clockStop(__func__, __LINE__, errno, "!rc");
    }
    tm local{};
    if (::localtime_r(&ts.tv_sec, &local) == nullptr) {
        // localtime_r and strftime failures pass error 0, which makes clockStop log the bare check
        // without a system error text.
        clockStop(__func__, __LINE__, 0, "tm");
    }
    char hms[16];
    if (std::strftime(hms, sizeof hms, "%H:%M:%S", &local) == 0) {
        clockStop(__func__, __LINE__, 0, "rc");
    }
    std::snprintf(hmsText, sizeof hmsText, "%s.%03ld", hms, ts.tv_nsec / 1000000);
    return hmsText;
}

// Before the log is created this succeeds without locking. A failed lock does not return: it ends
// the process.
int bpLogLock()
{
    if (context.ready != 0 && ::pthread_mutex_lock(&context.lock) != 0) {
        QuorBpLogPml(__func__, __LINE__);
    }
    return 0;
}

int bpLogUnlock()
{
    if (context.ready != 0 && ::pthread_mutex_unlock(&context.lock) != 0) {
        QuorBpLogPmu(__func__, __LINE__);
    }
    return 0;
}

void QuorBpLogPml(const char* func, int line)
{
    stop(func, line);
}

void QuorBpLogPmu(const char* func, int line)
{
    stop(func, line);
}

// Takes no lock, because stop calls it when the lock itself may have failed.
void bpLogBacktrace()
{
    void* frames[maxBacktrace];
    const int n = ::backtrace(frames, maxBacktrace);
    FILE* out = context.out != nullptr ? context.out : stderr;
    std::fprintf(out, "Obtained %zd stack frames.\n", static_cast<ssize_t>(n));
    char** symbols = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        std::fprintf(out, "%s\n", symbols != nullptr ? symbols[i] : "?");
    }
    // backtrace_symbols allocates one block for the array and its strings, so one free is enough;
    // on failure it is null, which free accepts.
    std::free(symbols);
    std::fflush(out);
}

void bpLogErrorText(int error, char* out, std::size_t size)
{
    // The context's buffer is shared by every thread: it is filled and
    // read under the lock, and the line is written after the lock is
    // given back (a line to the output stream takes the lock itself).
    bpLogLock();
    const char* text = ::strerror_r(error, context.errText, sizeof context.errText);
    // The GNU strerror_r may return a constant string and leave the given buffer untouched; the
    // text is then copied in, so errText holds it either way.
    if (text != context.errText) {
        bpStrlcpy(context.errText, text, sizeof context.errText);
    }
    bpStrlcpy(out, context.errText, size);
    bpLogUnlock();
}

void bpLogLinev(uint8_t level, bool force, const char* func, int line, const char* fmt,
                const char* consoleFmt, va_list args)
{
    // Levels grow with verbosity: a line passes when its level is at or below the context's.
    // `force` skips that test but not the ready one, since an uncreated log has no stream.
    if (context.ready == 0 || (!force && context.level < level)) {
        return;
    }
    const char* word = levelWord(level);
    if ((context.outFlags & bpLogToStream) != 0) {
        va_list copy;
        // Each output formats from its own copy, because one formatting pass uses the list up.
        va_copy(copy, args);
        const std::string text = vformat(fmt, copy);
        va_end(copy);
        // Taken before the lock. A clock failure logs its error through bpLogErrorText, which
        // locks the same non-recursive mutex and would hang if this thread already held it.
        const std::string stamp = QuorBpLogHms();
        bpLogLock();
        std::fprintf(context.out, "%s %s %s.%d: %s\n", stamp.c_str(), word, func, line,
                     text.c_str());
        std::fflush(context.out);
        bpLogUnlock();
    }
    if ((context.outFlags & bpLogToConsole) != 0) {
        va_list copy;
        va_copy(copy, args);
        const std::string text = vformat(consoleFmt != nullptr ? consoleFmt : fmt, copy);
        va_end(copy);
        // One write per line: console lines are not locked.
        std::string out = QuorBpLogMsec();
        out.append(" ").append(word).append(" ").append(func).append(".");
        out.append(std::to_string(line)).append(": ").append(text).append("\n");
        std::fwrite(out.data(), 1, out.size(), stderr);
    }
}

void bpLogLine(uint8_t level, const char* func, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    bpLogLinev(level, false, func, line, fmt, nullptr, args);
    va_end(args);
}

void bpLogLine2(uint8_t level, bool force, const char* func, int line, const char* fmt,
                const char* consoleFmt, ...)
{
    va_list args;
    va_start(args, consoleFmt);
    bpLogLinev(level, force, func, line, fmt, consoleFmt, args);
    va_end(args);
}

// Can be called again to start the log over. It destroys the mutex and may close the stream, so no
// other thread may be logging meanwhile.
BpLogT* QuorBpLogCreate(const char* name, uint8_t mode)
{
    BpLogT& c = context;
    if (c.ready != 0) {
        ::pthread_mutex_destroy(&c.lock);
        c.ready = 0;
    }
    pthread_mutexattr_t attr;
    if (::pthread_mutexattr_init(&attr) != 0) {
        stop(__func__, __LINE__);
    }
    if (::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) != 0 ||
        ::pthread_mutex_init(&c.lock, &attr) != 0) {
        stop(__func__, __LINE__);
    }
    ::pthread_mutexattr_destroy(&attr);

    // A log file of an earlier creation is not written again.
    if (c.out != nullptr && c.out != stderr) {
        std::fclose(c.out);
    }
    // A usable state is set up before the destination is chosen: the error lines further down need
    // ready set and a valid stream, and a failed log file simply leaves stderr in place.
    c.out = stderr;
    c.outFlags = bpLogToConsole;
    c.level = BP_LOG_CRITICAL;
    c.mode = mode;
    c.ready = 1;
    c.name[0] = '\0';
    if (name != nullptr) {
        bpStrlcpy(c.name, name, sizeof c.name);
    }

    // Three destinations: stream lines to stderr without a name or with the stdout marker, stream
    // lines to a file with the flash marker, and console lines otherwise. With both markers
    // present the stdout one wins.
    if (name == nullptr || exists(bpLogStdoutMarker)) {
        c.outFlags = bpLogToStream;
    } else if (exists(bpLogFlashMarker)) {
        c.outFlags = bpLogToStream;
        char path[255];
        // Directory, name and ".log" are joined with nothing between them, so the directory
        // constant has to bring its own trailing separator.
        bpStrlcpy(path, bpLogDir, sizeof path);
        bpStrlcat(path, c.name, sizeof path);
        bpStrlcat(path, ".log", sizeof path);
        char text[sizeof c.errText];
        // An existing directory is the normal case after the first run. mkdir makes just the last
        // component, so a missing parent ends in the fallback.
        if (::mkdir(bmc::rooted(bpLogDir).c_str(), 0755) != 0 && errno != EEXIST) {
            bpLogErrorText(errno, text, sizeof text);
            // Forced, because the level is still CRITICAL at this point and would filter an ERROR
            // line out.
            bpLogLine2(BP_LOG_ERROR, true, __func__, __LINE__,
                       "%s, %s, unable to create dir, redirecting to stdout.",
                       "%s,%s, unable to create dir, redirecting to stdout.", text, bpLogDir);
            QuorBPSetLogLevel();
            return &c;
        }
        // "w+" empties a log left by an earlier run; "e" keeps the descriptor from being inherited
        // by executed programs.
        if (FILE* f = std::fopen(bmc::rooted(path).c_str(), "w+e")) {
            c.out = f;
        } else {
            bpLogErrorText(errno, text, sizeof text);
            bpLogLine2(BP_LOG_ERROR, true, __func__, __LINE__,
                       "%s, unable to open log file %s, redirecting to stdout.",
                       "%s,unable to open log file %s, redirecting to stdout.", text, path);
        }
    }
    QuorBPSetLogLevel();
    return &c;
}

// The match is exact and case-sensitive: "debug" or an unset variable gives CRITICAL.
void QuorBPSetLogLevel()
{
    const char* value = std::getenv("LOG_LEVEL");
    const std::string level = value != nullptr ? value : "CRITICAL";
    if (level == "ERROR") {
        context.level = BP_LOG_ERROR;
    } else if (level == "INFO") {
        context.level = BP_LOG_INFO;
    } else if (level == "DEBUG") {
        context.level = BP_LOG_DEBUG;
    } else {
        context.level = BP_LOG_CRITICAL;
    }
    BP_DEBUG("BpLogLevel set to debug level:%d", BP_LOG_DEBUG);
    BP_INFO("BpLogLevel set to info level:%d", BP_LOG_INFO);
    BP_ERROR("BpLogLevel set to error level:%d", BP_LOG_ERROR);
    BP_CRITICAL("BpLogLevel set to critical level:%d", BP_LOG_CRITICAL);
}

// Builds the complete dump in one allocated text and logs it with a single call, so the rows stay
// together. Bad arguments and truncation are reported before the level is looked at.
void QuorBpLogDump(const void* buf, int size, const char* bufName, int isError, const char* func,
                   int line)
{
    if (buf == nullptr || size <= 0) {
        BP_ERROR("ignoring dump, buf: %p, size %d", buf, size);
        return;
    }
    constexpr int columns = 16;
    constexpr int maxRows = 4096;
    constexpr std::size_t rowChars = 55; // "%5d:", 16 × " %02x", "\n"
    // Rounded up: 20 bytes make (20 + 15) / 16 = 2 rows, the second filled up with "..".
    int rows = (size + columns - 1) / columns;
    // At this limit the last row's offset is 4095 × 16 = 65520, still five digits, which rowChars
    // depends on.
    if (rows > maxRows) {
        BP_ERROR("buffer truncated to %d bytes.", maxRows * columns);
        rows = maxRows;
    }
    const uint8_t level = isError != 0 ? BP_LOG_ERROR : BP_LOG_DEBUG;
    // Checked before allocating, so a filtered dump costs no formatting.
    if (context.level < level) {
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(buf);
    // One byte extra for the terminator: 2 rows need 2 × 55 + 1 = 111.
    const std::size_t length = static_cast<std::size_t>(rows) * rowChars + 1;
    auto* text = static_cast<char*>(QuorBpMemMalloc(length, __func__, __LINE__));
    std::size_t at = 0;
    for (int r = 0; r < rows; ++r) {
        at += static_cast<std::size_t>(std::snprintf(text + at, length - at, "%5d:", r * columns));
        for (int col = 0; col < columns; ++col) {
            const int i = r * columns + col;
            if (i < size) {
                at += static_cast<std::size_t>(
                    std::snprintf(text + at, length - at, " %02x", bytes[i]));
            } else {
                at += static_cast<std::size_t>(std::snprintf(text + at, length - at, " .."));
            }
        }
        at += static_cast<std::size_t>(std::snprintf(text + at, length - at, "\n"));
    }
    // `size` is the caller's full size, even when the rows were truncated.
    bpLogLine(level, __func__, __LINE__, "\nBUFFER %s:%d %s (%p), %d bytes\n%s", func, line,
              bufName, buf, size, text);
    QuorBpMemFree(text, __func__, __LINE__);
}

void QuorBpLogHistoDump(const char* name, const int* counts, int n, int min, int max)
{
    BP_DEBUG("%s", "");
    BP_DEBUG("%s Histogram", name != nullptr ? name : "");
    if (counts == nullptr || n < 1) {
        return;
    }
    // Computed in long long because max - min can exceed int. The division drops the remainder.
    const long long width = (static_cast<long long>(max) - min) / n;
    for (int first = 0; first < n; first += 10) {
        const int last = std::min(first + 9, n - 1);
        char row[512];
        // The label gives the lower bounds of the row's first and last buckets: 10 buckets over 0
        // to 100 print as 0..90.
        std::size_t at = static_cast<std::size_t>(std::snprintf(
            row, sizeof row, "  %4lld..%-4lld:", min + first * width, min + last * width));
        // snprintf returns the length it wanted, so `at` is checked before `sizeof row - at` could
        // wrap around.
        for (int b = first; b <= last && at < sizeof row; ++b) {
            at += static_cast<std::size_t>(
                std::snprintf(row + at, sizeof row - at, " %4d", counts[b]));
        }
        BP_DEBUG("%s", row);
    }
}

// Values outside the range go to the end buckets: with 10 buckets over 0 to 100, -5 counts in
// bucket 0, 45 in bucket 4 and 100 in bucket 9. Nothing is locked here, so threads sharing
// `counts` must take turns.
int bpHistoAdd(int v, int* counts, int n, int min, int max)
{
    if (counts == nullptr || n < 1) {
        return -1;
    }
    const long long width = (static_cast<long long>(max) - min) / n;
    // A range narrower than the number of buckets gives width 0, which would divide by zero below;
    // a reversed range is refused here or ends up with width 0 too.
    if (width <= 0) {
        return -1;
    }
    int bucket = 0;
    if (v < min) {
        bucket = 0;
    } else if (v >= max) {
        bucket = n - 1;
    } else {
        // The cap matters when the range does not divide evenly: 3 buckets over 0 to 100 have
        // width 33, so 99 / 33 = 3 is brought back to bucket 2.
        bucket =
            static_cast<int>(std::min<long long>((static_cast<long long>(v) - min) / width, n - 1));
    }
    ++counts[bucket];
    return 0;
}
