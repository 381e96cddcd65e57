#pragma once

/*
 * libsegmem: the platform's numbered shared-memory segments.
 *
 * Each segment is a fixed-size block of bytes shared by every process of the
 * controller; its contents last while the controller runs (they start as
 * zeros at boot). Reads and writes take no lock: a write by one process is
 * seen by every later read in every process, and one-byte flags need no
 * caller-side lock. Multi-byte fields are little-endian.
 *
 * Segments and sizes (bytes):
 *    2: 4096     3: 8192     5: 4096     6: 4096    14: 4096
 *   16: 4096    20: 139264  25: 4096    33: 4096
 * Any other segment number does not exist.
 */

#ifdef __cplusplus
extern "C" {
#endif

#define SEGMEM_API __attribute__((visibility("default")))

/*
 * Copies `length` bytes of segment `segment`, from byte `offset` on, into
 * `buffer`. Returns 0 when read; non-zero (-1) when the segment does not
 * exist, the range [offset, offset + length) is not inside it, `buffer` is
 * null or the segment cannot be reached; the buffer is then left untouched
 * and a message goes to standard error.
 */
SEGMEM_API int Quor_shm_memread(int segment, void* buffer, int offset, int length);

/*
 * Copies `length` bytes from `buffer` into segment `segment` at `offset`.
 * Returns 0 when written; non-zero (-1) for the same faults as the read,
 * in which case nothing is written.
 */
SEGMEM_API int Quor_shm_memwrite(int segment, const void* buffer, int offset, int length);

#ifdef __cplusplus
}
#endif
