// nicbayd's core on a board of its own: the slot table read from its file,
// the mask, the slot operations on the simulated CPLD and slot controllers,
// and the slot thread driven through simulated seconds.

#include "gatectl.h"
#include "operations.hpp"
#include "platformtest/board.hpp"
#include "slots.hpp"
#include "slotthread.hpp"

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace bmc::nicbayd;
using bmc::platformtest::TempBoard;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// What the daemon prints, both streams in one, in order.
class Lines
{
public:
    // stream_ is the last member, so the initialisers of buffer_ and size_ have run before
    // open_memstream gets their addresses. Both print streams share it, which keeps errors and
    // debug lines in the order they were printed.
    Lines() : stream_(::open_memstream(&buffer_, &size_)) { print.out = print.err = stream_; }
    ~Lines()
    {
        // Closing comes first, since it still writes to the buffer; afterwards the buffer belongs
        // to the caller and has to be freed.
        std::fclose(stream_);
        std::free(buffer_);
    }
    // A copy would close the stream and free the buffer a second time.
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    std::string text()
    {
        // buffer_ and size_ are up to date only after a flush, and later output may move the
        // buffer, so the text is returned as a copy.
        std::fflush(stream_);
        return {buffer_, size_};
    }
    std::size_t count(const std::string& what)
    {
        const std::string all = text();
        std::size_t n = 0;
        // The search resumes one character after a hit, so overlapping matches count too.
        for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) {
            ++n;
        }
        return n;
    }
    // The position of `what` in the output (npos when absent).
    std::size_t at(const std::string& what, std::size_t from = 0)
    {
        return text().find(what, from);
    }
    // Writes into the daemon's own output stream, which lets a test place its marks between the
    // printed lines.
    void add(const std::string& line) { std::fputs(line.c_str(), stream_); }

    Printer print;

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

// The simulated board's CPLD and slot controllers.
class Board : public TempBoard
{
public:
    Board()
    {
        // The library makes its state files on first use.
        uint8_t byte = 0;
        // Without these two calls the files that poke opens might not exist yet, as poke does not
        // create them.
        CpldTallywireVexoPlusCmd(4, 1, &byte);
        cpld_read_bit(1, &byte);
    }
    void reply(int link, int command, uint8_t value) const
    {
        // A link has 256 reply bytes, one per command: link 3, command 4 is at offset 256 * 3 + 4
        // = 772.
        poke("tallywire", 256 * link + command, value);
    }
    void failLink(int link, bool fail) const { poke("tallywire-fail", link, fail ? 1 : 0); }
    void failNumber(int number, bool fail) const { poke("fail", number, fail ? 1 : 0); }
    // A failed assertion in a helper like this one marks the test as failed but returns from the
    // helper only; the test body goes on.
    void bit(int number, int value) const { ASSERT_EQ(cpld_write_bit(number, value), 0); }
    int byte(int number) const
    {
        uint8_t value = 0;
        // -1 stands for a failed read, which no stored byte can equal.
        return cpld_read_byte(number, &value) == 0 ? value : -1;
    }
    // Commands sent on a link (the stand-in's counter).
    uint32_t sent(int link, int command) const
    {
        const std::string counts = read("/run/bmcsim/cpld/tallywire-count");
        // Counters are four bytes wide in the same link and command order as the replies: link 3,
        // command 10 starts at 4 * (768 + 10) = 3112. A file that ends before the counter means
        // nothing was counted.
        const std::size_t at = 4 * (256 * static_cast<std::size_t>(link) + command);
        if (counts.size() < at + 4) {
            return 0;
        }
        uint32_t n = 0;
        // The low byte is stored first, so the loop starts at the highest one: stored bytes 02 01
        // 00 00 give 0x0102 = 258.
        for (int i = 3; i >= 0; --i) {
            n = (n << 8) | static_cast<uint8_t>(counts[at + i]);
        }
        return n;
    }
    void config(const std::string& text) const { write(slotConfigPath, text); }

private:
    void poke(const std::string& file, off_t offset, uint8_t value) const
    {
        // Opened without creating or truncating, so a missing state file fails the assertion and
        // the bytes around the offset are kept.
        const int fd = ::open(at("/run/bmcsim/cpld/" + file).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << file;
        ASSERT_EQ(::pwrite(fd, &value, 1, offset), 1);
        ::close(fd);
    }
};

// The links 3, 5, 7 and 9 recur throughout the tests: they are mask bits 0x04, 0x10, 0x40 and
// 0x100, and with inventoryBase 1683 their inventory bytes are 1686, 1688, 1690 and 1692.
const std::string fourSlots = R"([{"planarId": 179, "slconfig": [
    {"i2cBus": 14, "slIndex": 3, "slotNo": 1}, {"i2cBus": 15, "slIndex": 5, "slotNo": 2},
    {"i2cBus": 16, "slIndex": 7, "slotNo": 3}, {"i2cBus": 17, "slIndex": 9, "slotNo": 4}]}])";

