#pragma once

/*
 * libmgmtengine: the platform's interface to the node manager of the host's
 * management engine.
 *
 *  - isNMavailable: non-zero when a node manager answers.
 *  - QuorNodeMgrGetTimeObmc: the node manager's clock, seconds since the
 *    epoch (0 when there is no node manager).
 *  - ChassisControl_IPCClient: a chassis control request to the management
 *    engine; 0 asks for the host to be powered off, 1 for it to be powered
 *    on. 0 when the request was handed on, -1 otherwise.
 *
 * On the simulated board the node manager is described by
 * $BMC_SYSROOT/run/bmcsim/nodemgr/state.json (see platform/README.md;
 * `bmcsim nodemgr` writes it); without that file there is none. Each call is
 * recorded in run/bmcsim/nodemgr/calls.jsonl.
 *
 * Chassis control requests are recorded in run/bmcsim/mgmtengine/calls.jsonl.
 * Request 0 (1) asks the board's host state service (on the system bus) for
 * RequestedHostState ...Transition.Off (...Transition.On), unless the host is stuck
 * (run/bmcsim/mgmtengine/stuck exists, `bmcsim host DIR stuck`): then the
 * request is taken and nothing happens, as with a host that does not answer.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MGMTENGINE_API __attribute__((visibility("default")))

MGMTENGINE_API int isNMavailable(void);
MGMTENGINE_API uint32_t QuorNodeMgrGetTimeObmc(void);

#define CHASSIS_CONTROL_POWER_OFF 0
#define CHASSIS_CONTROL_POWER_ON 1
MGMTENGINE_API int ChassisControl_IPCClient(int control);

#ifdef __cplusplus
}
#endif
