#pragma once

// The backplane support library's log: one context per process, four
// levels, lines to standard error or to a log file on flash, and the hex
// dump and histogram writers of the test tools.
//
// Nothing is written before QuorBpLogCreate. A line reads
//     <stamp> <LEVEL> <function>.<line>: <text>
// with the full stamp (QuorBpLogHms) on the output stream, under the lock,
// and the short one (QuorBpLogMsec) on the console. Where the lines go is
// chosen at creation by the marker files under /home/root/backplane/.
// Nothing here writes to standard output.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>

enum BpLogLevel : uint8_t
{
    BP_LOG_CRITICAL = 1,
    BP_LOG_ERROR = 2,
    BP_LOG_INFO = 3,
    BP_LOG_DEBUG = 4,
};

// Output flags of the context.
inline constexpr uint8_t bpLogToStream = 0x01;  // the output stream, full stamp, locked
inline constexpr uint8_t bpLogToConsole = 0x02; // standard error, short stamp

struct BpLogT
{
    char errText[512];
    char name[64];
    pthread_mutex_t lock;
    FILE* out;
    uint8_t mode;
    uint8_t ready;
    uint8_t outFlags;
    uint8_t level;
};

inline constexpr const char* bpLogDir = "/home/root/backplane/";
inline constexpr const char* bpLogStdoutMarker = "/home/root/backplane/log-stdout";
inline constexpr const char* bpLogFlashMarker = "/home/root/backplane/log-flash";

// The process's context (zero until created).
BpLogT& bpLogContext();

// Creates (or creates again) the context; `name` may be null.
BpLogT* QuorBpLogCreate(const char* name, uint8_t mode);
// The level from $LOG_LEVEL ("CRITICAL", "ERROR", "INFO", "DEBUG"; else 1).
void QuorBPSetLogLevel();

// Time stamps, in storage of the calling thread.
const char* QuorBpLogMsec();
const char* QuorBpLogHms();

int bpLogLock();
int bpLogUnlock();
// Stop the process after a failed lock or unlock of the context.
[[noreturn]] void QuorBpLogPml(const char* func, int line);
[[noreturn]] void QuorBpLogPmu(const char* func, int line);
void bpLogBacktrace();

// The system error text of `error`, kept in the context's error-text
// buffer (filled under the lock) and copied to `out`.
void bpLogErrorText(int error, char* out, std::size_t size);

// One line at `level` when the context's level admits it (`force`: always).
// `consoleFmt` is the console's form of the text where it differs
// (null: the same as `fmt`).
void bpLogLinev(uint8_t level, bool force, const char* func, int line, const char* fmt,
                const char* consoleFmt, va_list args);
void bpLogLine(uint8_t level, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void bpLogLine2(uint8_t level, bool force, const char* func, int line, const char* fmt,
                const char* consoleFmt, ...) __attribute__((format(printf, 6, 7)));

#define BP_LOG_AT(level, ...) bpLogLine(level, __func__, __LINE__, __VA_ARGS__)
#define BP_CRITICAL(...) BP_LOG_AT(BP_LOG_CRITICAL, __VA_ARGS__)
#define BP_ERROR(...) BP_LOG_AT(BP_LOG_ERROR, __VA_ARGS__)
#define BP_INFO(...) BP_LOG_AT(BP_LOG_INFO, __VA_ARGS__)
#define BP_DEBUG(...) BP_LOG_AT(BP_LOG_DEBUG, __VA_ARGS__)

// Hex dump of `size` bytes (at most 65536), a DEBUG line, ERROR when
// `isError` is not 0.
void QuorBpLogDump(const void* buf, int size, const char* bufName, int isError, const char* func,
                   int line);
// Histogram of `n` buckets between `min` and `max`, DEBUG lines.
void QuorBpLogHistoDump(const char* name, const int* counts, int n, int min, int max);
// Counts `v` in its bucket; 0, or -1 (nothing counted) when there are no
// buckets (`n` below 1) or they have no width (max - min below n).
int bpHistoAdd(int v, int* counts, int n, int min, int max);

// The clock of the time stamps and timers (clock_gettime by default);
// tests put one of their own in.
using BpClockFn = int (*)(clockid_t, timespec*);
void bpSetClock(BpClockFn clock);
int bpClock(clockid_t id, timespec* ts);
