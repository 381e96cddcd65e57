#pragma once

/*
 * libpowerpelma: the platform's power library.
 *
 * Logger. Every message of the power programs goes through
 * wattsuite_logger(level, source, format, ...). Levels run from 1 (most
 * severe) upwards; a message is written when its level is at most the
 * severity (updateSeverity, 2 at load) and its source is enabled. Sources are
 * the numbers 0 to 255: while no source has been added every source is
 * enabled; addLogSource enables one and from then on only the added sources
 * pass; clearLogSource empties the list, so that every source passes again.
 * A source number outside 0 to 255 is ignored by addLogSource, and a message
 * with one is never written. The format is a printf format and must be the
 * caller's literal text (outside text goes in as a "%s" argument). A written
 * message is one line on standard error: the level word, the source in
 * brackets, ": " and the message (at most 1023 bytes, cut there; trailing
 * line ends dropped). Safe from any thread.
 *
 * Platform queries. Quor_get_generation gives the server generation (5 on
 * the simulated board unless set), Quor_get_platform_type the platform type
 * (0 unless set), isBIOSdonePOST non-zero once the host firmware has
 * finished POST (1 unless set).
 *
 * On the simulated board the library's answers, the PSU presence and how a
 * PSU update goes are read from $BMC_SYSROOT/run/bmcsim/power/settings.json
 * at each call, where results and failures can be injected, and each call
 * that is not periodic is recorded in run/bmcsim/power/calls.jsonl (see
 * platform/README.md).
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POWERPELMA_API __attribute__((visibility("default")))

POWERPELMA_API void wattsuite_logger(int level, int source, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
POWERPELMA_API void updateSeverity(int level);
POWERPELMA_API void addLogSource(int source);
POWERPELMA_API void clearLogSource(void);

POWERPELMA_API int Quor_get_generation(void);
POWERPELMA_API int Quor_get_platform_type(void);
POWERPELMA_API int isBIOSdonePOST(void);

/*
 * The power-daemon information block, shared by the daemon and the
 * library's threads. Its layout is fixed: the daemon loads the power data
 * image of shared-memory segment 20 into `powerData`, and the library reads
 * the members below from the places given here.
 */
#define POWERD_INFO_SIZE 145336
#define POWERD_POWER_DATA_SIZE 138347
#define PSU_SLOT_MAX 6

typedef struct PsuAddressEntry
{
    uint8_t valid; /* 1 for a filled entry */
    uint8_t reserved0;
    uint8_t address; /* the PSU's address, twice */
    uint8_t addressCopy;
    uint8_t secondaryAddress;
    uint8_t segment;
    uint8_t reserved1[8];
} PsuAddressEntry;

typedef struct PowerdInfo
{
    uint8_t header[16];                        /* the library's own */
    uint8_t powerData[POWERD_POWER_DATA_SIZE]; /* copy of segment 20 from 0 */
    uint8_t pad0;
    int32_t powerCapEnabled; /* 0 or 1 */
    int32_t userPowerCap;    /* watts */
    int32_t nmAvailable;     /* node manager present */
    int32_t psuSlotCount;    /* the PSU backplane table's count */
    uint8_t reserved[POWERD_INFO_SIZE - 138380 - PSU_SLOT_MAX * 14]; /* the library's own */
    PsuAddressEntry psuAddressTable[PSU_SLOT_MAX];                   /* the block's last 84 bytes */
} PowerdInfo;

POWERPELMA_API extern PowerdInfo gPowerdInfo;

/*
 * Tasks. A task is a library function taking one pointer (always the
 * address of gPowerdInfo) run on one of the library's threads.
 */
typedef void* (*PowerTaskEntry)(void* argument);

#define POWER_TASK_NAME_SIZE 256
#define POWER_TASK_COUNT 4

typedef struct PowerTask
{
    PowerTaskEntry entry;
    void* argument;
    char name[POWER_TASK_NAME_SIZE]; /* NUL-padded */
    uint8_t reserved[44];            /* the library's own, zero */
} PowerTask;

typedef struct PowerTaskTable
{
    PowerTask tasks[POWER_TASK_COUNT];
    int32_t taskThreadCount;
    int32_t rbwTableStatus;
} PowerTaskTable;

/* The library's tasks. */
POWERPELMA_API void* PowerEventThread(void* info);
POWERPELMA_API void* ReadPsuData(void* info); /* PSU presence into segment 3 */
POWERPELMA_API void* ReadPowerMonitorData(void* info);
POWERPELMA_API void* PsuLogFaultsErrors(void* info);
POWERPELMA_API void* PwrNotifyNMPB(void* info); /* hands the power cap members on */

/*
 * Start-up, in the daemon's order. Each returns 0 on success, except
 * init_rbw_table, which returns non-zero on success and 0 on failure.
 *  - QuorCreateTaskThreads: `count` (1 to 64) worker threads for queued
 *    tasks; -1 for a bad count or when they exist already.
 *  - QuorCreateImmortalThreads: one thread per record of `table` (count 1
 *    to 4), each running its entry function once a period (1 s, scaled by
 *    $BMC_TIME_SCALE) for the life of the process; once every thread has
 *    run its task once, the library marks itself active (segment 16
 *    byte 656 = 1). -1 for a bad table, when threads cannot be made, or
 *    when they exist already.
 *  - AddTask_ext: queues `entry(argument)` for the task threads; -1 when
 *    there are none or `entry` is null.
 */
