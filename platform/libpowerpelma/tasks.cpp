// The information block, the library's tasks and its start-up calls.

#include "powerpelma.h"
#include "segmem.h"
#include "simpower.hpp"
#include "threads.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

PowerdInfo gPowerdInfo;

namespace {

using bmc::powerpelma::injectedResult;
using bmc::powerpelma::record;
using bmc::powerpelma::settings;

// Presence bytes lie one record apart: slot 0 at 416, slot 1 at 1212, slot 5 at 416 + 5 * 796 =
// 4396.
constexpr int psuRecordSize = 796;
constexpr int presenceOffset = 416;
// Segment 16 holds both the active flag, at 656, and the status words, at 252 and 254.
constexpr int activeFlagSegment = 16;
constexpr int activeFlagOffset = 656;
constexpr int statusWordOffset = 252;
constexpr int statusWords = 2;

// The result of `call`: the injected one when the settings give one, else
// `normal`. Records the call with `args`.
int outcome(const char* call, int normal, nlohmann::json args = nlohmann::json::object())
{
    // If the settings lookup or the record throws, the caller still gets the normal result, so
    // trouble with the simulation's files does not fail a start-up call.
    try {
        const auto injected = injectedResult(settings(), call);
        const int result = injected.value_or(normal);
        args["result"] = result;
        record(call, std::move(args));
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpowerpelma: %s: %s\n", call, e.what());
        return normal;
    }
}

std::string taskName(const PowerTask& task)
{
    // The name may fill its whole array without a terminator, so the length is bounded by the
    // array.
    return std::string(task.name, strnlen(task.name, sizeof task.name));
}

} // namespace

// This task has no work here and returns at once; it exists so that a task table can name it.
extern "C" void* PowerEventThread(void*)
{
    return nullptr;
}

extern "C" void* ReadPowerMonitorData(void*)
{
    return nullptr;
}

extern "C" void* PsuLogFaultsErrors(void*)
{
    return nullptr;
}

