#pragma once

/*
 * libwattgauge: the CPU and memory power monitor of the power daemon.
 *
 * obmcPowerMonitor(io) starts the monitor on the caller's event loop: on a
 * server of generation 5 or later, with a record for the board's planar
 * type in /usr/share/power/RegVoltProbe/VRConfigParams.json, it samples
 * every 100 ms (scaled by $BMC_TIME_SCALE) the CPU package and DRAM power
 * from the PECI energy counters of the CPU at 0x30 and the output of the
 * twelve CPU voltage regulators over I2C, once the power library has marked
 * itself active in shared memory (segment 16 byte 656); until then it looks
 * again every 1.1 s. All of it runs as asynchronous waits on `io`, on the
 * thread that runs `io`: nothing blocks the loop longer than one sample.
 * The monitor's timer belongs to `io` (a service of it), so it ends with the
 * io_context, before it; call obmcPowerMonitor again with a new io_context
 * to monitor on that one. Nothing started (old generation, unreadable
 * planar type, no usable table): the monitor stays idle, having logged why.
 *
 * The readers may be called from any thread of the process:
 *  - readCpuPwr, readMemPwr: the latest package and DRAM power in whole
 *    watts (0 until two counter reads have been made);
 *  - readCpuVr: copies the twelve regulator readings into elements 89 to
 *    100 of `data` (at least 101 elements); a null pointer is refused.
 *
 * Exported data:
 *  - i2cInfo: the regulators' {bus, address, PMBus command}, from the table;
 *  - subSysMemVout: words 8 to 19 hold the latest reading of regulator 0 to
 *    11 (first byte read in the low half); words 0 to 7 stay 0. Written on
 *    the monitor's thread: read it through readCpuVr from other threads.
 *
 * Messages go through the power library's logger (wattsuite_logger, source
 * 100) and, for the timer's end, the journal.
 */

#include <boost/asio/io_context.hpp>
#include <stdint.h>

#define WATTGAUGE_API __attribute__((visibility("default")))

#define WATTGAUGE_VR_COUNT 12
#define WATTGAUGE_VOUT_WORDS 20
#define WATTGAUGE_VOUT_FIRST 8    /* first word of subSysMemVout written */
#define WATTGAUGE_CPU_VR_FIRST 89 /* first element readCpuVr fills */

extern "C" {

typedef struct VrI2cInfo
{
    uint8_t bus;
    uint8_t address; /* 8-bit address, as libquori2c takes it */
    uint8_t cmd;     /* PMBus command */
} VrI2cInfo;

WATTGAUGE_API extern VrI2cInfo i2cInfo[WATTGAUGE_VR_COUNT];
WATTGAUGE_API extern uint16_t subSysMemVout[WATTGAUGE_VOUT_WORDS];

WATTGAUGE_API void obmcPowerMonitor(boost::asio::io_context& io);
WATTGAUGE_API unsigned int readCpuPwr(void);
WATTGAUGE_API unsigned int readMemPwr(void);
WATTGAUGE_API void readCpuVr(int16_t* data);
}
