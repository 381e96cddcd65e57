// The PMBus library stand-in: replies of present PSUs, refusals, the call
// record and the debug file.

#include "platformtest/power.hpp"
#include "pmbuspelma.h"

#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bmc::platformtest::PowerBoard;

// Each test gets a new fixture object and so its own board, on which PSUs 0, 1 and 5 are present.
// PSU 1 deliberately has no reply file, which separates "present but answers nothing" from "not
// present". Tests may rewrite the reply files midway, since the library reads them again for each
// read.
class PmbusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The position in the array is the PSU number, so the last 1 belongs to PSU 5.
        board.settings({{"presence", {1, 1, 0, 0, 0, 1}}});
        board.write("/run/bmcsim/power/pmbus/0.json", R"({"0xda": "41424344", "0x99": "0102"})");
        board.write("/run/bmcsim/power/pmbus/5.json", R"({"0x20": "7f"})");
    }

    // The library runs inside the test process, so getpid() here gives the same name as the
    // library builds. The path is relative to the board; board.at() turns it into the real one.
    std::string debugFile() const
    {
        return "/var/run/libi2cdebugserial" + std::to_string(::getpid()) + ".log";
    }

    PowerBoard board;
    // It stands in for the caller's information block at its full size. The calls need only a
    // non-null pointer to it.
    std::array<uint8_t, 145336> block{};
};

struct ReadCase
{
    const char* what;
    uint8_t psu;
    uint8_t command;
    uint8_t length;
    uint8_t status;
    // Where a read succeeds, the list goes one byte past the requested length, so a write beyond
    // the end would show as a changed 0xEE.
    std::vector<uint8_t> bytes; // the buffer afterwards, from 0xEE everywhere
};

// The order is part of the test: the record checks below use index 0 for the plain reply and index
// 5 for the command not answered. A new row belongs at the end, or those indexes must follow.
const ReadCase readCases[] = {
    {"the reply", 0, 0xDA, 4, PMBUS_STATUS_OK, {0x41, 0x42, 0x43, 0x44, 0xEE}},
    {"a shorter read", 0, 0xDA, 2, PMBUS_STATUS_OK, {0x41, 0x42, 0xEE}},
    {"a longer read ends in 0xFF", 0, 0x99, 4, PMBUS_STATUS_OK, {1, 2, 0xFF, 0xFF, 0xEE}},
    {"nothing read", 0, 0xDA, 0, PMBUS_STATUS_OK, {0xEE}},
    {"the last PSU", 5, 0x20, 1, PMBUS_STATUS_OK, {0x7F, 0xEE}},
    {"a command not answered", 0, 0x20, 2, PMBUS_STATUS_NACK, {0xEE, 0xEE}},
    {"a PSU not present", 2, 0xDA, 2, PMBUS_STATUS_NO_DEVICE, {0xEE, 0xEE}},
    {"a present PSU without replies", 1, 0xDA, 2, PMBUS_STATUS_NACK, {0xEE, 0xEE}},
    {"no such PSU", 6, 0xDA, 2, PMBUS_STATUS_NO_DEVICE, {0xEE, 0xEE}},
};

TEST_F(PmbusTest, ReadsAnswerFromThePsusReplies)
{
    for (const auto& c : readCases) {
        // A new buffer for each case keeps bytes of an earlier reply from passing as this one's.
        // Its 8 bytes must cover the longest `bytes` list, which has 5.
        std::vector<uint8_t> buffer(8, 0xEE);
        EXPECT_EQ(
            PMBus_req_block(block.data(), c.command, c.psu, c.length, buffer.data(), 0, nullptr, 0),
            c.status)
            << c.what;
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.bytes.size()), c.bytes)
            << c.what;
    }
    const auto calls = board.calls("PMBus_req_block");
    // Refused reads are recorded too, so the count equals the number of cases. ASSERT stops the
    // test here, before the indexing below could run past a shorter list.
    ASSERT_EQ(calls.size(), std::size(readCases));
    EXPECT_EQ(calls[0]["psu"], 0);
    EXPECT_EQ(calls[0]["command"], 0xDA);
    EXPECT_EQ(calls[0]["read"], 4);
    EXPECT_EQ(calls[0]["reply"], "41424344");
    EXPECT_EQ(calls[0]["status"], 0);
    EXPECT_EQ(calls[5]["status"], PMBUS_STATUS_NACK);
}

TEST_F(PmbusTest, WritesAreTakenAndRecorded)
{
    const uint8_t bytes[] = {0xFE, 0xED};
    uint8_t receive = 0;
    // PSU 1 has no reply file and still takes the write, because replies are looked up for reads
    // only.
    EXPECT_EQ(PMBus_req_block(block.data(), 0xB0, 1, 0, &receive, 2, bytes, 1), PMBUS_STATUS_OK);
    EXPECT_EQ(PMBus_req_block(block.data(), 0xB0, 3, 0, &receive, 2, bytes, 1),
              PMBUS_STATUS_NO_DEVICE);
    const uint8_t zeros[3] = {};
    // Zero bytes must keep both digits in the record: three of them give "000000", not "000".
    EXPECT_EQ(PMBus_req_block(block.data(), 0x01, 0, 0, &receive, 3, zeros, 1), PMBUS_STATUS_OK);
    const auto calls = board.calls("PMBus_req_block");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["write"], "feed");
    EXPECT_EQ(calls[0]["status"], 0);
    EXPECT_EQ(calls[1]["status"], PMBUS_STATUS_NO_DEVICE);
    EXPECT_EQ(calls[2]["write"], "000000");
}

