// The tool's own checks end the process as a failed assertion does in
// every build, the release build (NDEBUG) too.
#undef NDEBUG
#include "bpmem.hpp"

#include "boardroot/boardroot.hpp"
#include "bplog.hpp"
#include "fileio/fileio.hpp"

#include <assert.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes held by live guarded blocks, each counted with its 80 bytes of overhead. Relaxed order is
// enough because no other data is published through this counter.
std::atomic<int> total{0};
// Null selects clock_nanosleep. It is atomic so that bpSetSleep can change the call while another
// thread is about to sleep.
std::atomic<BpSleepFn> sleepFn{nullptr};

// Stops the process: the line names the caller's function.
[[noreturn]] void fail(const char* what, const char* func, int line)
{
    // The order matters: __assert_fail aborts the process and abort need not flush stdio, so the
    // line is logged and all output streams are flushed first. The pause then runs at the board's
    // time scale before the process ends.
    bpLogLine(BP_LOG_ERROR, func, line, "Assert: %s", what);
    std::fflush(nullptr);
    bpSleepMs(bpScaledMs(1000));
    __assert_fail(what, __FILE__, static_cast<unsigned>(line), func);
}

BpMemHeaderT* headerOf(void* ptr)
{
    // Valid only for a pointer returned by QuorBpMemMalloc, whose header ends exactly where the
    // caller's bytes begin.
    return reinterpret_cast<BpMemHeaderT*>(static_cast<char*>(ptr) - sizeof(BpMemHeaderT));
}

uint32_t trailerOf(const void* ptr, uint32_t size)
{
    uint32_t guard = 0;
    // Copied bytewise because the trailer follows the caller's bytes without padding: with size 5
    // it starts at ptr + 5, which is not aligned for a uint32_t.
    std::memcpy(&guard, static_cast<const char*>(ptr) + size, sizeof guard);
    return guard;
}

void setTrailer(void* ptr, uint32_t size, uint32_t guard)
{
    std::memcpy(static_cast<char*>(ptr) + size, &guard, sizeof guard);
}

