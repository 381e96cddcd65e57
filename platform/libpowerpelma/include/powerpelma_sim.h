#pragma once

/*
 * The simulated board's control of the power library stand-in, for tests:
 * not part of the platform's library.
 *
 * powerpelma_sim_stop: stops and joins every thread of the library (task
 * threads and immortal threads); queued tasks are dropped. Afterwards the
 * threads may be created again. The library does the same at exit.
 */

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) void powerpelma_sim_stop(void);

#ifdef __cplusplus
}
#endif