// Entry i gets bus i, link i + 1 and slot number i, so link 0 is not used: entries(0, 2) describes
// links 1 and 2.
std::string entries(int first, int count)
{
    std::string out;
    for (int i = first; i < first + count; ++i) {
        out += (out.empty() ? "" : ",") + std::string(R"({"i2cBus": )") + std::to_string(i) +
               R"(, "slIndex": )" + std::to_string(i + 1) + R"(, "slotNo": )" + std::to_string(i) +
               "}";
    }
    return out;
}

// The id is pasted in as it is, so a case can pass a number or a quoted text.
std::string platform(const std::string& id, const std::string& slots)
{
    return R"({"planarId": )" + id + R"(, "slconfig": [)" + slots + "]}";
}

// (slIndex, i2cBus, slotNo) of the filled records.
using Filled = std::vector<std::tuple<int, int, int>>;

Filled filled(const SlotTable& table)
{
    Filled out;
    for (const auto& r : table) {
        // The -1 that fillSlots stores marks a filled record. This works only until an inventory
        // update records a presence there.
        if (r.lastInventoryPresence == -1) {
            out.emplace_back(r.slIndex, r.i2cBus, r.slotNo);
        }
    }
    return out;
}

// One configuration text with the expected result. The records are compared in table order; the
// printed texts only have to occur somewhere in the output.
struct ConfigCase
{
    const char* name;
    std::string text; // empty: no file
    int result;
    Filled records;
    std::vector<std::string> printed;
};

// The records that entries(0, count) should give, starting at record 0.
Filled firstOf(int count)
{
    Filled out;
    for (int i = 0; i < count; ++i) {
        out.emplace_back(i + 1, i, i);
    }
    return out;
}

// Some numbers are chosen to look valid once cut to a narrower type: 65715 - 65536 is 179, the
// expected board, and 261 - 256 is link 5. They must be rejected rather than wrapped. Several
// cases put a good entry behind the bad one, which shows that the loop goes on after a skip.
const std::vector<ConfigCase> configCases = {
    {"four slots",
     fourSlots,
     0,
     {{3, 14, 1}, {5, 15, 2}, {7, 16, 3}, {9, 17, 4}},
     {"platformID = 179\n", "NICBAY[3] Tallywire[9] Bus[0x11] SlotNum[4]\n"}},
    {"another board",
     "[" + platform("180", entries(0, 2)) + "]",
     0,
     {},
     {"platformID = 180\n", "planarIdnum 180is not equal to platformId 179\n"}},
    {"no planarId", R"([{"slconfig": []}, 3, "x"])", 0, {}, {}},
    {"slot entry without slotNo",
     "[" + platform("179", entries(0, 1) + R"(, {"i2cBus": 1, "slIndex": 2}, )" + entries(2, 1)) +
         "]",
     0,
     {{1, 0, 0}, {3, 2, 2}},
     {"slot entry 2 of planarId 179 skipped: \"slotNo\" is missing\n"}},
    {"missing file", "", -1, {}, {"config file open failed \n"}},
    {"slIndex 261 is no byte",
     "[" + platform("179", R"({"i2cBus": 1, "slIndex": 261, "slotNo": 1}, )" + entries(4, 1)) + "]",
     0,
     {{5, 4, 4}},
     {"slot entry 1 of planarId 179 skipped: \"slIndex\" is not a whole number 0-255\n"}},
    {"fraction and boolean",
     "[" +
         platform("179", R"({"i2cBus": 1, "slIndex": 2.5, "slotNo": 1},
                             {"i2cBus": true, "slIndex": 2, "slotNo": 1}, )" +
                             entries(6, 1)) +
         "]",
     0,
     {{7, 6, 6}},
     {"\"slIndex\" is not a whole number", "\"i2cBus\" is not a whole number"}},
    {"planarId 65715 is not board 179",
     "[" + platform("65715", entries(0, 2)) + "]",
     0,
     {},
     {"platform object 0 skipped: \"planarId\" is not a whole number 0-65535\n"}},
    {"planarId as text",
     "[" + platform("\"179\"", entries(0, 2)) + "]",
     0,
     {},
     {"planerId is not valid\n"}},
    {"thirteen entries",
     "[" + platform("179", entries(0, 13)) + "]",
     0,
     firstOf(12),
     {"slot entry 13 of planarId 179 ignored: the table holds 12 slots\n"}},
    {"two matching objects",
     "[" + platform("179", entries(0, 2)) + "," + platform("180", entries(5, 1)) + "," +
         platform("179", entries(2, 2)) + "]",
     0,
     firstOf(4),
     {}},
    {"object at the top",
     R"({"board": )" + platform("179", entries(0, 1)) + "}",
     0,
     firstOf(1),
     {}},
    {"matching object without slconfig",
     R"([{"planarId": 179}])",
     0,
     {},
     {"platform object 0 skipped: no \"slconfig\" list\n"}},
    {"malformed JSON",
     "[" + platform("179", entries(0, 2)),
     0,
     {},
     {"slot configuration is not valid JSON"}},
};

