// The pieces of sundryident that stand on their own: which first bytes make
// a FRU header, the dump files written whole and the stale ones removed,
// the host's running state. The scan itself runs on the simulated board in
// tests/integration/test_sundryident.py.

#include "platformtest/board.hpp"
#include "sundryident.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace bmc::sundryident;
using bmc::platformtest::TempBoard;

// These tests feed hand-built EEPROM images to the header check, and run the dump writer and the
// dump removal on a temporary board's file tree. The header table takes each image through
// checkFruHeader, validFruHeader and headerRefusal, so verdict, shortcut and printed text have to
// agree. The dump tests pass paths under the path root to the code and look at the results through
// the board object. This helper builds a 512-byte image from seven header bytes and computes the
// eighth, so that a case fails only for the fault it sets up.
std::vector<uint8_t> header(std::array<uint8_t, 7> first)
{
    std::vector<uint8_t> image(512, 0);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 7; ++i) {
        image[i] = first[i];
        sum += first[i];
    }
    // Unsigned negation wraps, and the cast keeps the low 8 bits, which bring the total to 0
    // modulo 256: 1+1+2 = 4 gives 252.
    image[7] = static_cast<uint8_t>(-sum);
    return image;
}

TEST(ValidFruHeader, ChecksumVersionAndAreaOffsets)
{
    using Fault = HeaderCheck::Fault;
    struct Case
    {
        const char* what;
        std::vector<uint8_t> image;
        // Kept apart from the image size: the images are 512 bytes long, but area offsets are
        // judged against this count.
        std::size_t bytesRead;
        Fault fault;
        const char* refusal; // what readFru prints after its tag
    };
    auto badSum = header({1, 0, 0, 1, 2, 0, 0});
    // Flipping the lowest bit moves the sum by exactly one: 252 becomes 253, and the eight bytes
    // add up to 257, not a multiple of 256.
    badSum[7] ^= 1;
    auto badSumAndVersion = header({2, 0, 0, 1, 0, 0, 0});
    badSumAndVersion[7] ^= 1;
    const std::string at = "bus: 22 with address: a0, Mode: 1\n";
    // Offsets count in 8-byte units, so 31 gives 248, inside 256 bytes, while 32 gives 256, the
    // first offset outside. All zeros pass the checksum and fail on the version; eight 0xFF bytes
    // add up to 2040, which leaves 248. In the last row both 0x21 (264) and 0x30 (384) are too
    // far, and the lower header byte is reported.
    const Case cases[] = {
        {"board and product areas", header({1, 0, 0, 1, 2, 0, 0}), 256, Fault::None, nullptr},
        {"no area at all", header({1, 0, 0, 0, 0, 0, 0}), 256, Fault::None, nullptr},
        {"blank device", std::vector<uint8_t>(512, 0), 512, Fault::Version,
         ": FRU header version 0 is not 1 on the bus: 22 with address: a0, Mode: 1\n"},
        {"erased device", std::vector<uint8_t>(512, 0xFF), 512, Fault::Checksum,
         ": CRC failed on the bus: 22 with address: a0, Mode: 1\n"},
        {"wrong checksum", badSum, 512, Fault::Checksum,
         ": CRC failed on the bus: 22 with address: a0, Mode: 1\n"},
        {"the checksum is checked first", badSumAndVersion, 512, Fault::Checksum,
         ": CRC failed on the bus: 22 with address: a0, Mode: 1\n"},
        {"version 2", header({2, 0, 0, 1, 0, 0, 0}), 512, Fault::Version,
         ": FRU header version 2 is not 1 on the bus: 22 with address: a0, Mode: 1\n"},
        {"board area at 248 of 256", header({1, 0, 0, 31, 0, 0, 0}), 256, Fault::None, nullptr},
        {"board area at 256 of 256", header({1, 0, 0, 32, 0, 0, 0}), 256, Fault::AreaOffset,
         ": FRU header board info area at offset 256 is past the 256 bytes read on the bus: 22 "
         "with address: a0, Mode: 1\n"},
        {"board area at 256 of 512", header({1, 0, 0, 32, 0, 0, 0}), 512, Fault::None, nullptr},
        {"multi-record area past 512", header({1, 0, 0, 1, 0, 0x40, 0}), 512, Fault::AreaOffset,
         ": FRU header multi-record area at offset 512 is past the 512 bytes read on the bus: 22 "
         "with address: a0, Mode: 1\n"},
        {"internal use area past 256, the first one named", header({1, 0x21, 0, 0x30, 0, 0, 0}),
         256, Fault::AreaOffset,
         ": FRU header internal use area at offset 264 is past the 256 bytes read on the bus: 22 "
         "with address: a0, Mode: 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HeaderCheck check = checkFruHeader(c.image, c.bytesRead);
        EXPECT_EQ(check.fault, c.fault);
        EXPECT_EQ(validFruHeader(c.image, c.bytesRead), c.fault == Fault::None);
        // Accepted headers have no refusal text, and a null pointer must not reach the string
        // comparison.
        if (c.refusal != nullptr) {
            EXPECT_EQ(headerRefusal(check, c.bytesRead, at), c.refusal);
        }
    }
    // Four zero bytes add up to 0, yet the image ends before the checksum byte, so the length has
    // to be tested before the header is indexed.
    EXPECT_FALSE(validFruHeader(std::vector<uint8_t>(4, 0), 4));
}

TEST(Dumps, WrittenWholeOverAPlantedLink)
{
    TempBoard board;
    board.write("/etc/secret", "keep me");
    std::filesystem::create_directories(board.at("/tmp"));
    // Writing through this link would overwrite the file outside the dump directory.
    std::filesystem::create_symlink(board.at("/etc/secret"), board.at("/tmp/misc0_fru.bin"));

    const std::vector<uint8_t> data(512, 0x5A);
    ASSERT_EQ(dumpFruToFile("/tmp/misc0_fru.bin", data.data(), data.size()), 0);
    EXPECT_EQ(board.read("/etc/secret"), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(board.at("/tmp/misc0_fru.bin")));
    EXPECT_EQ(board.read("/tmp/misc0_fru.bin"), std::string(512, 'Z'));
    struct stat st
    {};
    ASSERT_EQ(::stat(board.at("/tmp/misc0_fru.bin").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid()) << "ours, and only we may write it";
    // Made in a directory of its own, which goes with it.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(board.at("/tmp"))) {
        left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"misc0_fru.bin"});

    // No directory to write in: reported, nothing made.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dumpFruToFile("/nowhere/misc0_fru.bin", data.data(), data.size()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dumpFruToFiledumpFruToFile failed\n");
}

