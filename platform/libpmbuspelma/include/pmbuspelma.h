#pragma once

/*
 * libpmbuspelma: the platform's PMBus library, block transfers to the
 * power supplies (PSUs 0 to 5).
 *
 * PMBus_req_block(info, command, psu, readLength, readBuffer, writeLength,
 * writeBuffer, write) makes one block transfer with the PSU's command
 * `command`: with `write` 0 it reads `readLength` bytes into `readBuffer`
 * (which must hold them); with `write` 1 it writes the `writeLength` bytes
 * of `writeBuffer`. `info` is the caller's power information block (the
 * power library's PowerdInfo). The result is a status byte, 0 when the
 * transfer went through; the buffer is left as it was otherwise:
 *   PMBUS_STATUS_BAD_REQUEST  no block, a missing buffer, `write` not 0 or 1
 *   PMBUS_STATUS_NO_DEVICE    no PSU of that number, or not present
 *   PMBUS_STATUS_NACK         a read of a command the PSU does not answer
 *
 * Debug output: while the file /var/run/libi2cdebugserial<pid>.log exists
 * (the calling process's id), each transfer of that process writes one
 * line to its standard error ("PMBus_req_block PSU 0 command 0xda read 4:
 * 41424344 status 0x00"); the library never creates the file nor writes
 * into it.
 *
 * On the simulated board a PSU is present when its presence byte in the
 * power library's settings is not 0, and answers the commands of
 * $BMC_SYSROOT/run/bmcsim/power/pmbus/<psu>.json ({"0xda": "41424344"}:
 * command to reply bytes; a read longer than the reply gets 0xFF after it).
 * Writes are taken whatever the command. Every transfer is recorded in
 * run/bmcsim/power/calls.jsonl, with whether it went to the debug file
 * (see platform/README.md).
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PMBUSPELMA_API __attribute__((visibility("default")))

#define PMBUS_STATUS_OK 0x00
#define PMBUS_STATUS_BAD_REQUEST 0x01
#define PMBUS_STATUS_NO_DEVICE 0x02
#define PMBUS_STATUS_NACK 0x03

#define PMBUS_PSU_MAX 5

PMBUSPELMA_API uint8_t PMBus_req_block(void* info, uint8_t command, uint8_t psu, uint8_t readLength,
                                       uint8_t* readBuffer, uint8_t writeLength,
                                       const uint8_t* writeBuffer, uint8_t write);

#ifdef __cplusplus
}
#endif
