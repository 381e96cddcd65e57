// The bare work of wattkeeper's power monitor, as the baseline its idle CPU
// is measured against in the same run: one bus connection (left idle), and
// every 100 ms the stand-in calls one sample is made of (the power library's
// active flag in segment 16, both PECI energy counters, one transfer to
// each regulator of the board's table), nothing published.
//
//     monitor_baseline [PERIOD_MS]
//
// Runs on the board of $BMC_SYSROOT until it is signalled; prints nothing
// unless a call fails.

#include "peci.h"
#include "pinmap/pinmap.h"
#include "quori2c.h"
#include "segmem.h"
#include "vrconfig.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <systemd/sd-bus.h>

int main(int argc, char** argv)
{
    const long periodMs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
    if (argc > 2 || periodMs < 1) {
        std::fprintf(stderr, "usage: monitor_baseline [PERIOD_MS]\n");
        return 2;
    }
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_system(&bus); r < 0) {
        std::fprintf(stderr, "sd_bus_open_system: %s\n", std::strerror(-r));
        return 1;
    }
    const int planar = BMC_ReadPin("PLANAR_TYPE");
    std::array<VrI2cInfo, WATTGAUGE_VR_COUNT> table{};
    if (planar < 0 || bmc::wattgauge::ParseVrCfgData(static_cast<uint16_t>(planar), table) != 0) {
        std::fprintf(stderr, "monitor_baseline: no regulator table for the board\n");
        return 1;
    }
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        next.tv_nsec += periodMs * 1000000L;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        uint8_t active = 0;
        Quor_shm_memread(16, &active, 656, 1);
        for (const uint8_t index :
             {PECI_PKG_INDEX_ENERGY_COUNTER, PECI_PKG_INDEX_DRAM_ENERGY_COUNTER}) {
            uint8_t raw[4] = {};
            uint8_t cc = 0;
            if (peci_RdPkgConfig(0x30, index, 0xFF, sizeof raw, raw, &cc) != PECI_CC_SUCCESS) {
                std::fprintf(stderr, "peci_RdPkgConfig(%u) failed\n", index);
            }
        }
        for (const VrI2cInfo& vr : table) {
            uint8_t reply[2] = {};
            if (BMC_I2C_ReadWrite_RS(vr.bus, vr.address, 1, &vr.cmd, sizeof reply, reply) != 0) {
                std::fprintf(stderr, "BMC_I2C_ReadWrite_RS(%u, 0x%02x) failed\n", vr.bus,
                             vr.address);
            }
        }
    }
}
