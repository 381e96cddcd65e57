/*
 * Copies and appends strings within a given size, and formats diagnostic text for standard error.
 * Both string calls first pass their arguments through one shared check, which does not return on
 * a bad call: it reports the caller and aborts. After it they may measure and write without
 * further tests. The diagnostic call formats into a stack buffer and goes to the heap only for
 * longer text.
 */
#include "textkit.h"

#include "fileio/fileio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr std::size_t unknownSize = static_cast<std::size_t>(-1);

// Writes all of `text` to standard error.
bool writeAll(const char* text, std::size_t length)
{
    return bmc::writeAll(STDERR_FILENO, text, length) == 0;
}

[[noreturn]] void fail(const char* function, const char* caller, int line, const char* what)
{
    // On the stack, so that reporting needs no allocation of its own.
    char text[512];
    const int n = std::snprintf(text, sizeof text, "%s:%d: %s: %s\n", caller ? caller : "?", line,
                                function, what);
    if (n > 0) {
        // snprintf returns the uncut length, which may exceed the buffer; at most the 511
        // characters really stored are written.
        writeAll(text, std::min(static_cast<std::size_t>(n), sizeof text - 1));
    }
    std::abort();
}

void check(const char* function, char* dst, const char* src, std::size_t size, std::size_t dstsize,
           const char* caller, int line)
{
    // `src` is needed even with size 0, because its length is the result; `dst` may then be null,
    // as it is not touched.
    if (src == nullptr || (dst == nullptr && size > 0)) {
        fail(function, caller, line, "missing string");
    }
    if (dstsize != unknownSize && size > dstsize) {
        fail(function, caller, line, "size larger than the destination buffer");
    }
}

} // namespace

extern "C" std::size_t __builtin__strlcpy_chk(char* dst, const char* src, std::size_t size,
                                              std::size_t dstsize, const char* caller, int line)
{
    check("__builtin__strlcpy_chk", dst, src, size, dstsize, caller, line);
    const std::size_t length = std::strlen(src);
    if (size > 0) {
        const std::size_t copied = length < size ? length : size - 1;
        std::memmove(dst, src, copied);
        dst[copied] = '\0';
    }
    return length;
}

extern "C" std::size_t __builtin__strlcat_chk(char* dst, const char* src, std::size_t size,
                                              std::size_t dstsize, const char* caller, int line)
{
    check("__builtin__strlcat_chk", dst, src, size, dstsize, caller, line);
    const std::size_t length = std::strlen(src);
    // Bounded by size, so an unterminated `dst` is not read beyond it; with size 0 it is not read
    // at all.
    const std::size_t used = size > 0 ? ::strnlen(dst, size) : 0;
    if (used == size) {
        return size + length;
    }
    // `used` is below size here, so the subtraction cannot wrap below zero.
    const std::size_t room = size - used - 1;
    const std::size_t copied = length < room ? length : room;
    std::memmove(dst + used, src, copied);
    dst[used + copied] = '\0';
    return used + length;
}

extern "C" int printLogs(const char* format, ...)
{
    if (format == nullptr) {
        return -1;
    }
    char small[1024];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up `args`; a second pass over the arguments needs this copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return -1;
    }
    const auto length = static_cast<std::size_t>(n);
    bool written = false;
    // 1023 characters still fit with their terminator; from 1024 on the text was cut and is
    // formatted again.
    if (length < sizeof small) {
        written = writeAll(small, length);
    } else {
        try {
            std::string large(length + 1, '\0');
            std::vsnprintf(large.data(), large.size(), format, again);
            written = writeAll(large.data(), length);
        } catch (const std::bad_alloc&) {
            written = false;
        }
    }
    va_end(again);
    return written ? n : -1;
}
