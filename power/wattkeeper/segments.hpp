#pragma once

// The daemon's way to the platform's numbered shared-memory segments: the
// platform's calls, or whatever a test puts in their place.

namespace bmc::wattkeeper {

struct SegmentAccess
{
    // Quor_shm_memread and Quor_shm_memwrite: (segment, buffer, offset,
    // length), 0 on success.
    int (*read)(int segment, void* buffer, int offset, int length);
    int (*write)(int segment, const void* buffer, int offset, int length);
};

// The platform's segment library.
const SegmentAccess& platformSegments();

} // namespace bmc::wattkeeper
