#include "segmem.h"

#include "fileio/fileio.hpp"
#include "simstate/simstate.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Segment
{
    int number;
    std::size_t size;
};

// Every segment of the platform and its size.
constexpr Segment segments[] = {
    {2, 4096},  {3, 8192},    {5, 4096},  {6, 4096},  {14, 4096},
    {16, 4096}, {20, 139264}, {25, 4096}, {33, 4096},
};

std::size_t sizeOf(int segment)
{
    for (const auto& s : segments) {
        if (s.number == segment) {
            return s.size;
        }
    }
    return 0;
}

// Checks the request; prints why it is refused. True when it may go on.
bool valid(const char* op, int segment, const void* buffer, int offset, int length)
{
    const std::size_t size = sizeOf(segment);
    if (size == 0) {
        std::fprintf(stderr, "%s: segment %d does not exist\n", op, segment);
        return false;
    }
    if (offset < 0 || length < 0 ||
        static_cast<int64_t>(offset) + static_cast<int64_t>(length) > static_cast<int64_t>(size)) {
        std::fprintf(stderr, "%s: %d bytes at offset %d are outside segment %d (%zu bytes)\n", op,
                     length, offset, segment, size);
        return false;
    }
    if (buffer == nullptr && length > 0) {
        std::fprintf(stderr, "%s: no buffer\n", op);
        return false;
    }
    return true;
}

// The segment's file, kept open between accesses (every access is one read
// or one write, with no lock, as on shared memory).
bmc::simstate::KeptFile segmentFile(int segment)
{
    return {bmc::simstate::path("shm/seg" + std::to_string(segment)), sizeOf(segment), {}};
}

// Failure injection of the simulated board: run/bmcsim/shm/fail holds one
// byte per segment number; bit 0x01 makes reads of that segment fail, bit
// 0x02 writes.
constexpr std::size_t failFileSize = 256;
constexpr uint8_t failReads = 0x01;
constexpr uint8_t failWrites = 0x02;

// A single byte is read whole whatever its writer does, so the read takes
// no lock.
bool injected(int segment, uint8_t which)
{
    const bmc::simstate::KeptFile fail(bmc::simstate::path("shm/fail"), failFileSize, {});
    uint8_t mark = 0;
    return fail.error() == 0 &&
           bmc::readAt(fail.fd(), &mark, 1, static_cast<off_t>(segment)) == 0 &&
           (mark & which) != 0;
}

// What a read and a write share: the checks, opening the segment, and the
// messages of every failure under `op`. `transfer` moves the bytes through
// the segment's descriptor and returns 0 or -errno.
template <typename Transfer>
int segmentAccess(const char* op, uint8_t which, int segment, const void* buffer, int offset,
                  int length, Transfer transfer)
{
    try {
        if (!valid(op, segment, buffer, offset, length)) {
            return -1;
        }
        if (length == 0) {
            return 0;
        }
        if (injected(segment, which)) {
            std::fprintf(stderr, "%s: segment %d does not answer\n", op, segment);
            return -1;
        }
        const auto file = segmentFile(segment);
        if (file.error() < 0) {
            std::fprintf(stderr, "%s: segment %d cannot be opened: %s\n", op, segment,
                         std::strerror(-file.error()));
            return -1;
        }
        if (int rc = transfer(file.fd()); rc < 0) {
            std::fprintf(stderr, "%s: segment %d: %s\n", op, segment, std::strerror(-rc));
            return -1;
        }
        return 0;
    } catch (...) {
        std::fprintf(stderr, "%s: out of memory\n", op);
        return -1;
    }
}

} // namespace

extern "C" int Quor_shm_memread(int segment, void* buffer, int offset, int length)
{
    return segmentAccess("Quor_shm_memread", failReads, segment, buffer, offset, length,
                         [&](int fd) {
                             // Read into a copy first, so a failed read leaves the caller's
                             // buffer as it was.
                             std::string data(static_cast<std::size_t>(length), '\0');
                             const int rc = bmc::readAt(fd, data.data(), data.size(), offset);
                             if (rc == 0) {
                                 std::memcpy(buffer, data.data(), data.size());
                             }
                             return rc;
                         });
}

extern "C" int Quor_shm_memwrite(int segment, const void* buffer, int offset, int length)
{
    return segmentAccess(
        "Quor_shm_memwrite", failWrites, segment, buffer, offset, length,
        [&](int fd) { return bmc::writeAt(fd, buffer, static_cast<std::size_t>(length), offset); });
}