TEST(SlotConfig, ReadsTheSlotsOfBoard179AndSkipsWhatIsBad)
{
    for (const auto& c : configCases) {
        SCOPED_TRACE(c.name);
        // A new board for each case keeps the file of one case from being read by the next, which
        // the missing-file case depends on.
        Board board;
        if (!c.text.empty()) {
            board.config(c.text);
        }
        Lines lines;
        lines.print.verbose = true;
        SlotTable table{};
        EXPECT_EQ(readSlotConfig(table, board.at(slotConfigPath), platformId, lines.print),
                  c.result);
        EXPECT_EQ(filled(table), c.records);
        for (const auto& text : c.printed) {
            EXPECT_THAT(lines.text(), HasSubstr(text));
        }
        // Unfilled records are left as they were: all zero.
        for (std::size_t i = c.records.size(); i < table.size(); ++i) {
            EXPECT_EQ(table[i].slIndex, 0);
        }
    }
}

TEST(SlotConfig, AMissingFileFailsEveryTimeAndKeepsTheTable)
{
    Board board;
    Lines lines;
    SlotTable table{};
    board.config(fourSlots);
    ASSERT_EQ(readSlotConfig(table, board.at(slotConfigPath), platformId, lines.print), 0);
    ::unlink(board.at(slotConfigPath).c_str());
    // A value the read does not write, so finding it again after the two failed reads shows the
    // table was left alone.
    table[0].presence = 1;
    EXPECT_EQ(readSlotConfig(table, board.at(slotConfigPath), platformId, lines.print), -1);
    EXPECT_EQ(readSlotConfig(table, board.at(slotConfigPath), platformId, lines.print), -1);
    EXPECT_EQ(filled(table).size(), 4u);
    EXPECT_EQ(table[0].presence, 1);
}

TEST(BitMask, OneBitPerOccupiedLinkUpTo16AndPublishedOnlyOnChange)
{
    SlotTable table{};
    for (auto& r : table) {
        // The default presence is 0, which is a card's code; an empty slot has to say noCard.
        r.presence = noCard;
    }
    // The values follow the member order of SlotRecord: link, bus, slot number, presence, policy,
    // links, last recorded presence.
    table[0] = {3, 0, 0, 1, 0, 0, -1};
    table[1] = {5, 0, 0, 2, 0, 0, -1};
    table[2] = {20, 0, 0, 1, 0, 0, -1}; // beyond the 16 bits
    table[3] = {7, 0, 0, noCard, 0, 0, -1};
    table[4] = {0, 0, 0, 1, 0, 0, 0}; // unfilled
    // Links 3 and 5 give 0x04 | 0x10. Link 20 is out of range, link 7 has no card, and the last
    // record has no link although its presence reads as a card.
    EXPECT_EQ(slotBitMask(table), 0x14);

    Lines lines;
    std::vector<uint16_t> delivered;
    BitMaskPublisher publisher([&](uint16_t m) { delivered.push_back(m); }, lines.print);
    // Equals the publisher's initial value, so it is missing from the delivered list below.
    publisher.publishBitMask(0);
    publisher.computeSlotBitMask(table);
    publisher.computeSlotBitMask(table);
    // A card on link 7 adds 0x40, which takes the mask from 0x14 to 0x54.
    table[3].presence = 1;
    publisher.computeSlotBitMask(table);
    EXPECT_THAT(delivered, ElementsAre(0x14, 0x54));
    EXPECT_EQ(lines.text(), "BitMask Changded: 0x14\nBitMask Changded: 0x54\n");
    EXPECT_EQ(publisher.lastPublished(), 0x54);
}

