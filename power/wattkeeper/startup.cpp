/*
 * Fills the power library's task table, then makes the library's start-up calls, ending with the
 * immortal threads that run that same table. buildPowerTaskTable has to come before initialize,
 * which reads the thread count and tasks from the table and stores the rbw result back in it.
 */
#include "startup.hpp"

#include "segmem.h"
#include "segments.hpp"

#include <cstring>

namespace bmc::wattkeeper {

PowerdInfo* powerdInfo = nullptr;

const SegmentAccess& platformSegments()
{
    static const SegmentAccess access{Quor_shm_memread, Quor_shm_memwrite};
    return access;
}

namespace {

void setTask(PowerTask& task, PowerTaskEntry entry, const char* name)
{
    task.entry = entry;
    task.argument = &gPowerdInfo;
    // Copies at most one byte less than the field holds, so the last byte stays the zero that the
    // memset in buildPowerTaskTable put there. On a table that was not zeroed, a long name could
    // end up without a terminator.
    std::strncpy(task.name, name, sizeof task.name - 1);
}

} // namespace

void buildPowerTaskTable(PowerTaskTable& table)
{
    std::memset(&table, 0, sizeof table);
    setTask(table.tasks[0], PowerEventThread, "PowerEventThread");
    setTask(table.tasks[1], ReadPsuData, "ReadPsuData");
    setTask(table.tasks[2], ReadPowerMonitorData, "ReadPowerMonitorData");
    setTask(table.tasks[3], PsuLogFaultsErrors, "PsuLogFaultsErrors");
    table.taskThreadCount = 6;
    table.rbwTableStatus = 0;
}

int initialize(PowerTaskTable& table)
{
    wattsuite_logger(1, sourceMain, "[%s]:Starting power service:", "initialize");
    QuorCreateTaskThreads(table.taskThreadCount);
    PowerManagerInit(&gPowerdInfo);
    table.rbwTableStatus = init_rbw_table();
    if (table.rbwTableStatus == 0) {
        wattsuite_logger(2, sourceMain, "[%s]: Failed to init rbw table, exit", "initialize");
    }
    wattsuite_logger(5, sourceMain, "[%s]:before PowerPSUMgmtInit()...", "initialize");
    PowerPSUMgmtInit(&gPowerdInfo, &table.rbwTableStatus);
    wattsuite_logger(5, sourceMain, "[%s]:PSU Mgmt called ", "initialize");
    PowerMonInit(&gPowerdInfo);
    if (QuorCreateImmortalThreads(&table, POWER_TASK_COUNT) != 0) {
        wattsuite_logger(1, 1, "%s: QuorCreateImmortalThreads() failed!", "initialize");
        return 4;
    }
    wattsuite_logger(1, sourceMain, "[%s]:SUCCESS\n", "initialize");
    return 0;
}

} // namespace bmc::wattkeeper
