#pragma once

// What the daemon shares process-wide, and the start of the power library:
// its task table, and the library's start-up calls in their order.

#include "powerpelma.h"

namespace bmc::wattkeeper {

// Log sources of the daemon's messages.
inline constexpr int sourceMain = 59;
inline constexpr int sourceUpdate = 65;
inline constexpr int sourceTime = 66; // node-manager time and pre-start
inline constexpr int sourcePrestart = 66;

// The power library's information block, once main has set it.
extern PowerdInfo* powerdInfo;

// Zero-fills `table` and writes the library's four immortal tasks (each with
// the address of gPowerdInfo), the task-thread count 6 and rbwTableStatus 0.
void buildPowerTaskTable(PowerTaskTable& table);

// Starts the power library: task threads, manager, rbw table, PSU
// management, power monitoring, then the immortal threads of `table`.
// 0 on success, 4 when the immortal threads cannot be created.
int initialize(PowerTaskTable& table);

} // namespace bmc::wattkeeper
