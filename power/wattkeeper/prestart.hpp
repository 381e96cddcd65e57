#pragma once

// Preparation before the power library starts: the information block loaded
// from shared memory, the platform identity, cleared PSU and power-state
// areas, the PSU address table and the PSU management semaphore.

#include "powerpelma.h"
#include "segments.hpp"

#include <cstdint>

namespace bmc::wattkeeper {

// Shared-memory places of the preparation.
inline constexpr int powerDataSegment = 20;
inline constexpr int pbtOffset = 127137; // six 3-byte entries, then the count
inline constexpr int pbtSize = 19;
inline constexpr int psuSegment = 3;
inline constexpr int psuInfoSize = 4776;
inline constexpr int psuAddressTableOffset = 4776;
inline constexpr int systemIdSegment = 6;
inline constexpr int systemIdOffset = 4;
inline constexpr int powerStateSegment = 16;
inline constexpr int inventoryCompleteOffset = 662;
inline constexpr int cpldPlanarType = 17; // MM_PLANAR_TYPE

// The platform identity record of segment 6.
struct SystemIdRecord
{
    uint8_t one = 1;
    uint8_t planarType = 0;
    uint8_t zero = 0;
    uint8_t one2 = 1;
    uint8_t generation = 5;
    uint8_t zero2 = 0;
};
static_assert(sizeof(SystemIdRecord) == 6);

// Fills the block's PSU address table from the PSU backplane table and its
// count (at most six slots; a larger count is reported and taken as six)
// into psuSlotCount, both from one read; writes the table to segment 3.
// Returns 0.
int readPBTFromShm(PowerdInfo* info, const SegmentAccess& shm = platformSegments());

// The whole preparation; `table` is left untouched.
void PowerDPreStart(PowerTaskTable& table, PowerdInfo* info,
                    const SegmentAccess& shm = platformSegments());

} // namespace bmc::wattkeeper
