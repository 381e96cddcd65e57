#pragma once

/*
 * libmgmtengine: the platform's interface to the node manager of the host's
 * management engine.
 *
 *  - isNMavailable: non-zero when a node manager answers.
 *  - QuorNodeMgrGetTimeObmc: the node manager's clock, seconds since the
 *    epoch (0 when there is no node manager).
 *
 * On the simulated board the node manager is described by
 * $BMC_SYSROOT/run/bmcsim/nodemgr/state.json (see platform/README.md;
 * `bmcsim nodemgr` writes it); without that file there is none. Each call is
 * recorded in run/bmcsim/nodemgr/calls.jsonl.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MGMTENGINE_API __attribute__((visibility("default")))

MGMTENGINE_API int isNMavailable(void);
MGMTENGINE_API uint32_t QuorNodeMgrGetTimeObmc(void);

#ifdef __cplusplus
}
#endif