long long ms(const timespec& from, const timespec& to)
{
    const long long ns = (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000000000LL +
                         (static_cast<long long>(to.tv_nsec) - from.tv_nsec);
    // Rounds towards minus infinity, where plain division would round towards zero: 1500000 ns
    // gives 1, and -1 ns gives -(1000000 / 1000000) = -1.
    return ns >= 0 ? ns / 1000000 : -((-ns + 999999) / 1000000);
}

int msOf(long long value)
{
    return static_cast<int>(value);
}

void readClock(timespec& ts)
{
    if (bpClock(CLOCK_MONOTONIC, &ts) != 0) {
        // A failed reading becomes a zero stamp, so the timers never compute with an indeterminate
        // value.
        ts = {};
    }
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    // Setting bit 0x20 turns an upper case letter into lower case: 'B' becomes 'b', hence 11. The
    // caller must have passed the character through isHexDigit.
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// The token's low byte; false when it is not a hexadecimal number (digits
// after an optional 0x).
bool hexByte(std::string_view token, uint8_t& out)
{
    if (token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
        token.remove_prefix(2);
    }
    // Also catches a bare "0x", which is empty once the prefix is gone.
    if (token.empty()) {
        return false;
    }
    for (char c : token) {
        if (!isHexDigit(c)) {
            return false;
        }
    }
    // The low byte of the number is its last two digits.
    unsigned value = 0;
    // Longer numbers are accepted and cut: "0x1234" yields 0x34. Using two digits at most also
    // keeps the shift from overflowing on a long token.
    for (char c : token.substr(token.size() > 2 ? token.size() - 2 : 0)) {
        value = value << 4 | hexValue(c);
    }
    out = static_cast<uint8_t>(value);
    return true;
}

bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The numbers of the text into dst: the count, or -1 at a token that is
// not a number.
int parseHex(std::string_view text, uint8_t* dst, int max, const char* path)
{
    int stored = 0;
    std::size_t at = 0;
    while (true) {
        while (at < text.size() && isSeparator(text[at])) {
            ++at;
        }
        if (at >= text.size()) {
            return stored;
        }
        std::size_t end = at;
        while (end < text.size() && !isSeparator(text[end])) {
            ++end;
        }
        // Tested only once another token is found, so trailing blanks after the last byte that
        // fits give no warning. The surplus token is not validated, and with max 0 dst is never
        // touched.
        if (stored >= max) {
            bpLogLine(BP_LOG_DEBUG, "_parseHex", __LINE__, "warning: input truncated to %d bytes.",
                      max);
            return stored;
        }
        const std::string_view token = text.substr(at, end - at);
        uint8_t byte = 0;
        if (!hexByte(token, byte)) {
            // At most 32 characters are shown, with control and non-ASCII bytes replaced, so that
            // file content cannot break up the log line.
            std::string shown(token.substr(0, 32));
            for (char& ch : shown) {
                if (static_cast<unsigned char>(ch) < 0x20 ||
                    static_cast<unsigned char>(ch) > 0x7E) {
                    ch = '?';
                }
            }
            bpLogLine(BP_LOG_ERROR, "_parseHex", __LINE__, "%s: not a hexadecimal number: %s", path,
                      shown.c_str());
            // Bytes stored before the bad token stay in dst, so on -1 the caller must not assume
            // it is unchanged.
            return -1;
        }
        dst[stored++] = byte;
        at = end;
    }
}

} // namespace

void* QuorBpMemMalloc(std::size_t size, const char* name, int line)
{
    void* block = nullptr;
    // The whole block must be countable in 32 bits, since the header keeps the size in a uint32_t.
    // Comparing this way round also avoids a wrap in size + bpMemOverhead. A size too large leaves
    // block null and ends in the same failure as a refused allocation.
    if (size <= UINT32_MAX - bpMemOverhead) {
        block = std::calloc(1, size + bpMemOverhead);
    }
    if (block == nullptr) {
        fail("ptr", __func__, __LINE__);
    }
    auto* header = static_cast<BpMemHeaderT*>(block);
    header->guard = bpMemGuard;
    header->size = static_cast<uint32_t>(size);
    bpStrlcpy(header->name, name != nullptr ? name : "", sizeof header->name);
    header->line = line;
    void* ptr = header + 1;
    setTrailer(ptr, header->size, bpMemGuard);
    // A 16-byte request adds 96. QuorBpMemFree subtracts the same sum, computed from the size in
    // the header.
    total.fetch_add(static_cast<int>(size + bpMemOverhead), std::memory_order_relaxed);
    return ptr;
}

void QuorBpMemFree(void* ptr, const char* name, int line)
{
    if (ptr == nullptr) {
        return;
    }
    BpMemHeaderT* header = headerOf(ptr);
    // The start guard comes first because the header's size is needed to find the end guard; with
    // a damaged header that offset could point anywhere.
    if (header->guard != bpMemGuard) {
        BP_ERROR("MEM GUARD FAIL: START, TOTAL %7d, %s:%d", QuorBpMemTotal(), name, line);
        fail("0", __func__, __LINE__);
    }
    if (trailerOf(ptr, header->size) != header->guard) {
        BP_ERROR("MEM GUARD FAIL: END, TOTAL %7d, %s:%d", QuorBpMemTotal(), name, line);
        fail("0", __func__, __LINE__);
    }
    // The size must be read from the header before the block is released.
    total.fetch_sub(static_cast<int>(header->size + bpMemOverhead), std::memory_order_relaxed);
    // Both guards take the bitwise complement of the live value, so the block no longer passes as
    // one in use.
    header->guard = bpMemFreed;
    setTrailer(ptr, header->size, bpMemFreed);
    std::free(header);
}

int QuorBpMemTotal()
{
    return total.load(std::memory_order_relaxed);
}

int QuorBpMemIsFileExist(const char* path)
{
    if (path == nullptr) {
        fail("path", __func__, __LINE__);
    }
    struct stat st
    {};
    // Anything stat can examine counts, directories included, and links are followed. Every stat
    // error gives 0, not just a missing file.
    return ::stat(bmc::rooted(path).c_str(), &st) == 0 ? 1 : 0;
}

int QuorBpMemFileRead(uint8_t* dst, const char* path, int max)
{
    if (path == nullptr || *path == '\0') {
        BP_ERROR("missing file path.");
        return 0;
    }
    // A FIFO (or a device) at the path is refused, not waited on for a
    // writer; a link to a file is followed.
    struct stat st
    {};
    const int fd = bmc::openRegular(bmc::rooted(path), &st, /*followLink=*/true);
    if (fd == -EINVAL || fd == -EISDIR) {
        BP_ERROR("%s is not a regular file of at most %ld bytes.", path, bpMemFileMax);
        return -1;
    }
    // A negative result carries the error number with its sign reversed, so it is negated for the
    // text.
    if (fd < 0) {
        char text[512];
        bpLogErrorText(-fd, text, sizeof text);
        bpLogLine2(BP_LOG_ERROR, false, __func__, __LINE__, "%s, %s", "%s,%s", text, path);
        return -1;
    }
    // Checked before the allocation, so the text block stays within 1 MiB and its terminator.
    if (st.st_size > bpMemFileMax) {
        ::close(fd);
        BP_ERROR("%s is not a regular file of at most %ld bytes.", path, bpMemFileMax);
        return -1;
    }
    // The whole file and a terminator.
    const auto size = static_cast<std::size_t>(st.st_size);
    // The extra byte also means that an empty file still gets a block with room for its
    // terminator.
    auto* text = static_cast<char*>(QuorBpMemMalloc(size + 1, __func__, __LINE__));
    BP_DEBUG("\n%s has been opened.", path);
    // What could be read is what is parsed.
    const ssize_t n = bmc::readFull(fd, text, size);
    // A failed read counts as no text, which ends in the result 0.
    const std::size_t got = n < 0 ? 0 : static_cast<std::size_t>(n);
    ::close(fd);
    text[got] = '\0';

    // On each line the text from the first ':' or '.' on is a comment.
    for (std::size_t line = 0; line < got;) {
        std::size_t end = line;
        while (end < got && text[end] != '\n') {
            ++end;
        }
        bool comment = false;
        // The flag stays set to the end of the line, so "12 34: AB" leaves only "12 34". Blanking
        // with spaces keeps the newlines in place, and parseHex skips the spaces as separators.
        for (std::size_t i = line; i < end; ++i) {
            comment = comment || text[i] == ':' || text[i] == '.';
            if (comment) {
                text[i] = ' ';
            }
        }
        line = end + 1;
    }
    // A null dst or a negative max is turned into no room at all, so parseHex stores nothing and
    // the result is 0 unless the file is refused earlier.
    const int stored =
        parseHex(std::string_view(text, got), dst, dst == nullptr || max < 0 ? 0 : max, path);
    // Released before the result is examined, so that each return below leaves the block total as
    // it was. path, not text, is used from here on.
    QuorBpMemFree(text, __func__, __LINE__);
    if (stored < 0) {
        return -1;
    }
    if (stored == 0) {
        BP_DEBUG("\n%s, has zero bytes.", path);
        return 0;
    }
    BP_DEBUG("\n%s has been loaded. %d bytes.", path, stored);
    return stored;
}

std::size_t bpStrlcpy(char* dst, const char* src, std::size_t size)
{
    const std::size_t length = std::strlen(src);
    if (size != 0) {
        // One byte is kept for the terminator: "abcdef" into size 4 stores "abc" and returns 6. A
        // result of size or more therefore means truncation.
        const std::size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return length;
}

std::size_t bpStrlcat(char* dst, const char* src, std::size_t size)
{
    const std::size_t used = ::strnlen(dst, size);
    // No terminator lies within size, so there is no string to extend; dst is left alone and the
    // result still signals truncation.
    if (used == size) {
        return size + std::strlen(src);
    }
    // With "ab" in a buffer of 4, appending "cde" has 2 bytes left, stores "c" and returns 2 + 3 =
    // 5.
    return used + bpStrlcpy(dst + used, src, size - used);
}

std::size_t bpStrlcatChk(char* dst, const char* src, std::size_t size)
{
    return bpStrlcat(dst, src, size);
}

void bpTimerStart(BpTimerT* timer)
{
    readClock(timer->start);
    timer->stop = timer->start;
    timer->lap = timer->start;
    timer->running = 1;
}

int bpTimerElapsedMs(BpTimerT* timer)
{
    // Only a running watch takes a new reading; after bpTimerStop this keeps returning the time of
    // the last one taken here.
    if (timer->running != 0) {
        readClock(timer->stop);
    }
    return msOf(ms(timer->start, timer->stop));
}

int bpTimerLapMs(BpTimerT* timer)
{
    timespec now{};
    readClock(now);
    // Laps are measured from the previous lap, or from the start for the first one. They leave
    // stop alone and do not depend on running.
    const long long lap = ms(timer->lap, now);
    timer->lap = now;
    return msOf(lap);
}

uint8_t bpTimerIsRunning(const BpTimerT* timer)
{
    return timer->running;
}

void bpTimerStop(BpTimerT* timer)
{
    timer->running = 0;
}

void bpSetSleep(BpSleepFn sleep)
{
    sleepFn.store(sleep);
}

int bpSleepMs(int ms)
{
    if (ms <= 0) {
        return ms;
    }
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    const timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    const BpSleepFn fn = sleepFn.load();
    return fn != nullptr ? fn(CLOCK_MONOTONIC, 0, &t, nullptr)
                         : ::clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
}

int bpScaledMs(int ms)
{
    const double scaled = std::round(ms * bmc::timeScale());
    // Saturates first, because converting a double outside int's range is undefined.
    if (scaled >= INT32_MAX) {
        return INT32_MAX;
    }
    // A pause stays a pause, however fast the board runs.
    return ms > 0 && scaled < 1 ? 1 : static_cast<int>(scaled);
}
