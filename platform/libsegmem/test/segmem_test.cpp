#include "platformtest/board.hpp"
#include "segmem.h"

#include <array>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

namespace {

using bmc::platformtest::inChild;
using bmc::platformtest::TempBoard;

struct Access
{
    int segment;
    int offset;
    int length;
    bool ok;
};

// The fields the programs use lie inside their segments; anything past a
// segment's end, or in a segment that does not exist, is refused.
const Access accesses[] = {
    {2, 1517 + 28 * 11, 4, true}, // last core regulator voltage
    {2, 1853 + 28 * 7, 4, true},  // last memory regulator voltage
    {3, 0, 4776, true},           // six PSU records
    {3, 4776, 84, true},          // PSU address table
    {5, 451, 1, true},            // host power state
    {6, 4, 6, true},              // platform identity
    {14, 664, 4, true},           // DIMM temperatures
    {14, 902 + 4 * 2, 4, true},   // CPU 2 throttle value
    {14, 2676, 1, true},          // power daemon start byte
    {16, 252, 46, true},          // power states
    {16, 656, 26, true},          // active and inventory flags
    {20, 0, 138347, true},        // power data image
    {20, 127137, 19, true},       // PSU backplane table
    {25, 0, 2, true},             // log level, ME flag
    {33, 1, 4, true},             // CPLD flags
    {20, 139263, 1, true},        // last byte of the largest segment
    {5, 0, 0, true},              // nothing at all
    {20, 139264, 1, false},       // one past the end
    {5, 4095, 2, false},          // straddles the end
    {1, 0, 1, false},             // no such segment
    {4, 0, 1, false},
    {-1, 0, 1, false},
    {INT_MAX, 0, 1, false},
    {5, -1, 1, false},      // negative offset
    {5, 0, -1, false},      // negative length
    {5, INT_MAX, 1, false}, // offset + length overflows an int
    {5, 1, INT_MAX, false},
};

TEST(Segments, AccessesInsideTheSegmentSucceedOthersFailAndChangeNothing)
{
    TempBoard board;
    for (const auto& a : accesses) {
        SCOPED_TRACE(testing::Message() << "segment " << a.segment << " offset " << a.offset
                                        << " length " << a.length);
        const std::size_t n = a.length > 0 && a.ok ? static_cast<std::size_t>(a.length) : 8;
        std::vector<uint8_t> pattern(n, 0x5A);
        const int w = Quor_shm_memwrite(a.segment, pattern.data(), a.offset, a.length);
        std::vector<uint8_t> back(n, 0xEE);
        const int r = Quor_shm_memread(a.segment, back.data(), a.offset, a.length);
        if (a.ok) {
            EXPECT_EQ(w, 0);
            EXPECT_EQ(r, 0);
            if (a.length > 0) {
                EXPECT_EQ(back, pattern);
            }
        } else {
            // Callers test the low 8 bits of the result.
            EXPECT_NE(w & 0xFF, 0);
            EXPECT_NE(r & 0xFF, 0);
            EXPECT_EQ(back, std::vector<uint8_t>(n, 0xEE)) << "failed read touched the buffer";
        }
    }
    // Refused writes stored nothing: segment 5 holds 0x5A only where the
    // accepted accesses wrote.
    std::array<uint8_t, 4096> seg5{};
    ASSERT_EQ(Quor_shm_memread(5, seg5.data(), 0, 4096), 0);
    for (std::size_t i = 0; i < seg5.size(); ++i) {
        EXPECT_EQ(seg5[i], i == 451 ? 0x5A : 0) << "byte " << i;
    }
    // Nothing was made for the segments that do not exist.
    EXPECT_FALSE(std::filesystem::exists(board.at("/run/bmcsim/shm/seg1")));
}

TEST(Segments, NullBufferIsRefused)
{
    TempBoard board;
    EXPECT_NE(Quor_shm_memread(5, nullptr, 0, 1), 0);
    EXPECT_NE(Quor_shm_memwrite(5, nullptr, 0, 1), 0);
}

TEST(Segments, StartAsZerosAndWritesAreSeenByOtherProcesses)
{
    TempBoard board;
    uint8_t flag = 0xFF;
    ASSERT_EQ(Quor_shm_memread(33, &flag, 4, 1), 0);
    EXPECT_EQ(flag, 0);

    // A child sets the flag; the parent sees it.
    ASSERT_EQ(inChild([] {
                  const uint8_t one = 1;
                  return Quor_shm_memwrite(33, &one, 4, 1) == 0 ? 0 : 1;
              }),
              0);
    ASSERT_EQ(Quor_shm_memread(33, &flag, 4, 1), 0);
    EXPECT_EQ(flag, 1);

    // The parent writes a float; a child reads the same bytes.
    const float volts = 1.82f;
    ASSERT_EQ(Quor_shm_memwrite(2, &volts, 1517, sizeof volts), 0);
    EXPECT_EQ(inChild([volts] {
                  float seen = 0;
                  return Quor_shm_memread(2, &seen, 1517, sizeof seen) == 0 && seen == volts ? 0
                                                                                             : 1;
              }),
              0);
}

TEST(Segments, ProcessesCreatingASegmentTogetherKeepEachOthersWrites)
{
    // Many processes touch a segment that does not exist yet, each writing
    // its own byte: whoever creates the file must not wipe another's write.
    for (int round = 0; round < 5; ++round) {
        TempBoard board;
        constexpr int writers = 16;
        std::vector<pid_t> pids;
        for (int i = 0; i < writers; ++i) {
            pids.push_back(bmc::platformtest::startChild([i] {
                const auto b = static_cast<uint8_t>(i + 1);
                return Quor_shm_memwrite(16, &b, 656 + i, 1) == 0 ? 0 : 1;
            }));
        }
        for (pid_t pid : pids) {
            ASSERT_EQ(bmc::platformtest::waitChild(pid), 0);
        }
        std::array<uint8_t, writers> seen{};
        ASSERT_EQ(Quor_shm_memread(16, seen.data(), 656, writers), 0);
        for (int i = 0; i < writers; ++i) {
            EXPECT_EQ(seen[i], i + 1) << "round " << round << " writer " << i;
        }
    }
}

TEST(Segments, InjectedFailuresRefuseReadsOrWritesOfOneSegment)
{
    // run/bmcsim/shm/fail: per segment, 0x01 fails reads and 0x02 writes.
    struct Case
    {
        uint8_t mark;
        bool readOk;
        bool writeOk;
    };
    for (const Case c : {Case{0x01, false, true}, Case{0x02, true, false}, Case{0x03, false, false},
                         Case{0x00, true, true}}) {
        SCOPED_TRACE(testing::Message() << "mark " << int{c.mark});
        TempBoard board;
        std::string marks(256, '\0');
        marks[33] = static_cast<char>(c.mark);
        board.write("/run/bmcsim/shm/fail", marks);

        const uint8_t five = 5;
        EXPECT_EQ(Quor_shm_memwrite(33, &five, 4, 1) == 0, c.writeOk);
        uint8_t seen = 0xEE;
        EXPECT_EQ(Quor_shm_memread(33, &seen, 4, 1) == 0, c.readOk);
        if (c.readOk) {
            EXPECT_EQ(seen, c.writeOk ? 5 : 0) << "a refused write changed the segment";
        } else {
            EXPECT_EQ(seen, 0xEE) << "a refused read touched the buffer";
        }
        // Other segments answer.
        EXPECT_EQ(Quor_shm_memwrite(25, &five, 0, 1), 0);
        EXPECT_EQ(Quor_shm_memread(25, &seen, 0, 1), 0);
    }
}

} // namespace
