#pragma once

/*
 * libpeci: requests to the host CPUs over PECI.
 *
 * peci_RdPkgConfig(target, index, parameter, length, buffer, cc) reads one
 * package configuration value of the CPU at PECI address `target` (0x30 for
 * the first socket, up to 0x37): `length` bytes (1, 2 or 4) of value
 * `index`, little-endian, into `buffer`, and the CPU's completion code into
 * `*cc`. The result is PECI_CC_SUCCESS (0) when the request reached the CPU
 * and it answered; the answer is only good when `*cc` is also
 * PECI_DEV_CC_SUCCESS (0x40). Any other result is a failed request: the
 * buffer and the completion code hold no defined data.
 *
 * Values served: index 3, the package energy counter, and index 4, the
 * DRAM energy counter (parameter 0xFF); 16384 units are one joule and the
 * 32-bit counters wrap. Another index is answered with the completion code
 * PECI_DEV_CC_INVALID_REQ (0x90).
 *
 * On the simulated board each CPU's counters are in
 * $BMC_SYSROOT/run/bmcsim/peci/<target> (see platform/README.md; `bmcsim
 * peci` sets them and injects failures). Safe from any thread.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PECI_API __attribute__((visibility("default")))

typedef enum
{
    PECI_CC_SUCCESS = 0,
    PECI_CC_INVALID_REQ = 1, /* bad target, length or missing buffer */
    PECI_CC_HW_ERR = 2,
    PECI_CC_DRIVER_ERR = 3, /* the PECI bus or its state cannot be reached */
    PECI_CC_CPU_NOT_PRESENT = 4,
    PECI_CC_TIMEOUT = 5, /* the CPU did not answer */
} EPECIStatus;

#define PECI_DEV_CC_SUCCESS 0x40
#define PECI_DEV_CC_INVALID_REQ 0x90

#define PECI_MIN_ADDR 0x30
#define PECI_MAX_ADDR 0x37

#define PECI_PKG_INDEX_ENERGY_COUNTER 3
#define PECI_PKG_INDEX_DRAM_ENERGY_COUNTER 4

PECI_API EPECIStatus peci_RdPkgConfig(uint8_t target, uint8_t index, uint16_t parameter,
                                      uint8_t length, uint8_t* buffer, uint8_t* cc);

#ifdef __cplusplus
}
#endif
