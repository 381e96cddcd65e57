#pragma once

/*
 * libgatectl: the board CPLD's registers.
 *
 * Numbers. The CPLD is addressed in two ways:
 *  - by pin or group number, the row of the signal in the CPLD name table:
 *    pins 1 to 1764 are read and written as one bit or one byte, groups
 *    1767 to 1896 as one 16-bit value;
 *  - by register address 0 to 255 (cpld_read, cpld_rmw), the CPLD's raw byte
 *    registers, among them the interrupt status registers.
 * Each pin has one byte of storage; its bit is bit 0 of that byte. Groups
 * and raw registers have storage of their own. Pins 995 and 996 are the
 * primary CPLD's signature registers (control and handshake byte, data
 * byte): the CPLD answers them itself.
 *
 * Interrupt latches. In the raw registers these bits are latched by the CPLD
 * and cleared by writing 1 to them (cpld_rmw with the bit set in both mask
 * and value): register 17 bit 0x01, 43 bit 0x10, 48 bit 0x08, 62 bit 0x02,
 * 63 bits 0xAA, 72 bits 0x1A. Every other bit is plain read/write.
 *
 * Results: 0 on success, a negative number on failure:
 *   CPLD_EINVAL  bad argument (number, address, link, value or pointer),
 *                with a message on standard error;
 *   CPLD_EIO     the register (or slot controller link) did not answer;
 *   other        the register store cannot be reached (-errno).
 * A failed read leaves the caller's buffer untouched; a failed write changes
 * nothing. Every call is safe from any thread and any process.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GATECTL_API __attribute__((visibility("default")))

#define CPLD_OK 0
#define CPLD_EIO (-5)
#define CPLD_EINVAL (-22)

#define CPLD_PIN_FIRST 1
#define CPLD_PIN_LAST 1764
#define CPLD_GROUP_FIRST 1767
#define CPLD_GROUP_LAST 1896
#define CPLD_REGISTER_COUNT 256

/*
 * Size in bytes of a CPLD image, the buffer of the buffer forms: one
 * little-endian 16-bit slot per number 0 to 2047 (a pin in the low byte of
 * its slot, a group in the whole slot) at byte 2 * number.
 */
#define CPLD_BUF_SIZE 4096

/* Slot controller links of CpldTallywireVexoPlusCmd. */
#define CPLD_TALLYWIRE_LINK_FIRST 1
#define CPLD_TALLYWIRE_LINK_LAST 32

/* One pin as a bit (0 or 1). */
GATECTL_API int cpld_read_bit(int pin, uint8_t* bit);
/* One pin as a byte. */
GATECTL_API int cpld_read_byte(int pin, uint8_t* value);
/* One group as a 16-bit value. */
GATECTL_API int cpld_read_group(int group, uint16_t* value);

/* Sets the pin's bit to 1 when `value` is non-zero, else to 0. */
GATECTL_API int cpld_write_bit(int pin, int value);
/* Writes the pin's byte; `value` must be 0 to 255. */
GATECTL_API int cpld_write_byte(int pin, int value);
/* Writes the low 16 bits of `value` to the group. */
GATECTL_API int cpld_write_group(int group, int value);

/*
 * Buffer forms: the same numbering and the same value rules, applied to a
 * CPLD image of CPLD_BUF_SIZE bytes in the caller's memory instead of the
 * device.
 */
GATECTL_API int cpld_read_bit_from_buf(int pin, const uint8_t* buffer, uint8_t* bit);
GATECTL_API int cpld_read_byte_from_buf(int pin, const uint8_t* buffer, uint8_t* value);
GATECTL_API int cpld_read_group_from_buf(int group, const uint8_t* buffer, uint16_t* value);
GATECTL_API int cpld_write_bit_to_buf(int pin, int value, uint8_t* buffer);
GATECTL_API int cpld_write_byte_to_buf(int pin, int value, uint8_t* buffer);
GATECTL_API int cpld_write_group_to_buf(int group, int value, uint8_t* buffer);

/*
 * Reads the whole CPLD image (every pin and group) into `buffer`, which
 * holds `size` bytes; `size` must be at least CPLD_BUF_SIZE.
 */
GATECTL_API int cpld_read_buf(uint8_t* buffer, size_t size);

/*
 * The payload last delivered by the one-wire device on `bus` (0 to 7):
 * up to `size` bytes into `payload`, the number of bytes through `length`.
 * CPLD_EIO when the bus holds no payload.
 */
GATECTL_API int cpld_get_one_wire_payloads(int bus, uint8_t* payload, size_t size, size_t* length);

/* Raw register `address` (0 to 255) into `*value`. */
GATECTL_API int cpld_read(uint8_t* value, int address);

/*
 * Read-modify-write of raw register `address`: the bits of `mask` take their
 * values from `value`, the other bits stay. Writing 1 to a latched interrupt
 * bit clears it instead.
 */
GATECTL_API int cpld_rmw(uint8_t mask, uint8_t value, int address);

/*
 * Sends `command` to the slot controller on Tallywire link `link` (1 to 32);
 * on success `*reply` holds the controller's one reply byte. Command 4 is the
 * presence query (presence code in bits 1-4, 15 = no card), 2 the power
 * policy query (policy in bits 3-4) and 10 the power policy set, which puts
 * policy 1 in the policy query's reply; *reply is not read by any command.
 */
GATECTL_API int CpldTallywireVexoPlusCmd(uint8_t command, uint8_t link, uint8_t* reply);

#ifdef __cplusplus
}
#endif
