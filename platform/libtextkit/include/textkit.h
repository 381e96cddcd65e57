#pragma once

/*
 * libtextkit: bounded string copy and append that check the destination's
 * real size, and the programs' diagnostic output.
 *
 * __builtin__strlcpy_chk(dst, src, size, dstsize, caller, line) copies at
 * most size - 1 characters of `src` into `dst` and ends them with a zero
 * byte (with size 0 nothing is written). It returns strlen(src): a result of
 * `size` or more means the copy was cut short.
 *
 * __builtin__strlcat_chk(dst, src, size, dstsize, caller, line) appends
 * `src` to the string in `dst` so that the whole, its zero byte included,
 * stays within `size` bytes. It returns the length the whole would have had
 * uncut: the length of the string in `dst` plus strlen(src). When `dst`
 * holds no zero byte within `size`, nothing is written and size +
 * strlen(src) is returned.
 *
 * `dstsize` is the size of the buffer at `dst` as the caller knows it
 * (sizeof, or __builtin_object_size(dst, 0); (size_t)-1 when unknown). A
 * `size` larger than `dstsize`, or a missing string, is the caller's fault
 * and would write past the buffer: the call writes nothing, reports
 * "<caller>:<line>: ..." on standard error and ends the program with
 * abort(), as the checked copies of the C library do.
 *
 * printLogs(format, ...) formats like printf and writes the text to
 * standard error with one write, so that lines of several processes on the
 * same stream do not mix. It returns the number of bytes written, or -1.
 * The format is the program's own: outside text goes in as an argument
 * ("%s"), never as the format.
 */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TEXTKIT_API __attribute__((visibility("default")))

TEXTKIT_API size_t __builtin__strlcpy_chk(char* dst, const char* src, size_t size, size_t dstsize,
                                          const char* caller, int line);
TEXTKIT_API size_t __builtin__strlcat_chk(char* dst, const char* src, size_t size, size_t dstsize,
                                          const char* caller, int line);

TEXTKIT_API int printLogs(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