TEST(Dumps, OnlyHigherNumberedDumpsOfAnEarlierScanAreRemoved)
{
    TempBoard board;
    // With a limit of 2, misc12 shows that numbers are compared as numbers, since "12" sorts
    // before "2" as text. The .keep name has a high enough number but does not end as a dump does.
    for (const char* name : {"misc0_fru.bin", "misc1_fru.bin", "misc2_fru.bin", "misc12_fru.bin",
                             "misc01_fru.bin", "miscx_fru.bin", "misc3_fru.bin.keep", "other"}) {
        board.write(std::string("/tmp/") + name, "x");
    }
    board.write("/etc/target", "keep me");
    // Number 5 is due for removal, but only the link itself may go, not its target.
    std::filesystem::create_symlink(board.at("/etc/target"), board.at("/tmp/misc5_fru.bin"));

    removeDumpsFrom("/tmp", 2);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(board.at("/tmp"))) {
        left.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order. In byte order '1' comes before '_', so misc01
    // precedes misc0.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"misc01_fru.bin", "misc0_fru.bin", "misc1_fru.bin",
                                              "misc3_fru.bin.keep", "miscx_fru.bin", "other"}));
    EXPECT_EQ(board.read("/etc/target"), "keep me");
    removeDumpsFrom("/missing", 0); // nothing there: nothing to do
}

TEST(HostState, RunningIsTheSuffix)
{
    EXPECT_TRUE(isRunning("xyz.openbmc_project.State.Host.HostState.Running"));
    EXPECT_TRUE(isRunning(".Running"));
    // The dot belongs to the suffix, so the bare word does not count.
    EXPECT_FALSE(isRunning("Running"));
    EXPECT_FALSE(isRunning("xyz.openbmc_project.State.Host.HostState.Off"));
    EXPECT_FALSE(isRunning(""));
}

} // namespace
