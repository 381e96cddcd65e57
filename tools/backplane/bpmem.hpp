#pragma once

// The backplane support library's small utilities: guarded allocations, a
// file test, hexadecimal text files, bounded string copy and append,
// millisecond stopwatches and sleeps.

#include <cstddef>
#include <cstdint>
#include <ctime>

// A guarded block: this header right before the caller's bytes, the guard
// word again right after them (80 bytes in all).
inline constexpr uint32_t bpMemGuard = 0x12345678;
inline constexpr uint32_t bpMemFreed = 0xEDCBA987;

struct BpMemHeaderT
{
    uint32_t guard;
    uint32_t size;
    char name[64];
    int line;
};
inline constexpr std::size_t bpMemOverhead = sizeof(BpMemHeaderT) + sizeof(uint32_t);
static_assert(bpMemOverhead == 80);

// `size` zeroed bytes; never null (the process stops when there is no
// memory). The caller's name and line are kept for the guard checks.
void* QuorBpMemMalloc(std::size_t size, const char* name, int line);
// Checks both guards (a damaged one stops the process) and releases the
// block; null is ignored.
void QuorBpMemFree(void* ptr, const char* name, int line);
// Sum of size + 80 over the guarded blocks in use.
int QuorBpMemTotal();

// 1 when the path (under the path root) can be examined, else 0.
int QuorBpMemIsFileExist(const char* path);

// Largest hex text file QuorBpMemFileRead takes.
inline constexpr long bpMemFileMax = 1 << 20;
// Loads the bytes written as hexadecimal numbers in the file at `path`
// (under the path root) into `dst`, at most `max`: the number stored, 0
// (an empty path, a file that cannot be examined or holds no number), or
// -1 (it cannot be opened, is not a regular file of at most 1 MiB, or
// holds a token that is not a hexadecimal number).
int QuorBpMemFileRead(uint8_t* dst, const char* path, int max);

// strlcpy and strlcat: the destination's whole size is given, the result
// is terminated when the size is not 0, and the length the untruncated
// result would have had is returned. bpStrlcatChk is the same append.
std::size_t bpStrlcpy(char* dst, const char* src, std::size_t size);
std::size_t bpStrlcat(char* dst, const char* src, std::size_t size);
std::size_t bpStrlcatChk(char* dst, const char* src, std::size_t size);

// A stopwatch on the monotonic clock.
struct BpTimerT
{
    timespec start;
    timespec stop;
    timespec lap;
    uint8_t running;
};

void bpTimerStart(BpTimerT* timer);
int bpTimerElapsedMs(BpTimerT* timer);
int bpTimerLapMs(BpTimerT* timer);
uint8_t bpTimerIsRunning(const BpTimerT* timer);
void bpTimerStop(BpTimerT* timer);

// One relative sleep of `ms` milliseconds on the monotonic clock: 0, the
// error number when a signal cut it short (not resumed), `ms` at once when
// it is 0 or less.
int bpSleepMs(int ms);
// `ms` at the board's time scale, for the pauses the library fixes itself.
int bpScaledMs(int ms);

// The sleep call of bpSleepMs (clock_nanosleep by default); tests put one
// of their own in.
using BpSleepFn = int (*)(clockid_t, int, const timespec*, timespec*);
void bpSetSleep(BpSleepFn sleep);