// The four-slot table, read as the slot thread reads it.
class Operations : public ::testing::Test
{
protected:
    void SetUp() override
    {
        board.config(fourSlots);
        ASSERT_EQ(readSlotConfig(table, board.at(slotConfigPath), platformId, lines.print), 0);
    }
    Board board;
    Lines lines;
    SlotTable table{};
    // Declared after the table and the lines because it keeps references to both. That is also why
    // a test can turn verbose on later and still affect this object.
    SlotOperations ops{table, lines.print};
};

TEST_F(Operations, PresenceAndPolicyFromTheRepliesAndOnlyFilledSlotsAsked)
{
    // The expected codes fit bits 4-1 of the reply: 0x02 gives 1, 0x06 gives 3 and 0x1E gives 15,
    // no card.
    board.reply(3, 4, 0x02); // card, presence 1
    board.reply(3, 2, 0x08); // already policy 1
    board.reply(5, 4, 0x06); // card, presence 3, policy 0
    board.reply(7, 4, 0x1E); // no card
    EXPECT_FALSE(ops.pollSlotPresence(true));
    EXPECT_EQ(table[0].presence, 1);
    EXPECT_EQ(table[1].presence, 3);
    EXPECT_EQ(table[2].presence, noCard);
    // Link 9 was given no reply; its slot counts as empty without making the poll fail.
    EXPECT_EQ(table[3].presence, noCard);
    for (std::size_t i = 4; i < table.size(); ++i) {
        EXPECT_EQ(table[i].presence, noCard) << i; // unfilled: no card, no failure
    }
    EXPECT_EQ(board.sent(3, 2), 1u);

    ops.applySlotPowerPolicy();
    EXPECT_EQ(board.sent(3, 10), 0u) << "policy 1 already";
    EXPECT_EQ(board.sent(5, 10), 1u);
    EXPECT_EQ(board.sent(7, 10), 0u) << "no card";
    EXPECT_EQ(board.sent(7, 2), 1u) << "only the presence poll asked it";
    EXPECT_EQ(table[1].powerPolicy, 1);

    // The stored policy is set back to 0 and the link then fails, so neither the query nor the set
    // can succeed. The command counter still rises to 2, because it counts commands sent and not
    // commands that worked.
    board.reply(5, 2, 0x00);
    board.failLink(5, true);
    lines.print.verbose = true;
    ops.applySlotPowerPolicy();
    EXPECT_EQ(board.sent(5, 10), 2u) << "a failed query is taken as another policy";
    EXPECT_THAT(lines.text(), HasSubstr("failed to set NICBAY[1] Power_Policy[1]\n"));
    EXPECT_THAT(lines.text(), HasSubstr("set NICBAY[1] Power_Policy[0->1->?]\n"));
}

TEST_F(Operations, FailedQueriesCountAsNoCard)
{
    for (int link : {3, 5, 7, 9}) {
        board.reply(link, 4, 0x02);
    }
    board.failLink(7, true);
    // One failed link makes the whole poll return true, yet the slot on link 5 still gets its
    // presence.
    EXPECT_TRUE(ops.pollSlotPresence(false));
    EXPECT_EQ(table[1].presence, 1);
    EXPECT_EQ(table[2].presence, noCard);
    for (int link : {3, 5, 9}) {
        board.failLink(link, true);
    }
    EXPECT_TRUE(ops.pollSlotPresence(false));
    for (const auto& r : table) {
        EXPECT_EQ(r.presence, noCard);
    }
}

