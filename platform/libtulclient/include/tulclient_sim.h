#pragma once

/*
 * libtulclient on the simulated board: what a test needs beyond the
 * platform's calls.
 *
 *  - tul_sim_reset: forgets what the logger found once per process (the log
 *    level of run/bmcsim/tul/service.json, the log file it keeps open), so
 *    that a test that moved the path root or changed the level sees the new
 *    ones.
 */

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) void tul_sim_reset(void);

#ifdef __cplusplus
}
#endif
