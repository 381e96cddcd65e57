#pragma once

/*
 * libpowerpelma: the platform's power library.
 *
 * Logger. Every message of the power programs goes through
 * wattsuite_logger(level, source, format, ...). Levels run from 1 (most
 * severe) upwards; a message is written when its level is at most the
 * severity (updateSeverity, 2 at load) and its source is enabled. Sources are
 * the numbers 0 to 255: while no source has been added every source is
 * enabled; addLogSource enables one and from then on only the added sources
 * pass; clearLogSource empties the list, so that every source passes again.
 * A source number outside 0 to 255 is ignored by addLogSource, and a message
 * with one is never written. The format is a printf format and must be the
 * caller's literal text (outside text goes in as a "%s" argument). A written
 * message is one line on standard error: the level word, the source in
 * brackets, ": " and the message (at most 1023 bytes, cut there; trailing
 * line ends dropped). Safe from any thread.
 *
 * Platform queries. Quor_get_generation gives the server generation (5 on
 * the simulated board unless set), Quor_get_platform_type the platform type
 * (0 unless set), isBIOSdonePOST non-zero once the host firmware has
 * finished POST (1 unless set).
 *
 * On the simulated board the settings of these queries are read from
 * $BMC_SYSROOT/run/bmcsim/power/settings.json at each call (see
 * platform/README.md), and each call of the logger's settings is recorded in
 * run/bmcsim/power/calls.jsonl.
 */

#ifdef __cplusplus
extern "C" {
#endif

#define POWERPELMA_API __attribute__((visibility("default")))

POWERPELMA_API void wattsuite_logger(int level, int source, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
POWERPELMA_API void updateSeverity(int level);
POWERPELMA_API void addLogSource(int source);
POWERPELMA_API void clearLogSource(void);

POWERPELMA_API int Quor_get_generation(void);
POWERPELMA_API int Quor_get_platform_type(void);
POWERPELMA_API int isBIOSdonePOST(void);

#ifdef __cplusplus
}
#endif