TEST_F(Operations, InventoryIsWrittenWhileTheHostIsOffAndCheckedWhileItRuns)
{
    board.reply(5, 4, 0x06); // presence 3
    ASSERT_FALSE(ops.pollSlotPresence(false));
    board.bit(gateBit, 0);
    EXPECT_FALSE(ops.updateFocpInventory());
    // Link 5 has its byte at 1683 + 5. The value is the shown bit 0x80, link field 0 and presence
    // 3; an empty slot gives 0x80 | 0x0F = 0x8F.
    EXPECT_EQ(board.byte(1688), 0x83);
    EXPECT_EQ(board.byte(1686), 0x8F);
    EXPECT_THAT(lines.text(),
                HasSubstr("set CPLD FOCP5 inventory Unhide[1] Num_of_links[0x0] Presence[0x3]\n"));
    // Unfilled records pass as well, since changed() needs a link.
    for (const auto& r : table) {
        EXPECT_FALSE(SlotOperations::changed(r));
    }

    // Host running: the bytes are only checked; one that matches what the
    // write would store is taken as recorded, another is not.
    board.reply(5, 4, 0x02);
    board.reply(3, 4, 0x02);
    ASSERT_FALSE(ops.pollSlotPresence(false));
    board.bit(gateBit, 1);
    // What a write would store for presence 1 on link 5. Link 3 also moved to presence 1, but its
    // byte is left at 0x8F, so one slot matches and the other does not.
    ASSERT_EQ(cpld_write_byte(1688, 0x81), 0);
    EXPECT_FALSE(ops.updateFocpInventory());
    EXPECT_EQ(board.byte(1686), 0x8F) << "nothing written";
    EXPECT_EQ(table[1].lastInventoryPresence, 1);
    // The mismatch leaves the recorded presence at its old value, so the slot still counts as
    // changed.
    EXPECT_EQ(table[0].lastInventoryPresence, noCard);
    EXPECT_THAT(lines.text(), HasSubstr("skipped - CPLD FOCP5 inventory"));

    // Gate unreadable: checked too.
    board.failNumber(gateBit, true);
    EXPECT_FALSE(ops.updateFocpInventory());
    EXPECT_EQ(board.byte(1686), 0x8F);
    EXPECT_TRUE(SlotOperations::changed(table[0]));
}

TEST_F(Operations, AByteThatCouldNotBeWrittenOrReadIsTriedAgain)
{
    board.reply(3, 4, 0x02);
    ASSERT_FALSE(ops.pollSlotPresence(false));
    board.bit(gateBit, 0);
    // 1686 is the inventory byte of link 3, so the other three slots can still be written.
    board.failNumber(1686, true);
    EXPECT_TRUE(ops.updateFocpInventory());
    EXPECT_THAT(lines.text(), HasSubstr("failed to update CPLD FOCP3 inventory rc=-5\n"));
    EXPECT_TRUE(SlotOperations::changed(table[0])) << "a failed write stays to be done";
    board.failNumber(1686, false);
    EXPECT_FALSE(ops.updateFocpInventory());
    EXPECT_EQ(board.byte(1686), 0x81);

    // A failed read of the first slot's byte, not only the last one's.
    board.reply(3, 4, 0x1E);
    ASSERT_FALSE(ops.pollSlotPresence(false));
    board.bit(gateBit, 1);
    board.failNumber(1686, true);
    EXPECT_TRUE(ops.updateFocpInventory());
    EXPECT_THAT(lines.text(), HasSubstr("failed to read CPLD FOCP3 inventory rc=-5\n"));
}

TEST_F(Operations, NothingChangedWritesNothingButStillReleasesTheHold)
{
    board.bit(gateBit, 0);
    // The first update records the four empty slots, so the second one finds no change.
    ASSERT_FALSE(ops.pollSlotPresence(false));
    EXPECT_FALSE(ops.updateFocpInventory());
    const std::string after = lines.text();
    board.bit(holdS5Bit, 1); // set by someone else
    EXPECT_FALSE(ops.updateFocpInventory());
    EXPECT_EQ(board.byte(holdS5Bit), 0);
    // The old text plus this one line shows that no inventory line was printed. The bit is cleared
    // although this object never set it.
    EXPECT_EQ(lines.text(), after + "clear CPLD OCP hold S5 bit\n");
}

struct HoldCase
{
    const char* name;
    int mode;
    bool heldBefore; // the daemon set the hold before
    int gate;        // -1: unreadable
    int bitBefore;
    int bitAfter;
    bool heldAfter;
};

// The hold is taken when the gate reads 0, and not when it reads 1 or cannot be read. Mode 0
// clears a set bit whoever set it, and with the gate at 1 too.
const HoldCase holdCases[] = {
    {"set-up begins with the host off", 1, false, 0, 0, 1, true},
    {"host powered", 1, false, 1, 0, 0, false},
    {"gate unreadable", 1, false, -1, 0, 0, false},
    {"already held", 1, true, 0, 1, 1, true},
    {"held but the bit was cleared", 1, true, 0, 0, 1, true},
    {"set-up ends", 0, true, 0, 1, 0, false},
    {"bit left set by another", 0, false, 1, 1, 0, false},
    {"nothing held", 0, false, 1, 0, 0, false},
};

