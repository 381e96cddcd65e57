// Pre-start preparation on a board of its own: what lands in shared memory
// and in the information block, and what is logged.

#include "gatectl.h"
#include "platformtest/power.hpp"
#include "powerpelma.h"
#include "prestart.hpp"
#include "segmem.h"
#include "startup.hpp"
#include "testing/capture.hpp"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using bmc::platformtest::PowerBoard;
using bmc::testing::CapturedOutput;
using Bytes = std::vector<uint8_t>;

// EXPECT, not ASSERT, because a helper that returns a value cannot use the fatal form. A failed
// read is recorded as a test failure, and the caller still gets a buffer of the full length to
// compare.
Bytes shm(int segment, int offset, int length)
{
    Bytes out(static_cast<std::size_t>(length));
    EXPECT_EQ(Quor_shm_memread(segment, out.data(), offset, length), 0);
    return out;
}

// A fatal failure here leaves only this helper; the calling test goes on to its next statement.
void putShm(int segment, int offset, const Bytes& bytes)
{
    ASSERT_EQ(Quor_shm_memwrite(segment, bytes.data(), offset, static_cast<int>(bytes.size())), 0);
}

// A PSU backplane table: entry i is (0x50 + i, 0x60 + i, 0x70 + i), then the
// count.
Bytes pbt(uint8_t count)
{
    // All six entries are filled whatever the count says, so with a count of 3 the last three hold
    // plausible addresses that must not turn up in the result. Six entries of 3 bytes take 0 to
    // 17, which puts the count at 18.
    Bytes table(19, 0);
    for (int i = 0; i < 6; ++i) {
        table[3 * i] = static_cast<uint8_t>(0x50 + i);
        table[3 * i + 1] = static_cast<uint8_t>(0x60 + i);
        table[3 * i + 2] = static_cast<uint8_t>(0x70 + i);
    }
    table[18] = count;
    return table;
}

// The address table expected for `filled` entries on a generation.
Bytes addressTable(int filled, int generation)
{
    // Six entries of 14 bytes. Those from `filled` on stay all zero, as do byte 1 and bytes 6 to
    // 13 of a filled one.
    Bytes table(84, 0);
    for (int i = 0; i < filled; ++i) {
        uint8_t* e = table.data() + 14 * i;
        // Up to generation 4 the address is the third byte of the backplane entry, after that the
        // first: entry 2 gives 0x72 on generation 4 and 0x52 on generation 5.
        const auto address = static_cast<uint8_t>(generation <= 4 ? 0x70 + i : 0x50 + i);
        e[0] = 1;
        e[2] = address;
        e[3] = address;
        e[4] = static_cast<uint8_t>(0x60 + i);
        // The first backplane byte goes here on both generations; on generation 5 it therefore
        // equals bytes 2 and 3.
        e[5] = static_cast<uint8_t>(0x50 + i);
    }
    return table;
}

// What reading CPLD register 17 gives: 79, 80, or an error.
enum class Planar
{
    p79,
    p80,
    unreadable
};

struct Case
{
    // The raw count put into the backplane table. It may exceed the six entries there are;
    // `filled` is what remains after the cap.
    int count;
    int generation;
    Planar planar;
    bool nodeManager;
    int filled;           // entries in the address table
    // A node manager gives 4 whatever the planar. Without one, planar 79 gives 3, and planar 80 or
    // an unreadable register gives 5. The `generation` setting has no part in it: the generation 4
    // row with planar 80 and no node manager still expects 5.
    uint8_t generationId; // generation code of the identity record
};

// The counts cover none, some, exactly six and too many; 9 must come out as 6.
const Case cases[] = {
    {0, 5, Planar::p80, false, 0, 5},        {3, 5, Planar::p80, false, 3, 5},
    {6, 5, Planar::p79, false, 6, 3},        {9, 5, Planar::p80, false, 6, 5},
    {3, 4, Planar::p80, false, 3, 5},        {6, 4, Planar::p79, true, 6, 4},
    {3, 5, Planar::unreadable, false, 3, 5}, {3, 5, Planar::unreadable, true, 3, 4},
    {3, 5, Planar::p80, true, 3, 4},
};

