/*
 * Brings the information block and shared memory into a known state before the power library runs.
 * PowerDPreStart loads the block, writes the platform identity, clears the PSU and power-state
 * areas, and has readPBTFromShm build the PSU address table from the backplane table. Failed
 * shared-memory reads and writes are logged and do not stop the preparation. The order matters,
 * because later steps fill in what earlier ones have zeroed.
 */
#include "prestart.hpp"

#include "gatectl.h"
#include "mgmtengine.h"
#include "startup.hpp"

#include <array>
#include <cstring>

namespace bmc::wattkeeper {

namespace {

constexpr const char* self = "PowerDPreStart";

// Writes `length` bytes of `data`; a failure is logged as `what`.
void writeLogged(const SegmentAccess& shm, int segment, const void* data, int offset, int length,
                 const char* what)
{
    if (const int r = shm.write(segment, data, offset, length); r != 0) {
        wattsuite_logger(2, sourcePrestart, "%s: Failed to write %s to SHM. Error Code: 0x%x (%u)",
                         self, what, static_cast<unsigned>(r), static_cast<unsigned>(r));
    }
}

void clearLogged(const SegmentAccess& shm, int segment, int offset, int length, const char* what)
{
    // This source of zeros is psuInfoSize bytes long, so `length` must not exceed that.
    static const std::array<uint8_t, psuInfoSize> zeros{};
    if (const int r = shm.write(segment, zeros.data(), offset, length); r != 0) {
        wattsuite_logger(2, sourcePrestart,
                         "%s: Failed to Clear to SHM for %s. Error Code: 0x%x (%u)", self, what,
                         static_cast<unsigned>(r), static_cast<unsigned>(r));
    }
}

SystemIdRecord systemId()
{
    SystemIdRecord record;
    uint8_t planar = 0;
    // The generation starts at 5, turns 3 for a planar type up to 79, and 4 whenever
    // isNMavailable() is nonzero: type 40 gives 3, type 90 gives 5, and both give 4 in that last
    // case. A failed read skips the range check, so its substitute type 0 is not taken for
    // generation 3.
    if (cpld_read_byte(cpldPlanarType, &planar) != 0) {
        wattsuite_logger(2, sourcePrestart, "%s, Error cpld_read_byte for MM_PLANAR_TYPE", self);
        planar = 0;
    } else if (planar <= 79) {
        record.generation = 3;
    }
    record.planarType = planar;
    if (isNMavailable() != 0) {
        record.generation = 4;
    }
    wattsuite_logger(5, sourcePrestart, "%s, SystemID=0x%0X Generation=%d", self, planar,
                     record.generation);
    return record;
}

} // namespace

int readPBTFromShm(PowerdInfo* info, const SegmentAccess& shm)
{
    constexpr const char* fn = "readPBTFromShm";
    wattsuite_logger(4, sourcePrestart, "[%s] Reading PBT Data", fn);
    std::array<uint8_t, pbtSize> pbt{};
    if (const int r = shm.read(powerDataSegment, pbt.data(), pbtOffset, pbtSize); r != 0) {
        wattsuite_logger(2, sourcePrestart,
                         "[%s] Failed to read PBT from SHM. Error Code: 0x%x (%u)", fn,
                         static_cast<unsigned>(r), static_cast<unsigned>(r));
        pbt.fill(0);
    }
    int count = pbt[pbtSize - 1];
    // Six 3-byte entries fill bytes 0 to 17 and the count is byte 18. A count of 9 is cut to 6, as
    // a seventh entry would start at the count byte and run past the array. After a failed read
    // the count is 0.
    if (count > PSU_SLOT_MAX) {
        wattsuite_logger(2, sourcePrestart, "[%s] PBT count %d is more than %d PSU slots; using %d",
                         fn, count, PSU_SLOT_MAX, PSU_SLOT_MAX);
        count = PSU_SLOT_MAX;
    }
    std::memset(info->psuAddressTable, 0, sizeof info->psuAddressTable);
    for (int i = 0; i < count; ++i) {
        const uint8_t segment = pbt[3 * i];
        const uint8_t secondary = pbt[3 * i + 1];
        const uint8_t legacyAddress = pbt[3 * i + 2];
        // Up to generation 4 the entry's third byte is the address, later its first; the first is
        // stored as the segment either way. For i = 2 the entry is bytes 6 to 8.
        const uint8_t address = Quor_get_generation() <= 4 ? legacyAddress : segment;
        PsuAddressEntry& entry = info->psuAddressTable[i];
        entry.valid = 1;
        entry.address = address;
        entry.addressCopy = address;
        entry.secondaryAddress = secondary;
        entry.segment = segment;
        wattsuite_logger(4, sourcePrestart,
                         "[%s] SHM Read psu[%d/%d], %d SecondaryAddr: %d, segment: %d", fn, i + 1,
                         count, address, secondary, segment);
    }
    info->psuSlotCount = count;
    // The whole table is written, so slots past the count are zero in shared memory too.
    writeLogged(shm, psuSegment, info->psuAddressTable, psuAddressTableOffset,
                sizeof info->psuAddressTable, "the PSU address table");
    return 0;
}

void PowerDPreStart(PowerTaskTable& /*table*/, PowerdInfo* info, const SegmentAccess& shm)
{
    wattsuite_logger(6, sourcePrestart, "%s, Entering PowerDPreStart", self);

    // Has to come first: later it would wipe the power data, address table, slot count and
    // nmAvailable set below.
    std::memset(info, 0, sizeof *info);
    if (const int r = shm.read(powerDataSegment, info->powerData, 0, POWERD_POWER_DATA_SIZE);
        r != 0) {
        wattsuite_logger(2, sourcePrestart,
                         "%s: Failed to read SHM for Power Data. Error Code: 0x%x (%u)", self,
                         static_cast<unsigned>(r), static_cast<unsigned>(r));
        std::memset(info->powerData, 0, sizeof info->powerData);
    }

    const SystemIdRecord id = systemId();
    writeLogged(shm, systemIdSegment, &id, systemIdOffset, sizeof id, "the System ID");

    // Clears bytes 0 to 4775 and so ends just before the address table, which readPBTFromShm
    // writes at 4776.
    clearLogged(shm, psuSegment, 0, psuInfoSize, "PSU Info");

    readPBTFromShm(info, shm);

    clearLogged(shm, powerStateSegment, 656, 26, "Power States");
    clearLogged(shm, powerStateSegment, 252, 46, "Power States");

    // Offset 662 lies within bytes 656 to 681 cleared above, so the flag must be set after the
    // clearing or it would be lost.
    const uint8_t one = 1;
    writeLogged(shm, powerStateSegment, &one, inventoryCompleteOffset, 1, "flagInventoryComplete");
    wattsuite_logger(6, sourcePrestart, "%s: flagInventoryComplete = TRUE\n", self);

    info->nmAvailable = isNMavailable();
    if (info->nmAvailable != 0) {
        wattsuite_logger(6, sourcePrestart, "%s: isNMavailable = TRUE\n", self);
    } else {
        wattsuite_logger(6, sourcePrestart, "%s: isNMavailable = FALSE\n", self);
    }

    const uint8_t started = 127;
    writeLogged(shm, 14, &started, 2676, 1, "the start byte");

    if (isBIOSdonePOST() != 0) {
        wattsuite_logger(6, sourcePrestart, "%s: isBIOSdonePOST = TRUE\n", self);
    } else {
        wattsuite_logger(6, sourcePrestart, "%s: isBIOSdonePOST = FALSE\n", self);
    }

    removeResidualFiles();
    // A failure shows only in the log; the caller gets no result and start-up goes on.
    if (InitPsuMgmtSem() != 0) {
        wattsuite_logger(2, sourcePrestart, "%s: InitPsuMgmtSem error", self);
    } else {
        wattsuite_logger(4, sourcePrestart, "%s: InitPsuMgmtSem Ok", self);
    }

    wattsuite_logger(5, sourcePrestart, "%s: OPENBMC psuSlotCount = %d\n", self,
                     info->psuSlotCount);
    wattsuite_logger(4, sourcePrestart, "%s: Done !!", self);
}

} // namespace bmc::wattkeeper