TEST(HoldS5, ModesTable)
{
    for (const auto& c : holdCases) {
        SCOPED_TRACE(c.name);
        Board board;
        Lines lines;
        SlotTable table{};
        SlotOperations ops(table, lines.print);
        if (c.heldBefore) {
            board.bit(gateBit, 0);
            // The object's own flag has no setter, so a real step with the gate at 0 brings it
            // into the held state.
            ops.holdS5Step(1);
            ASSERT_TRUE(ops.holdS5Set());
        }
        // Set after that step, so the bit can disagree with the object's flag, as in the case
        // where the bit was cleared meanwhile.
        board.bit(holdS5Bit, c.bitBefore);
        // Written before the failure is switched on, because bit() asserts that its write
        // succeeds.
        board.bit(gateBit, c.gate < 0 ? 0 : c.gate);
        board.failNumber(gateBit, c.gate < 0);
        ops.holdS5Step(c.mode);
        EXPECT_EQ(board.byte(holdS5Bit), c.bitAfter);
        EXPECT_EQ(ops.holdS5Set(), c.heldAfter);
    }
}

TEST(HoldS5, AFailedWriteStillCountsAsTheStateAttempted)
{
    Board board;
    Lines lines;
    SlotTable table{};
    SlotOperations ops(table, lines.print);
    board.bit(gateBit, 0);
    board.failNumber(holdS5Bit, true);
    ops.holdS5Step(1);
    // The flag follows the attempt and not the result: the failed set counts as held, and the
    // failed clear counts as released.
    EXPECT_TRUE(ops.holdS5Set());
    EXPECT_THAT(lines.text(), HasSubstr("failed to set CPLD OCP hold S5 bit rc=-5\n"));
    ops.holdS5Step(0);
    EXPECT_FALSE(ops.holdS5Set());
    EXPECT_THAT(lines.text(), HasSubstr("failed to clear CPLD OCP hold S5 bit rc=-5\n"));
}

// Simulated seconds: each sleep is written into the output as "~N" and
// runs the actions due by then; the thread stops once `until` has passed.
class ScriptedPacer : public Pacer
{
public:
    ScriptedPacer(Lines& lines, int until) : lines_(lines), until_(until) {}

    bool sleep(int seconds) override
    {
        now += seconds;
        lines_.add("~" + std::to_string(seconds) + "\n");
        // The map is ordered by time, so the loop can end at the first action that is not yet due.
        // erase returns the following element, which keeps the iterator valid while actions are
        // removed.
        for (auto it = actions.begin(); it != actions.end() && it->first <= now;) {
            it->second();
            it = actions.erase(it);
        }
        // Tested after the actions, so stopWhen sees their effect. No real time passes in these
        // sleeps.
        if (now >= until_ || (stopWhen && stopWhen())) {
            stop();
        }
        return !stopping();
    }

    int now = 0;
    // A multimap, so several actions can share a second.
    std::multimap<int, std::function<void()>> actions;
    std::function<bool()> stopWhen;

private:
    Lines& lines_;
    int until_;
};

class Thread : public ::testing::Test
{
protected:
    void run(int until)
    {
        ScriptedPacer pacer(lines, until);
        // Moved out, so a second run in the same test would start without actions.
        pacer.actions = std::move(actions);
        pacer.stopWhen = stopWhen;
        BitMaskPublisher publisher([this](uint16_t m) { delivered.push_back(m); }, lines.print);
        SlotThread thread(slotConfigPath, publisher, pacer, lines.print);
        // Called directly on the test's own thread: it returns once the pacer has stopped, and the
        // results can be read without locking.
        thread.fp_main();
        elapsed = pacer.now;
    }
    // Simulated seconds slept between the first `a` and the next `b`.
    int secondsBetween(const std::string& a, const std::string& b)
    {
        const std::string all = lines.text();
        const auto from = all.find(a);
        // The search starts behind the first text, so passing the same text twice measures the gap
        // between its first two occurrences.
        const auto to = all.find(b, from + a.size());
        EXPECT_NE(from, std::string::npos) << a;
        EXPECT_NE(to, std::string::npos) << b;
        int seconds = 0;
        for (auto at = all.find('~', from); at != std::string::npos && at < to;
             at = all.find('~', at + 1)) {
            // A mark reads "~3" and a line end; stoi stops at the line end, so the rest of the
            // output does not matter.
            seconds += std::stoi(all.substr(at + 1));
        }
        return seconds;
    }

