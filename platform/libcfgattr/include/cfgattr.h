#pragma once

/*
 * libcfgattr: the platform's configuration attribute files (small state
 * files kept across controller restarts) and the host power-on request of
 * the platform's services.
 *
 *  - GetAttribute (path, buffer, size, flags): reads the attribute file's
 *    first line, at most *size - 1 bytes of it, cut at its newline or its
 *    zero byte, into `buffer` (zero-terminated); *size then holds the whole
 *    line's length, which may be more than was stored. `flags` must be 0.
 *    0 on success; 1 when the file cannot be read (missing, not a regular
 *    file, a link) or the arguments are unusable.
 *  - SetAttribute (path, text): makes `text` and its terminating zero byte
 *    the whole content of the attribute file, written to a temporary file in
 *    the same directory, synced and renamed over it. 0 on success, 1 on any
 *    failure (the file is then as it was).
 *  - check_host_and_turn_on (count): powers the host on: it reads the host's
 *    CurrentHostState on the system bus and, when the host is not running,
 *    asks the management engine to power it on (ChassisControl_IPCClient 1);
 *    a request that is not taken is tried again 15 s later (scaled by
 *    $BMC_TIME_SCALE), `count` tries in all. 0 when the host runs or a
 *    power-on request was taken (it is on its way on), 1 otherwise.
 *
 * Paths are taken under the path root ($BMC_SYSROOT). Failures are
 * reported on standard error.
 */

#ifdef __cplusplus
extern "C" {
#endif

#define CFGATTR_API __attribute__((visibility("default")))

CFGATTR_API int GetAttribute(const char* path, char* buffer, int* size, int flags);
CFGATTR_API int SetAttribute(const char* path, const char* text);
CFGATTR_API int check_host_and_turn_on(int count);

#ifdef __cplusplus
}
#endif