TEST(PreStart, PreparesSharedMemoryAndTheBlockForTheLibrary)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "count " << c.count << " generation " << c.generation << " planar "
                     << static_cast<int>(c.planar) << " node manager " << c.nodeManager);
        PowerBoard board;
        board.settings({{"generation", c.generation}});
        board.nodeManager(c.nodeManager);
        if (c.planar == Planar::unreadable) {
            std::string fail(2048, '\0');
            // The index is that of the register the other branch writes, so only the planar type
            // read is made to fail.
            fail[17] = 1;
            board.write("/run/bmcsim/cpld/fail", fail);
        } else {
            ASSERT_EQ(cpld_write_byte(17, c.planar == Planar::p79 ? 79 : 80), 0);
        }
        // What an earlier run left, and the power data image.
        putShm(20, 0, {0xA1, 0xA2});
        // The two markers sit at both ends of what is checked: the second one's last byte is at
        // 138345 + 1 = 138346, so a load that stops short of it is noticed.
        putShm(20, 138345, {0xB1, 0xB2});
        putShm(20, 127137, pbt(static_cast<uint8_t>(c.count)));
        putShm(3, 416, {1});
        // 4775 is the last byte before the address table at 4776; a clear that is one byte short
        // would leave this 9 behind.
        putShm(3, 4775, {9});
        // All ones, so that each zero found afterwards must have been written by the call.
        putShm(16, 656, Bytes(26, 0xFF));
        putShm(16, 252, Bytes(46, 0xFF));

        auto info = std::make_unique<PowerdInfo>();
        // make_unique hands out a zeroed block, in which the zeros expected below would prove
        // nothing. The fill makes them evidence that the call cleared the block.
        std::memset(info.get(), 0xCC, sizeof *info);
        PowerTaskTable table{};
        table.taskThreadCount = 6;
        // Raised only around the call, so that the informational lines looked for below are logged
        // as well as the errors.
        updateSeverity(6);
        CapturedOutput err(2);
        bmc::wattkeeper::PowerDPreStart(table, info.get());
        const std::string log = err.text();
        updateSeverity(2);

        // The block: cleared, loaded from segment 20 at byte 16, the
        // members set.
        EXPECT_EQ(info->header[0], 0);
        EXPECT_EQ(info->powerData[0], 0xA1);
        EXPECT_EQ(info->powerData[138346], 0xB2);
        EXPECT_EQ(info->powerCapEnabled, 0);
        EXPECT_EQ(info->nmAvailable, c.nodeManager ? 1 : 0);
        EXPECT_EQ(info->psuSlotCount, c.filled);
        EXPECT_EQ(info->reserved[0], 0);
        const Bytes expectedTable = addressTable(c.filled, c.generation);
        // Compared as raw bytes, so the unused bytes inside each entry must be zero too, not just
        // the members that are set.
        EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(info->psuAddressTable),
                        reinterpret_cast<const uint8_t*>(info->psuAddressTable) + 84),
                  expectedTable);
        EXPECT_EQ(table.taskThreadCount, 6) << "the table is left as it was";

        // Shared memory.
        const uint8_t planar = c.planar == Planar::p79 ? 79 : c.planar == Planar::p80 ? 80 : 0;
        // An unreadable planar is stored as 0, and the record is written all the same: with a node
        // manager it reads 1, 0, 0, 1, 4, 0.
        EXPECT_EQ(shm(6, 4, 6), (Bytes{1, planar, 0, 1, c.generationId, 0}));
        // The cleared range ends exactly where the table checked next begins, so neither write may
        // spill into the other.
        EXPECT_EQ(shm(3, 0, 4776), Bytes(4776, 0));
        EXPECT_EQ(shm(3, 4776, 84), expectedTable);
        Bytes flags(26, 0);
        // 656 + 6 = 662 lies inside the cleared range. The flag must be set after the clear, or
        // the clear would wipe it out again.
        flags[6] = 1; // flagInventoryComplete at 662
        EXPECT_EQ(shm(16, 656, 26), flags);
        EXPECT_EQ(shm(16, 252, 46), Bytes(46, 0));
        EXPECT_EQ(shm(14, 2676, 1), Bytes{127});

        EXPECT_NE(log.find("OPENBMC psuSlotCount = " + std::to_string(c.filled)), std::string::npos)
            << log;
        // With no slot filled there is no entry line to look for. A count of 9 is logged up to
        // "psu[6/6]".
        if (c.filled > 0) {
            const std::string last =
                "psu[" + std::to_string(c.filled) + "/" + std::to_string(c.filled) + "]";
            EXPECT_NE(log.find(last), std::string::npos) << log;
        }
        // The complaint is for counts above six only; six itself fits and must stay silent.
        EXPECT_EQ(log.find("PBT count") != std::string::npos, c.count > 6) << log;
        EXPECT_EQ(log.find("Error cpld_read_byte for MM_PLANAR_TYPE") != std::string::npos,
                  c.planar == Planar::unreadable);
        EXPECT_NE(log.find(c.nodeManager ? "isNMavailable = TRUE" : "isNMavailable = FALSE"),
                  std::string::npos);
        EXPECT_NE(log.find("InitPsuMgmtSem Ok"), std::string::npos);
        EXPECT_EQ(board.calls("removeResidualFiles").size(), 1u);
    }
}