    Board board;
    Lines lines;
    std::vector<uint16_t> delivered;
    std::multimap<int, std::function<void()>> actions;
    std::function<bool()> stopWhen;
    int elapsed = 0;
};

TEST_F(Thread, FirstPassRunsItsStepsInOrderThenIdles)
{
    board.config(fourSlots);
    board.reply(3, 4, 0x02);
    board.reply(5, 4, 0x02);
    // This is the reply that stands for policy 1, so link 5 gets no set command below while link 3
    // gets one.
    board.reply(5, 2, 0x08);
    board.bit(gateBit, 0);
    run(20);
    const std::string hold = "set CPLD OCP hold S5 bit\n";
    const std::string mask = "BitMask Changded: 0x14\n";
    const std::string inventory = "set CPLD FOCP3 inventory";
    const std::string release = "clear CPLD OCP hold S5 bit\n";
    EXPECT_LT(lines.at("NICBAYCapable[1]\n"), lines.at(hold));
    EXPECT_LT(lines.at("fp_main started\n"), lines.at(hold));
    EXPECT_LT(lines.at(hold), lines.at("platformID = 179\n"));
    EXPECT_LT(lines.at("platformID = 179\n"), lines.at(mask));
    EXPECT_LT(lines.at(mask), lines.at(inventory));
    EXPECT_LT(lines.at(inventory), lines.at(release));
    // presenceStep sleeps 3 seconds after publishing and leaves a wait of 1 before the policy
    // step.
    EXPECT_EQ(secondsBetween(mask, inventory), 4);
    EXPECT_THAT(delivered, ElementsAre(0x14));
    EXPECT_EQ(board.sent(3, 10), 1u);
    EXPECT_EQ(board.sent(5, 10), 0u);
    EXPECT_EQ(board.byte(1686), 0x81);
    EXPECT_EQ(board.byte(1692), 0x8F);
    EXPECT_EQ(board.byte(holdS5Bit), 0);
    EXPECT_EQ(board.sent(3, 4), 1u) << "no re-check within 20 idle seconds";
}

TEST_F(Thread, AMissingFileIsReadThreeTimesFourSecondsApart)
{
    lines.print.verbose = true;
    run(20);
    const std::string failed = "config file open failed \n";
    EXPECT_EQ(lines.count(failed), 3u);
    // One sleep of 2 seconds and two waits of 1 second lie between the reads.
    EXPECT_EQ(secondsBetween(failed, failed), 4);
    // Starts one past the first message to find the second; the next line does the same to find
    // the third. The presence poll has to come after that last read.
    const auto second = lines.at(failed, lines.at(failed) + 1);
    EXPECT_LT(lines.at(failed, second + 1), lines.at("Nicbay count: 12\n"));
    // With no slots filled the mask is 0, the publisher's starting value, so nothing is delivered.
    EXPECT_TRUE(delivered.empty());
}

TEST_F(Thread, AFailingLinkIsPolledThreeTimesSixSecondsApartThenCountsEmpty)
{
    board.config(fourSlots);
    board.reply(3, 4, 0x02);
    board.reply(5, 4, 0x02);
    board.failLink(5, true);
    lines.print.verbose = true;
    run(30);
    EXPECT_EQ(lines.count("Nicbay count: 12\n"), 3u);
    // Two sleeps of 1 second and four waits of 1 second lie between the polls.
    EXPECT_EQ(secondsBetween("Nicbay count: 12\n", "Nicbay count: 12\n"), 6);
    EXPECT_EQ(board.sent(5, 4), 3u);
    // Link 9 comes after the failing link 5 in the table, so its count shows that a failure does
    // not cut the poll short.
    EXPECT_EQ(board.sent(9, 4), 3u);
    // Link 5 has a card in its reply but counts as empty after the last try, which leaves just the
    // bit of link 3.
    EXPECT_THAT(delivered, ElementsAre(0x04));
}

