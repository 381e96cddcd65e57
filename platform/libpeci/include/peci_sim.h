#pragma once

/*
 * The simulated board's side of libpeci, for tests: sets what a CPU's
 * energy counters read (the same state `bmcsim peci` writes). Not part of
 * the platform's library.
 *
 *  - peci_sim_set_counter: counter `index` (3 package, 4 DRAM) of `target`
 *    reads `counter` now and from now on runs at `watts` (0: it stays).
 *  - peci_sim_fail: `fail` non-zero makes every read of the counter return
 *    PECI_CC_TIMEOUT; else `cc` (0 or 0x40: a good answer) is the
 *    completion code its reads answer with.
 * Both return 0, or -errno when the state cannot be written (-EINVAL for a
 * target or index that has no counter).
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) int peci_sim_set_counter(uint8_t target, uint8_t index,
                                                                uint32_t counter, double watts);
__attribute__((visibility("default"))) int peci_sim_fail(uint8_t target, uint8_t index, int fail,
                                                         uint8_t cc);

#ifdef __cplusplus
}
#endif
