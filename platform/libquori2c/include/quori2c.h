#pragma once

/*
 * libquori2c: transfers on the board's I2C buses.
 *
 * Devices are named by bus number and 8-bit address: the 7-bit address
 * shifted left by one with bit 0 clear (0x50 is passed as 0xA0). Addresses
 * with bit 0 set are refused; at the reserved 7-bit addresses 0x00-0x07 and
 * 0x78-0x7F no device answers (-ENXIO).
 *
 * Every transfer holds the bus's lock, shared by every process and thread,
 * for its whole length; the GPIO-multiplexed form holds it from driving the
 * select pins to the end of the transfer, so no other transfer on the bus
 * can change the multiplexer in between.
 *
 * Results: 0 on success, a negative errno on failure:
 *   -EINVAL  bad argument (address, count, missing buffer, pin name), with a
 *            message on standard error;
 *   -ENODEV  the bus does not exist, with a message on standard error;
 *   -ENXIO   no device answered at the address, or the address is reserved
 *            (nothing is printed: probing absent devices is normal);
 *   -EIO     the device refused the transfer;
 *   other    the bus could not be reached.
 * On failure the read buffer holds no defined data. A count is at most
 * I2C_MAX_TRANSFER bytes.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUORI2C_API __attribute__((visibility("default")))

#define I2C_MAX_TRANSFER 8192

/* Reads `count` bytes from the device. */
QUORI2C_API int BMC_I2C_Read(uint8_t bus, uint8_t address, uint32_t count, uint8_t* buffer);

/* Writes `count` bytes to the device. */
QUORI2C_API int BMC_I2C_Write(uint8_t bus, uint8_t address, uint32_t count, const uint8_t* buffer);

/*
 * Writes `writeCount` bytes, then (after a stop) reads `readCount` bytes.
 * Either count may be 0, not both.
 */
QUORI2C_API int BMC_I2C_ReadWrite(uint8_t bus, uint8_t address, uint32_t writeCount,
                                  const uint8_t* writeBuffer, uint32_t readCount,
                                  uint8_t* readBuffer);

/*
 * As BMC_I2C_ReadWrite, as one combined transfer: the read follows the
 * write with a repeated start.
 */
QUORI2C_API int BMC_I2C_ReadWrite_RS(uint8_t bus, uint8_t address, uint32_t writeCount,
                                     const uint8_t* writeBuffer, uint32_t readCount,
                                     uint8_t* readBuffer);

/*
 * Drives the two named select pins of a bus multiplexer (pin names of the
 * pin map, levels 0 or 1; a non-zero level counts as 1) through the pin
 * access library, then makes the BMC_I2C_ReadWrite_RS transfer. A pin that
 * cannot be driven fails the call with -EIO before any transfer.
 */
QUORI2C_API int BMC_I2C_ReadWrite_RS_GPIOMux(uint8_t bus, uint8_t address, uint32_t writeCount,
                                             const uint8_t* writeBuffer, uint32_t readCount,
                                             uint8_t* readBuffer, const char* pin1, uint8_t level1,
                                             const char* pin2, uint8_t level2);

#ifdef __cplusplus
}
#endif