TEST_F(Thread, ACardInsertedThenRemovedChangesTheMaskTwiceAndGetsItsPolicy)
{
    board.config(fourSlots);
    board.reply(3, 4, 0x02);
    board.reply(5, 4, 0x02);
    board.bit(gateBit, 0);
    // The first pass ends at second 4 and the re-check follows 30 idle seconds later, at 34, where
    // this card is found. Handling it takes one more second, so the next re-check is at 65 and
    // finds the removal made at 60.
    actions.emplace(20, [this] { board.reply(7, 4, 0x02); });
    actions.emplace(60, [this] { board.reply(7, 4, 0x1E); });
    run(100);
    EXPECT_THAT(delivered, ElementsAre(0x14, 0x54, 0x14));
    EXPECT_THAT(lines.text(), HasSubstr("FOCP[2] Presence[0x0f->0x01]\n"));
    EXPECT_THAT(lines.text(), HasSubstr("FOCP[2] Presence[0x01->0x0f]\n"));
    EXPECT_EQ(board.sent(7, 10), 1u) << "the new card got power policy 1";
    EXPECT_EQ(board.byte(1690), 0x8F) << "and its inventory, now empty again";
    EXPECT_EQ(lines.count("set CPLD FOCP7 inventory Unhide[1] Num_of_links[0x0] Presence[0x1]"),
              1u);
    // Quiet re-checks in between write nothing and print no change.
    EXPECT_EQ(lines.count("FOCP[2] Presence["), 2u);
    // A change in one slot has the bytes of unchanged slots written again too, so link 3 is
    // counted three times.
    EXPECT_EQ(lines.count("set CPLD FOCP3 inventory"), 3u); // first pass and the two changes
}

TEST_F(Thread, WhileTheHostRunsTheBytesAreOnlyCheckedAndTheFirstRecheckReportsEverySlot)
{
    board.config(fourSlots);
    board.reply(3, 4, 0x02);
    board.bit(gateBit, 1);
    // Long enough for the one re-check at second 34. The stored bytes were not prepared, so the
    // first pass could record nothing and the recorded presence is still -1, printed as
    // 0xffffffff.
    run(40);
    EXPECT_EQ(lines.count("set CPLD OCP hold S5 bit"), 0u);
    EXPECT_EQ(lines.count("set CPLD FOCP"), 0u);
    EXPECT_THAT(lines.text(), HasSubstr("FOCP[0] Presence[0xffffffff->0x01]\n"));
    EXPECT_THAT(lines.text(), HasSubstr("FOCP[3] Presence[0xffffffff->0x0f]\n"));
    // The re-check computes the same mask again, and the publisher drops it.
    EXPECT_THAT(delivered, ElementsAre(0x04));
}

TEST_F(Thread, WithTheHostRunningACardPulledBeforeItWasRecordedLeavesTheMaskToo)
{
    board.config(fourSlots);
    board.reply(3, 4, 0x02);
    board.reply(5, 4, 0x02);
    board.bit(gateBit, 1);
    // These are the bytes a write would have stored for the first state: cards on links 3 and 5,
    // none on 7 and 9. The check in the first pass therefore takes the four slots as recorded.
    for (const auto& [n, v] : {std::pair{1686, 0x81}, {1688, 0x81}, {1690, 0x8F}, {1692, 0x8F}}) {
        ASSERT_EQ(cpld_write_byte(n, v), 0);
    }
    actions.emplace(20, [this] { board.reply(7, 4, 0x02); });
    actions.emplace(60, [this] { board.reply(7, 4, 0x1E); });
    run(100);
    // The new card cannot be recorded while the host runs, so the way back
    // to the recorded presence is no change of the records: the mask still
    // follows.
    EXPECT_THAT(delivered, ElementsAre(0x14, 0x54, 0x14));
    EXPECT_EQ(board.byte(1690), 0x8F);
    // Sent when the re-check at second 34 finds the card; the one at 65 sees no changed record and
    // does not go through the policy step.
    EXPECT_EQ(board.sent(7, 10), 1u);
}

TEST_F(Thread, StoppingReleasesTheHoldTheDaemonSet)
{
    board.config(fourSlots);
    board.bit(gateBit, 0);
    // The hold is set before the pacer's first sleep, so the run ends at that sleep, 3 seconds in.
    // The limit of 1000 below is not reached.
    stopWhen = [this] { return board.byte(holdS5Bit) == 1; };
    run(1000);
    EXPECT_LT(elapsed, 10) << "stopped during the first pass";
    // The inventory step was not reached, so the bit was cleared by the release at the end of
    // fp_main.
    EXPECT_EQ(board.byte(holdS5Bit), 0);
    EXPECT_EQ(lines.count("clear CPLD OCP hold S5 bit\n"), 1u);
    EXPECT_THAT(lines.text(), Not(HasSubstr("set CPLD FOCP")));
}

} // namespace