extern "C" void* ReadPsuData(void*)
{
    // The presence of each PSU slot as the board has it ("presence" of the
    // settings, 0 for a slot it does not name).
    try {
        // Both parts below use this one reading, so presence and status words come from the same
        // state of the file.
        const auto all = settings();
        for (int i = 0; i < PSU_SLOT_MAX; ++i) {
            const std::string key = "/presence/" + std::to_string(i);
            // A slot that is missing or not a number from 0 to 255 is written as 0, which also
            // clears what an earlier pass left.
            const auto present =
                static_cast<uint8_t>(bmc::powerpelma::intSetting(all, key.c_str(), 0, 0, 255));
            Quor_shm_memwrite(3, &present, presenceOffset + psuRecordSize * i, 1);
        }
        // The status words of the first two supplies ("psu_status"), kept
        // in segment 16 in the controller's little-endian order; settings
        // that name none leave the words alone.
        if (all.is_object() && all.contains("psu_status")) {
            // Once "psu_status" is present both words are written; a supply it leaves out gets 0.
            for (int i = 0; i < statusWords; ++i) {
                const std::string key = "/psu_status/" + std::to_string(i);
                const auto word = static_cast<uint16_t>(
                    bmc::powerpelma::intSetting(all, key.c_str(), 0, 0, 0xFFFF));
                // The word 32769, which is 0x8001, is stored as 0x01 followed by 0x80, whatever
                // the byte order of the host.
                const uint8_t bytes[2] = {static_cast<uint8_t>(word & 0xFF),
                                          static_cast<uint8_t>(word >> 8)};
                Quor_shm_memwrite(activeFlagSegment, bytes, statusWordOffset + 2 * i, 2);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpowerpelma: ReadPsuData: %s\n", e.what());
    }
    return nullptr;
}

extern "C" void* PwrNotifyNMPB(void* argument)
{
    if (argument == nullptr) {
        std::fprintf(stderr, "libpowerpelma: PwrNotifyNMPB without information block\n");
        return nullptr;
    }
    // The cap is read when the task runs, not when it was queued, so the block must live until
    // then and later changes to it show in the record.
    const auto* info = static_cast<const PowerdInfo*>(argument);
    try {
        record("PwrNotifyNMPB",
               {{"powerCapEnabled", info->powerCapEnabled}, {"userPowerCap", info->userPowerCap}});
    } catch (...) {
    }
    return nullptr;
}

extern "C" int QuorCreateTaskThreads(int count)
{
    // A count outside 1 to 64 starts no threads but is still recorded.
    if (count < 1 || count > 64) {
        std::fprintf(stderr, "libpowerpelma: QuorCreateTaskThreads: bad count %d\n", count);
        return outcome("QuorCreateTaskThreads", -1, {{"count", count}});
    }
    // An injected result other than 0 is returned before any thread is started.
    int result = outcome("QuorCreateTaskThreads", 0, {{"count", count}});
    if (result == 0 && !bmc::powerpelma::startTaskThreads(count)) {
        std::fprintf(stderr, "libpowerpelma: task threads exist already\n");
        result = -1;
    }
    return result;
}

extern "C" int PowerManagerInit(PowerdInfo* info)
{
    // The manager starts from the host's power state as the daemon left it
    // in segment 5.
    uint8_t host = 0xFF;
    // A failed read is recorded as null, which keeps it apart from every byte value. It does not
    // change the call's result.
    const bool read = Quor_shm_memread(5, &host, 451, 1) == 0;
    return outcome("PowerManagerInit", info != nullptr ? 0 : -1,
                   {{"hostPowerState", read ? nlohmann::json(host) : nlohmann::json(nullptr)}});
}

extern "C" int init_rbw_table(void)
{
    // The normal answer is 1 here, where the other start-up calls in this file answer 0.
    return outcome("init_rbw_table", 1);
}

extern "C" int PowerPSUMgmtInit(PowerdInfo* info, int* rbwTableStatus)
{
    nlohmann::json args = nlohmann::json::object();
    // The status is only recorded, as null when no pointer is given; it has no influence on the
    // result.
    args["rbwTableStatus"] = rbwTableStatus != nullptr ? nlohmann::json(*rbwTableStatus) : nullptr;
    return outcome("PowerPSUMgmtInit", info != nullptr ? 0 : -1, std::move(args));
}

extern "C" int PowerMonInit(PowerdInfo* info)
{
    return outcome("PowerMonInit", info != nullptr ? 0 : -1);
}

extern "C" int QuorCreateImmortalThreads(PowerTaskTable* table, int count)
{
    // The upper bound keeps the loop below inside the table's array.
    if (table == nullptr || count < 1 || count > POWER_TASK_COUNT) {
        std::fprintf(stderr, "libpowerpelma: QuorCreateImmortalThreads: bad table or count %d\n",
                     count);
        return outcome("QuorCreateImmortalThreads", -1, {{"count", count}});
    }
    std::vector<bmc::powerpelma::ImmortalTask> tasks;
    nlohmann::json names = nlohmann::json::array();
    // The whole table is checked before anything starts, so a missing entry in task 2 also keeps
    // tasks 0 and 1 from running. The failure is recorded with the names up to and including the
    // bad task.
    for (int i = 0; i < count; ++i) {
        const PowerTask& task = table->tasks[i];
        names.push_back(taskName(task));
        if (task.entry == nullptr) {
            std::fprintf(stderr, "libpowerpelma: task %d has no entry function\n", i);
            return outcome("QuorCreateImmortalThreads", -1, {{"count", count}, {"tasks", names}});
        }
        // The argument pointer is handed on as it is, so what it points to must outlive the
        // threads.
        tasks.push_back({task.entry, task.argument, taskName(task)});
    }
    int result = outcome("QuorCreateImmortalThreads", 0, {{"count", count}, {"tasks", names}});
    if (result != 0) {
        return result;
    }
    // The callback sets byte 656 of segment 16, which the tests wait for before they look at what
    // the tasks wrote.
    const bool started = bmc::powerpelma::startImmortalThreads(std::move(tasks), [] {
        const uint8_t active = 1;
        Quor_shm_memwrite(activeFlagSegment, &active, activeFlagOffset, 1);
    });
    if (!started) {
        std::fprintf(stderr, "libpowerpelma: immortal threads exist already\n");
        return -1;
    }
    return 0;
}

extern "C" int AddTask_ext(const char* name, PowerTaskEntry entry, void* argument, int priority)
{
    // At most 256 characters of the name are read, and a null name is recorded as empty text. The
    // priority is only recorded and does not order the tasks.
    const std::string taskName = name != nullptr ? std::string(name, strnlen(name, 256)) : "";
    int result = outcome("AddTask_ext", entry != nullptr ? 0 : -1,
                         {{"name", taskName}, {"priority", priority}});
    if (result != 0) {
        return result;
    }
    // The task holds the bare argument pointer, so its target must live until the task has run;
    // the value the entry returns is dropped.
    if (!bmc::powerpelma::queueTask([entry, argument] { entry(argument); })) {
        std::fprintf(stderr, "libpowerpelma: AddTask_ext(%s): no task threads\n", taskName.c_str());
        return -1;
    }
    return 0;
}

extern "C" int InitPsuMgmtSem(void)
{
    return outcome("InitPsuMgmtSem", 0);
}

extern "C" void removeResidualFiles(void)
{
    // No file is touched: the call is only recorded, and an injected result shows in the record
    // alone.
    outcome("removeResidualFiles", 0);
}