// Shared memory that fails the accesses of one segment and offset.
int failingSegment = -1;
// Negative stands for every offset of the segment. Otherwise only an access starting exactly here
// fails, not one that merely covers it.
int failingOffset = -1;
int readOrFail(int segment, void* buffer, int offset, int length)
{
    // The buffer is spoilt before the error is returned, so a caller that uses it despite the
    // error ends up with 0x5A where the test wants zeros.
    if (segment == failingSegment && (failingOffset < 0 || offset == failingOffset)) {
        std::memset(buffer, 0x5A, static_cast<std::size_t>(length)); // scribbles
        return 7;
    }
    return Quor_shm_memread(segment, buffer, offset, length);
}
int writeOrFail(int segment, const void* buffer, int offset, int length)
{
    // A failed write leaves the segment untouched.
    if (segment == failingSegment && (failingOffset < 0 || offset == failingOffset)) {
        return 7;
    }
    return Quor_shm_memwrite(segment, buffer, offset, length);
}
// The pair holds no state of its own; a test picks the failing access through the two variables
// above.
const bmc::wattkeeper::SegmentAccess failing{readOrFail, writeOrFail};

TEST(PreStart, EveryFailedAccessIsLoggedAndTheRestStillRuns)
{
    struct Failure
    {
        int segment;
        int offset;
        const char* message;
    };
    // One row for each access, told apart by start offset. The row for 656 leaves the flag write
    // at 662 working although it lies in the same range.
    const Failure failures[] = {
        {20, 0, "Failed to read SHM for Power Data. Error Code: 0x7 (7)"},
        {20, 127137, "Failed to read PBT from SHM. Error Code: 0x7 (7)"},
        {6, 4, "Failed to write the System ID to SHM. Error Code: 0x7 (7)"},
        {3, 0, "Failed to Clear to SHM for PSU Info. Error Code: 0x7 (7)"},
        {3, 4776, "Failed to write the PSU address table to SHM. Error Code: 0x7 (7)"},
        {16, 656, "Failed to Clear to SHM for Power States. Error Code: 0x7 (7)"},
        {16, 252, "Failed to Clear to SHM for Power States. Error Code: 0x7 (7)"},
        {16, 662, "Failed to write flagInventoryComplete to SHM. Error Code: 0x7 (7)"},
        {14, 2676, "Failed to write the start byte to SHM. Error Code: 0x7 (7)"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.message);
        PowerBoard board;
        putShm(20, 127137, pbt(2));
        failingSegment = f.segment;
        failingOffset = f.offset;
        auto info = std::make_unique<PowerdInfo>();
        PowerTaskTable table{};
        updateSeverity(6);
        CapturedOutput err(2);
        bmc::wattkeeper::PowerDPreStart(table, info.get(), failing);
        const std::string log = err.text();
        updateSeverity(2);
        EXPECT_NE(log.find(f.message), std::string::npos) << log;
        EXPECT_NE(log.find("PowerDPreStart: Done !!"), std::string::npos);
        if (f.segment == 20) {
            // The zeros stay: no slot, an empty table.
            EXPECT_EQ(info->powerData[0], 0);
            // The backplane table is read by an access of its own, not taken from the loaded
            // image. Losing the image at offset 0 therefore still gives 2 slots, while losing the
            // table gives 0 and not the scribbled 0x5A.
            EXPECT_EQ(info->psuSlotCount, f.offset == 0 ? 2 : 0);
        } else {
            // Failed writes to shared memory do not change what the block holds.
            EXPECT_EQ(info->psuSlotCount, 2);
        }
    }
    // Back to a segment that no access names, so nothing fails for a later user of `failing`.
    failingSegment = -1;
}

TEST(PreStart, APsuManagementSemaphoreFailureIsLogged)
{
    PowerBoard board;
    // Makes the simulated call return -1 on this board, in place of the success the first test
    // expects.
    board.settings({{"results", {{"InitPsuMgmtSem", -1}}}});
    auto info = std::make_unique<PowerdInfo>();
    PowerTaskTable table{};
    updateSeverity(6);
    CapturedOutput err(2);
    bmc::wattkeeper::PowerDPreStart(table, info.get());
    const std::string log = err.text();
    updateSeverity(2);
    EXPECT_NE(log.find("PowerDPreStart: InitPsuMgmtSem error"), std::string::npos) << log;
}

} // namespace