POWERPELMA_API int QuorCreateTaskThreads(int count);
POWERPELMA_API int PowerManagerInit(PowerdInfo* info);
POWERPELMA_API int init_rbw_table(void);
POWERPELMA_API int PowerPSUMgmtInit(PowerdInfo* info, int* rbwTableStatus);
POWERPELMA_API int PowerMonInit(PowerdInfo* info);
POWERPELMA_API int QuorCreateImmortalThreads(PowerTaskTable* table, int count);
POWERPELMA_API int AddTask_ext(const char* name, PowerTaskEntry entry, void* argument,
                               int priority);
POWERPELMA_API int InitPsuMgmtSem(void);
POWERPELMA_API void removeResidualFiles(void);

/*
 * Requests to the platform's management controller over IPC: `request`
 * points at a request block of the call's own size (8 bytes for ME
 * recovery, 24 for the hardware root-of-trust status). Result 0 when the
 * request was taken.
 */
typedef struct MeRecoveryRequest
{
    uint32_t command;
    uint8_t parameter;
    uint8_t reserved[3];
} MeRecoveryRequest;

typedef struct HwRotStatusRequest
{
    uint32_t status; /* operation type 0 */
    uint8_t reserved0[8];
    uint32_t recoveryStatus; /* operation type 3 */
    uint8_t reserved1[4];
    uint32_t operationType;
} HwRotStatusRequest;

POWERPELMA_API int Defer_QuorPowerMERecovery_IPCProv(int instance, void* request,
                                                     int responseLength, int timeout);
POWERPELMA_API int QuorHWROTStatus_IPCProv(int instance, void* request, int responseLength,
                                           int timeout);
POWERPELMA_API int checkPSUDiscovery(void);
POWERPELMA_API int ZUB_VirtualAcCycleReq_IPCProv(void);

/*
 * PSU firmware update. Updates every PSU from the image at `imagePath`
 * (opened under the path root) for PSU model `component`. While it runs it
 * calls `progress(nullptr, percent, status)` with status 0, and at the end
 * once with a status above 0: 1 done, any other value failed. The calls come
 * on the caller's thread before psuFwUpdateAll returns, or from one of the
 * task threads after it returned (a setting of the simulated board). The
 * result is 0 when the update was started; non-zero when it could not be
 * (image not readable, no task threads, bad arguments), and then no callback
 * comes.
 */
typedef int (*PsuFwUpdateCallback)(void* context, int progress, int status);
POWERPELMA_API int psuFwUpdateAll(const char* imagePath, const char* component,
                                  PsuFwUpdateCallback progress, int flags);

/*
 * PSU slots. The supply management keeps one enable bit per slot in a
 * 16-bit mask (bit n: slot n; on the simulated board every slot 0-5 is
 * enabled until changed, run/bmcsim/power/slots).
 *  - PowerPSUMgmtPSUCheck: looks for inserted and removed PSUs (their
 *    presence is brought up to date in segment 3, as ReadPsuData does);
 *    0, or -1 without an information block.
 *  - psu_group_control_read: the slot enable mask into `*state`; 0, or -1
 *    (null `state`, the mask cannot be read), leaving `*state` untouched.
 *  - power_enable_PSU_slot, power_disable_PSU_slot: set or clear the bit of
 *    `slot`; 0, or -1 for a slot outside 0-15 or a mask that cannot be
 *    written.
 */
POWERPELMA_API int PowerPSUMgmtPSUCheck(PowerdInfo* info);
POWERPELMA_API int psu_group_control_read(uint16_t* state);
POWERPELMA_API int power_enable_PSU_slot(int slot);
POWERPELMA_API int power_disable_PSU_slot(int slot);

#ifdef __cplusplus
#define POWERPELMA_STATIC_ASSERT static_assert
#else
#define POWERPELMA_STATIC_ASSERT _Static_assert
#endif
POWERPELMA_STATIC_ASSERT(sizeof(PsuAddressEntry) == 14, "PSU address entry is 14 bytes");
POWERPELMA_STATIC_ASSERT(sizeof(PowerdInfo) == POWERD_INFO_SIZE, "gPowerdInfo size");
POWERPELMA_STATIC_ASSERT(offsetof(PowerdInfo, powerData) == 16, "power data at 16");
POWERPELMA_STATIC_ASSERT(offsetof(PowerdInfo, powerCapEnabled) >= 16 + POWERD_POWER_DATA_SIZE,
                         "members outside the power data");
POWERPELMA_STATIC_ASSERT(offsetof(PowerdInfo, psuAddressTable) ==
                             POWERD_INFO_SIZE - PSU_SLOT_MAX * 14,
                         "address table is the last 84 bytes");
POWERPELMA_STATIC_ASSERT(offsetof(PowerTask, name) == 2 * sizeof(void*), "task name");
POWERPELMA_STATIC_ASSERT(offsetof(PowerTask, reserved) == 2 * sizeof(void*) + 256,
                         "task reserved bytes");
POWERPELMA_STATIC_ASSERT(sizeof(MeRecoveryRequest) == 8, "ME recovery request");
POWERPELMA_STATIC_ASSERT(sizeof(HwRotStatusRequest) == 24, "root-of-trust status request");
POWERPELMA_STATIC_ASSERT(offsetof(HwRotStatusRequest, recoveryStatus) == 12, "type 3 value");
POWERPELMA_STATIC_ASSERT(offsetof(HwRotStatusRequest, operationType) == 20, "operation type");

#ifdef __cplusplus
}
#endif