// Each call breaks one rule and names PSU 0, which is present, so the status can only come from
// the argument check: no information block, a read without a buffer, a write without a buffer, and
// a `write` of 2.
TEST_F(PmbusTest, MalformedRequestsAreRefused)
{
    uint8_t buffer[4] = {};
    const uint8_t bytes[1] = {1};
    EXPECT_EQ(PMBus_req_block(nullptr, 0xDA, 0, 4, buffer, 0, nullptr, 0),
              PMBUS_STATUS_BAD_REQUEST);
    EXPECT_EQ(PMBus_req_block(block.data(), 0xDA, 0, 4, nullptr, 0, nullptr, 0),
              PMBUS_STATUS_BAD_REQUEST);
    EXPECT_EQ(PMBus_req_block(block.data(), 0xDA, 0, 0, nullptr, 1, nullptr, 1),
              PMBUS_STATUS_BAD_REQUEST);
    EXPECT_EQ(PMBus_req_block(block.data(), 0xDA, 0, 0, nullptr, 1, bytes, 2),
              PMBUS_STATUS_BAD_REQUEST);
}

TEST_F(PmbusTest, ABrokenReplyFileAnswersNothing)
{
    // Two entries are bad: "4142x" has an odd number of digits, and 300 does not fit in a command
    // byte. The one between them is valid and must survive its neighbours.
    board.write("/run/bmcsim/power/pmbus/0.json", R"({"0xda": "4142x", "0x1": "10", "300": "1"})");
    uint8_t buffer[2] = {};
    EXPECT_EQ(PMBus_req_block(block.data(), 0xDA, 0, 1, buffer, 0, nullptr, 0), PMBUS_STATUS_NACK);
    // The key "0x1" answers command 0x01 because keys are matched by value, not by spelling.
    EXPECT_EQ(PMBus_req_block(block.data(), 0x01, 0, 1, buffer, 0, nullptr, 0), PMBUS_STATUS_OK);
    EXPECT_EQ(buffer[0], 0x10);
    // This text is valid JSON but not an object, so the whole file is refused, and command 0x01,
    // answered a moment ago, now gets a NACK.
    board.write("/run/bmcsim/power/pmbus/0.json", "[1]");
    EXPECT_EQ(PMBus_req_block(block.data(), 0x01, 0, 1, buffer, 0, nullptr, 0), PMBUS_STATUS_NACK);
}

TEST_F(PmbusTest, ADebugLinePerTransferGoesToStandardErrorWhileTheMarkerExists)
{
    uint8_t buffer[4] = {};
    const uint8_t bytes[2] = {0xFE, 0xED};
    // Without the marker the transfer must print nothing. Each capture is ended by reading it, and
    // the next one starts only after that.
    testing::internal::CaptureStderr();
    PMBus_req_block(block.data(), 0xDA, 0, 4, buffer, 0, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(board.at(debugFile()))); // never created

    // An empty file is enough to switch the lines on for the next transfer; nothing has to be
    // reloaded.
    board.write(debugFile(), "");
    testing::internal::CaptureStderr();
    PMBus_req_block(block.data(), 0xDA, 0, 4, buffer, 0, nullptr, 0);
    PMBus_req_block(block.data(), 0xB0, 1, 0, buffer, 2, bytes, 1);
    // PSU 4 is absent, so this covers a refused transfer: it still prints its line, with no data
    // between the colon and the status, hence the two spaces expected below.
    PMBus_req_block(block.data(), 0xDA, 4, 1, buffer, 0, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PMBus_req_block PSU 0 command 0xda read 4: 41424344 status 0x00\n"
              "PMBus_req_block PSU 1 command 0xb0 write 2: feed status 0x00\n"
              "PMBus_req_block PSU 4 command 0xda read 1:  status 0x02\n");
    // The marker only asks for the lines: they outlive its removal.
    EXPECT_EQ(board.read(debugFile()), "");

    // Removing the marker switches the lines off again from the next transfer, and that transfer
    // must not bring the file back.
    std::filesystem::remove(board.at(debugFile()));
    testing::internal::CaptureStderr();
    PMBus_req_block(block.data(), 0xDA, 0, 4, buffer, 0, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(board.at(debugFile())));
    std::vector<bool> debug;
    for (const auto& call : board.calls("PMBus_req_block")) {
        debug.push_back(call["debug"].get<bool>());
    }
    // The five transfers in call order: one before the marker existed, three while it did,
    // including the refused one, and one after its removal.
    EXPECT_EQ(debug, (std::vector<bool>{false, true, true, true, false}));
}

} // namespace
