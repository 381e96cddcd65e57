// The regulator table: which record is taken, what its entries give, and
// every way a record is refused.

#include "board.hpp"
#include "powerpelma.h"
#include "testing/capture.hpp"
#include "vrconfig.hpp"

#include <array>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using bmc::testing::CapturedOutput;
using bmc::wattgauge::test::MonitorBoard;

// One configuration text, parsed for planar type 5 into an empty table, with what must come back.
struct Case
{
    const char* what;
    std::string text;
    int result;
    // Stays 0 for a refused record, since the test then expects an untouched table.
    std::size_t filled;     // entries with a regulator, from the start
    VrI2cInfo first;        // the first entry, when filled
    const char* stderrText; // on standard error (nullptr: nothing there)
};

// Both parts are pasted in as raw JSON, so a case can give an id that is a fraction, a boolean or
// out of range, or entries that are not objects.
std::string record(const std::string& id, const std::string& entries)
{
    return R"({"planarId": )" + id + R"(, "vri2cCfg": [)" + entries + "]}";
}

// Equal to the first entry of MonitorBoard::table(), so the cases built from either expect the
// same first entry, {4, 0xc0, 0x8b}.
const std::string vr = R"({"bus": 4, "address": "0xc0", "cmd": "0x8b"})";

// Two kinds of bad input are told apart. An unusable planarId costs just its own record, and the
// search goes on to the next; a bad entry or list in the record that matches refuses the
// configuration with -1.
TEST(VrConfig, TheFirstRecordOfThePlanarTypeFillsTheTable)
{
    updateSeverity(6);
    // The out-of-range values are ones that a plain cast would turn into something plausible:
    // address 0x160 would become 0x60, bus 256 would become 0, and planarId 65541 would become 5,
    // the board's own type. The cmd "100" is read as hexadecimal, 256, and so is too large for a
    // byte. Where two records match, the second holds different values, so taking it instead would
    // show.
    const Case cases[] = {
        {"records for 3 and 5",
         "[" + record("3", R"({"bus": 9, "address": "1", "cmd": "2"})") + "," + record("5", vr) +
             "]",
         0,
         1,
         {4, 0xc0, 0x8b},
         nullptr},
        {"fourteen entries: the first twelve",
         MonitorBoard::table(14),
         0,
         12,
         {4, 0xc0, 0x8b},
         nullptr},
        {"three entries", MonitorBoard::table(3), 0, 3, {4, 0xc0, 0x8b}, nullptr},
        {"prefixes and case",
         "[" + record("5", R"({"bus": 7, "address": "C2", "cmd": "0X8D"})") + "]",
         0,
         1,
         {7, 0xc2, 0x8d},
         nullptr},
        {"a whole planarId and bus written with a fraction",
         "[" + record("5.0", R"({"bus": 4.0, "address": "c0", "cmd": "8b"})") + "]",
         0,
         1,
         {4, 0xc0, 0x8b},
         nullptr},
        {"skipped: not objects, no planarId, planarId as text",
         R"([1, "x", {"vri2cCfg": []}, {"planarId": "5", "vri2cCfg": []}, )" + record("5", vr) +
             "]",
         0,
         1,
         {4, 0xc0, 0x8b},
         nullptr},
        {"records as the values of an object, in file order",
         R"({"z": )" + record("5", vr) + R"(, "a": )" +
             record("5", R"({"bus": 1, "address": "2", "cmd": "3"})") + "}",
         0,
         1,
         {4, 0xc0, 0x8b},
         nullptr},
        {"no record for the planar type", "[" + record("3", vr) + "]", -1, 0, {}, nullptr},
        {"an empty list", "[]", -1, 0, {}, nullptr},
        {"address without hexadecimal digits",
         "[" + record("5", R"({"bus": 4, "address": "zz", "cmd": "0x8b"})") + "]",
         -1,
         0,
         {},
         "parsing config file: address \"zz\" holds no hexadecimal number\n"},
        {"address past a byte is not cut to one",
         "[" + record("5", R"({"bus": 4, "address": "0x160", "cmd": "0x8b"})") + "]",
         -1,
         0,
         {},
         "parsing config file: address \"0x160\" does not fit its field\n"},
        {"cmd past a byte",
         "[" + record("5", R"({"bus": 4, "address": "c0", "cmd": "100"})") + "]",
         -1,
         0,
         {},
         "parsing config file: cmd"},
        {"bus past 255",
         "[" + record("5", R"({"bus": 256, "address": "c0", "cmd": "8b"})") + "]",
         -1,
         0,
         {},
         "parsing config file: bus 256 is not a whole number 0-255\n"},
        {"negative bus",
         "[" + record("5", R"({"bus": -1, "address": "c0", "cmd": "8b"})") + "]",
         -1,
         0,
         {},
         "parsing config file: bus -1"},
        // Another platform's record with an id no planar type can have is
        // passed over, and the records after it are still read.
        {"planarId past 65535, then the board's record",
         "[" + record("70000", R"({"bus": 9, "address": "1", "cmd": "2"})") + "," +
             record("5", vr) + "]",
         0,
         1,
         {4, 0xc0, 0x8b},
         "ParseVrCfgData: record skipped: planarId 70000 is not a whole number 0-65535\n"},
        {"planarId 65541 does not stand for 5",
         "[" + record("65541", vr) + "]",
         -1,
         0,
         {},
         "ParseVrCfgData: record skipped: planarId 65541 is not a whole number 0-65535\n"},
        {"negative planarId, then the board's record",
         "[" + record("-1", R"({"bus": 9, "address": "1", "cmd": "2"})") + "," + record("5", vr) +
             "]",
         0,
         1,
         {4, 0xc0, 0x8b},
         "ParseVrCfgData: record skipped: planarId -1"},
        {"planarId with a fraction, then the board's record",
         "[" + record("3.5", R"({"bus": 9, "address": "1", "cmd": "2"})") + "," + record("5", vr) +
             "]",
         0,
         1,
         {4, 0xc0, 0x8b},
         "ParseVrCfgData: record skipped: planarId 3.5"},
        {"planarId true, then the board's record",
         "[" + record("true", R"({"bus": 9, "address": "1", "cmd": "2"})") + "," + record("5", vr) +
             "]",
         0,
         1,
         {4, 0xc0, 0x8b},
         "ParseVrCfgData: record skipped: planarId true"},
        {"bus as text",
         "[" + record("5", R"({"bus": "4", "address": "c0", "cmd": "8b"})") + "]",
         -1,
         0,
         {},
         "parsing config file: bus"},
        {"address as a number",
         "[" + record("5", R"({"bus": 4, "address": 192, "cmd": "8b"})") + "]",
         -1,
         0,
         {},
         "parsing config file: address 192 is not a string\n"},
        {"a missing key",
         "[" + record("5", R"({"bus": 4, "address": "c0"})") + "]",
         -1,
         0,
         {},
         "parsing config file: "},
        {"an entry that is no object",
         "[" + record("5", "7") + "]",
         -1,
         0,
         {},
         "parsing config file: vri2cCfg entry 7 is not an object\n"},
        {"no regulator list", R"([{"planarId": 5}])", -1, 0, {}, "parsing config file: "},
        {"a regulator list that is no list",
         R"([{"planarId": 5, "vri2cCfg": {}}])",
         -1,
         0,
         {},
         "parsing config file: vri2cCfg is not an array\n"},
        {"malformed JSON", "[" + record("5", vr), -1, 0, {}, "parsing config file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case, so entries filled by an earlier case cannot pass for this one's.
        std::array<VrI2cInfo, WATTGAUGE_VR_COUNT> table{};
        CapturedOutput err(STDERR_FILENO);
        EXPECT_EQ(bmc::wattgauge::parseVrConfig(c.text, 5, table), c.result);
        std::size_t filled = 0;
        // Address 0 marks an entry without a regulator; no accepted record in the cases uses it.
        // The size check ends the count when the table is full, as with the fourteen-entry case.
        while (filled < table.size() && table[filled].address != 0) {
            ++filled;
        }
        EXPECT_EQ(filled, c.filled);
        // What follows the filled entries must be zero in all three fields. For a refused text
        // this covers the whole table.
        for (std::size_t i = filled; i < table.size(); ++i) {
            EXPECT_EQ(table[i].bus | table[i].address | table[i].cmd, 0) << "entry " << i;
        }
        // Refused cases have no first entry to compare.
        if (c.filled > 0) {
            EXPECT_EQ(table[0].bus, c.first.bus);
            EXPECT_EQ(table[0].address, c.first.address);
            EXPECT_EQ(table[0].cmd, c.first.cmd);
        }
        const std::string text = err.text();
        // A successful parse may still log skipped records, so success rules out the error prefix
        // and not other output. The same holds for a case without an expected text: a record for
        // another planar type is logged without counting as an error.
        if (c.stderrText == nullptr || c.result == 0) {
            EXPECT_EQ(text.find("parsing config file: "), std::string::npos) << text;
        }
        if (c.stderrText == nullptr) {
        } else {
            EXPECT_NE(text.find(c.stderrText), std::string::npos) << text;
        }
    }
}

// Uses a record for type 3 ahead of fourteen entries for type 5, so both the passed-over record
// and the cut at twelve show in one log.
TEST(VrConfig, OtherRecordsAreLoggedAndTheTwelfthEntryIsTheLast)
{
    // These tests have no fixture, so each sets the level its expected messages need and does not
    // depend on the test that ran before.
    updateSeverity(6);
    std::array<VrI2cInfo, WATTGAUGE_VR_COUNT> table{};
    CapturedOutput err(STDERR_FILENO);
    // substr(1) drops the opening bracket of the generated array, so its record and closing
    // bracket continue the list begun here.
    ASSERT_EQ(bmc::wattgauge::parseVrConfig(
                  "[" + record("3", vr) + "," + MonitorBoard::table(14).substr(1), 5, table),
              0);
    EXPECT_EQ(err.count("ParseVrCfgData:platform_Id: 3 is not equal to planar_id :5"), 1u);
    // One line for each entry taken; the thirteenth and fourteenth are not logged.
    EXPECT_EQ(err.count("ParseVrCfgData: bus : "), 12u);
    // Entry 11 of the generated table has bus 4 + 11 / 6 = 5 and address 0xc0 + 2 * 5 = 0xca, so
    // the table ends with the twelfth entry in file order.
    EXPECT_EQ(table[11].bus, 5);
    EXPECT_EQ(table[11].address, 0xca);
}

TEST(VrConfig, TheTableFileIsReadUnderThePathRoot)
{
    updateSeverity(6);
    // The board writes no regulator table of its own, so the first call below meets a missing
    // file.
    MonitorBoard board;
    std::array<VrI2cInfo, WATTGAUGE_VR_COUNT> table{};
    {
        CapturedOutput err(STDERR_FILENO);
        // A file that cannot be opened gives the same -1 as a refused text; the log line is what
        // tells them apart.
        EXPECT_EQ(bmc::wattgauge::ParseVrCfgData(5, table), -1);
        EXPECT_EQ(err.count("ParseVrCfgData  vr config file open failed"), 1u);
    }
    // The same call succeeds once the file exists, so the earlier failure is not remembered.
    board.vrTable(MonitorBoard::table(2));
    EXPECT_EQ(bmc::wattgauge::ParseVrCfgData(5, table), 0);
    // The second generated entry has address 0xc0 + 2 * 1 = 0xc2, which shows that the file's
    // contents reached the table.
    EXPECT_EQ(table[1].address, 0xc2);
}

} // namespace
