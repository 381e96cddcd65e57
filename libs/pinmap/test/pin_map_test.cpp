// The pin map: reading the pin-mapping file, numbering from the CPLD name
// table, lookup, and the once-per-process load (in child processes).

#include "cpld_name_table.hpp"
#include "helpers.hpp"
#include "pin_map_internal.hpp"
#include "pinmap/pinmap.hpp"

#include <barrier>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace {

using bmc::pinmap::ReadResult;
using bmc::pinmap::test::inChild;
using bmc::pinmap::test::TempRoot;

// The fields that reading and numbering decide, for compact comparisons.
struct Fields
{
    // Holds the name after normalisation, without a leading MM_ or a trailing _N.
    std::string name;
    std::string type;
    // As read from the file until the numbering passes replace it with the row of the name table.
    int num;
    // From byteAccess; -1 when the entry does not give it.
    int access;
    // From event-type, kept as 8 bits: 261 is read as 5 and -1 as 255. An entry without it gets 6.
    int event;
    // Set once numbering has found a row for the entry. GPIO entries named like a row get it too,
    // though their number is left alone.
    bool nameMatch;
    // Set when the number already equalled the row, and cleared when the row replaced a different
    // number.
    bool pinMatch;
    bool operator==(const Fields&) const = default;
};

// Lets a failed comparison print the entries in readable form.
std::ostream& operator<<(std::ostream& os, const Fields& f)
{
    return os << "{" << f.name << " " << f.type << " " << f.num << " access " << f.access
              << " event " << f.event << " nm " << f.nameMatch << " pm " << f.pinMatch << "}";
}

std::vector<Fields> fields(const std::vector<PinChannelMapping>& map)
{
    std::vector<Fields> out;
    for (const auto& e : map) {
        out.push_back({e.pin_name, e.pin_control_type, e.pin_num, e.access_type, e.event_type,
                       e.name_match, e.pin_match});
    }
    return out;
}

// Goes through a real file, so opening and reading are tested along with the parsing. The result
// is checked with EXPECT because an ASSERT cannot be used in a function that returns a value; on a
// mismatch the caller still gets whatever was read.
std::vector<PinChannelMapping> readDocument(const std::string& json, ReadResult expected)
{
    TempRoot root;
    root.write("/map.json", json);
    std::vector<PinChannelMapping> entries;
    EXPECT_EQ(bmc::pinmap::readPinMapping(root.dir() + "/map.json", entries), expected) << json;
    return entries;
}

// The order matters for a name found in both parts of the table: the group pass runs last and its
// row stays. KAVO_PRES ends as 1802 for this reason.
void numberBoth(std::vector<PinChannelMapping>& map)
{
    bmc::pinmap::numberPinRows(map);
    bmc::pinmap::numberGroupRows(map);
}

TEST(PinName, Normalise)
{
    // The prefix goes first, then the suffix from what is left. MM_N shows the order: without MM_
    // it is N, which no longer ends in _N; taking the suffix first would leave MM.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"MM_CPU1_PRES_N", "CPU1_PRES"},
        {"CPU1_PRES_N", "CPU1_PRES"},
        {"MM_CPU1_PRES", "CPU1_PRES"},
        {"CPU1_PRES", "CPU1_PRES"},
        {"mm_CPU1_PRES", "mm_CPU1_PRES"}, // case-sensitive
        {"CPU1_PRES_n", "CPU1_PRES_n"},
        {"MM_MM_X_N_N", "MM_X_N"}, // each step once
        {"MM_", ""},
        {"MM_N", "N"},
        {"_N", ""},
        {"N", "N"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(bmc::pinmap::normalise(in), out) << in;
    }
}

TEST(PinMappingFile, EntriesAsRead)
{
    // Covers the conversions: true and false count as 1 and 0, and fractions are cut towards zero,
    // so 3.9 becomes 3 and -2.7 becomes -2. Keys that are not known are ignored.
    const auto entries = readDocument(R"([
        {"pin-name": "MM_CPU1_PRES_N", "pin-control-type": "cpld", "pin-num": 222,
         "byteAccess": 0, "event-type": 4, "other": "ignored"},
        {"pin-name": "FM_BOARD_ID", "pin-control-type": "gpio", "pin-num": 37},
        {"pin-name": "X", "pin-control-type": "i2c", "pin-num": true, "byteAccess": false,
         "event-type": 261},
        {"pin-name": "Y", "pin-control-type": "cpld", "pin-num": 3.9, "byteAccess": -2.7,
         "event-type": -1}
    ])",
                                      ReadResult::ok);
    // The numbers are still those of the file and both flags are false, because reading alone does
    // not consult the name table.
    EXPECT_EQ(fields(entries), (std::vector<Fields>{
                                   {"CPU1_PRES", "cpld", 222, 0, 4, false, false},
                                   {"FM_BOARD_ID", "gpio", 37, -1, 6, false, false},
                                   {"X", "i2c", 1, 0, 5, false, false},
                                   {"Y", "cpld", 3, -2, 255, false, false},
                               }));
}

TEST(PinMappingFile, DocumentShapes)
{
    // An object gives its member values in key order; null gives nothing.
    const auto object = readDocument(R"({
        "b": {"pin-name": "SECOND", "pin-control-type": "gpio", "pin-num": 2},
        "a": {"pin-name": "FIRST", "pin-control-type": "gpio", "pin-num": 1}})",
                                     ReadResult::ok);
    ASSERT_EQ(object.size(), 2U);
    // The file lists key b before key a, so finding FIRST in front shows the order comes from the
    // keys and not from the text.
    EXPECT_EQ(object[0].pin_name, "FIRST");
    EXPECT_EQ(object[1].pin_name, "SECOND");
    // A document without entries is a successful read, not a parse error.
    EXPECT_TRUE(readDocument("null", ReadResult::ok).empty());
    EXPECT_TRUE(readDocument("[]", ReadResult::ok).empty());
}

// The same entries whatever the document's spelling: escapes, repeated
// keys (the last counts), values nested under keys that are not read, a
// number written as a fraction, whitespace and a byte-order mark.
TEST(PinMappingFile, SpellingsReadAlike)
{
    struct Case
    {
        std::string doc;
        std::string name;
        std::string type;
        int32_t number;
    };
    const std::vector<Case> cases{
        {R"([{"pin-name":"MM_A_N","pin-control-type":"gpio","pin-num":3}])", "A", "gpio", 3},
        {"\xEF\xBB\xBF [\n\t{ \"pin-name\" : \"A\" , \"pin-control-type\":\"gpio\",\r\n"
         "\"pin-num\":3 } ]\n",
         "A", "gpio", 3},
        {R"([{"pin-name":"MM_\u0041\"\\\/_N","pin-control-type":"gp\u0069o","pin-num":3.9}])",
         "A\"\\/", "gpio", 3},
        {R"([{"pin-name":"B","pin-name":"A","pin-control-type":"cpld","pin-control-type":"gpio",
             "pin-num":"x","pin-num":-3,"other":{"pin-num":[1,{"pin-name":"Z"}]}}])",
         "A", "gpio", -3},
        {R"([{"pin-name":"A","pin-control-type":"gpio","pin-num":true,"pin-name-2":"Q"}])", "A",
         "gpio", 1},
        {R"({"k":{"pin-name":"B","pin-control-type":"gpio","pin-num":1},
             "k":{"pin-name":"A","pin-control-type":"gpio","pin-num":3}})",
         "A", "gpio", 3},
    };
    for (const auto& c : cases) {
        const auto read = readDocument(c.doc, ReadResult::ok);
        // Exactly one entry, which also shows that nested objects and repeated keys add none. It
        // has to be an ASSERT, since the checks below index the first element.
        ASSERT_EQ(read.size(), 1U) << c.doc;
        EXPECT_EQ(read[0].pin_name, c.name) << c.doc;
        EXPECT_EQ(read[0].pin_control_type, c.type) << c.doc;
        EXPECT_EQ(read[0].pin_num, c.number) << c.doc;
    }
    // Text after the document is an error even when every entry before it
    // was good; an entry error before a syntax error is reported as the
    // syntax error.
    std::string said;
    // Shared by both failing parses below and checked once after them.
    std::vector<PinChannelMapping> entries;
    EXPECT_EQ(bmc::pinmap::parsePinMapping(
                  R"([{"pin-name":"A","pin-control-type":"gpio","pin-num":1}] x)", entries, &said),
              ReadResult::parseFailed);
    // Only the start is compared; what follows describes the syntax error in the parser's own
    // words.
    EXPECT_TRUE(said.starts_with("not JSON: ")) << said;
    // The entry lacks its pin-num and the text after it is not JSON. Both are wrong, and the
    // syntax error has to win.
    EXPECT_EQ(bmc::pinmap::parsePinMapping(R"([{"pin-name":"A","pin-control-type":"gpio"}, x])",
                                           entries, &said),
              ReadResult::parseFailed);
    EXPECT_TRUE(said.starts_with("not JSON: ")) << said;
    // The first text had a complete entry before its trailing x, and even that one must not be
    // handed out.
    EXPECT_TRUE(entries.empty());
}

TEST(PinMappingFile, ContentErrorsFailTheWholeFile)
{
    // Placed before the bad entry in most of the documents, so that a reader that kept the entries
    // read before the failure would be caught.
    const std::string good = R"({"pin-name": "A", "pin-control-type": "gpio", "pin-num": 1})";
    // 4294967297 is 2^32 + 1 and would wrap to a plausible 1; -3e10 is below the smallest 32-bit
    // number. MM__N loses MM_ and then _N, which leaves nothing.
    const std::vector<std::string> bad{
        "",
        "[",
        "[" + good + ", // comment\n]",
        "[" + good + R"(, {"pin-control-type": "gpio", "pin-num": 1}])",
        "[" + good + R"(, {"pin-name": "B", "pin-num": 1}])",
        "[" + good + R"(, {"pin-name": "B", "pin-control-type": "gpio"}])",
        "[" + good + R"(, {"pin-name": 7, "pin-control-type": "gpio", "pin-num": 1}])",
        "[" + good + R"(, {"pin-name": "B", "pin-control-type": 1, "pin-num": 1}])",
        "[" + good + R"(, {"pin-name": "B", "pin-control-type": "gpio", "pin-num": "1"}])",
        "[" + good + R"(, {"pin-name": "B", "pin-control-type": "gpio", "pin-num": 1,
                           "byteAccess": "0"}])",
        "[" + good + R"(, {"pin-name": "B", "pin-control-type": "gpio", "pin-num": 1,
                           "event-type": null}])",
        // Numbers that do not fit the field are refused, not wrapped.
        "[" + good + R"(, {"pin-name": "B", "pin-control-type": "gpio", "pin-num": 4294967297}])",
        "[" + good + R"(, {"pin-name": "B", "pin-control-type": "gpio", "pin-num": -3e10}])",
        "[" + good + R"(, {"pin-name": "B", "pin-control-type": "gpio", "pin-num": 1,
                           "event-type": 1e300}])",
        "[" + good + ", 5]",
        "7",
        // Names that are empty once normalised: no query could find them.
        "[" + good + R"(, {"pin-name": "MM_", "pin-control-type": "gpio", "pin-num": 1}])",
        "[" + good + R"(, {"pin-name": "_N", "pin-control-type": "gpio", "pin-num": 1}])",
        "[" + good + R"(, {"pin-name": "MM__N", "pin-control-type": "cpld", "pin-num": 1}])",
        "[" + good + R"(, {"pin-name": "", "pin-control-type": "gpio", "pin-num": 1}])",
    };
    for (const auto& doc : bad) {
        TempRoot root;
        root.write("/map.json", doc);
        // Starts with one element: after the failed read the size must still be 1, so the caller's
        // vector is neither added to nor emptied.
        std::vector<PinChannelMapping> entries(1);
        EXPECT_EQ(bmc::pinmap::readPinMapping(root.dir() + "/map.json", entries),
                  ReadResult::parseFailed)
            << doc;
        EXPECT_EQ(entries.size(), 1U) << "a failed read must not add entries: " << doc;
    }
    std::vector<PinChannelMapping> entries;
    // A missing file has a result of its own, apart from a file with bad content.
    EXPECT_EQ(bmc::pinmap::readPinMapping("/nonexistent/pin-mapping.json", entries),
              ReadResult::openFailed);
}

TEST(PinMappingFile, ContentErrorsNameTheirEntry)
{
    const std::string good = R"({"pin-name": "A", "pin-control-type": "gpio", "pin-num": 1})";
    // Entries are counted from 0, so one good entry in front makes the bad one entry 1. In an
    // object the key stands in place of the count. The name is quoted as the file spells it,
    // MM_B_N and not B, and is left out when it is not a string.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[" + good + R"(, {"pin-name": "MM_B_N", "pin-control-type": "gpio"}])",
         R"(entry 1 ("MM_B_N"): "pin-num" is missing)"},
        {"[" + good + "," + good + R"(, {"pin-name": "MM_", "pin-control-type": "gpio",
                                          "pin-num": 1}])",
         R"(entry 2 ("MM_"): the name is empty without "MM_" and "_N")"},
        {R"({"z": {"pin-name": "Z", "pin-control-type": "gpio", "pin-num": "7"}})",
         R"(entry "z" ("Z"): "pin-num" is not a number)"},
        {"[" + good + R"(, {"pin-name": "B", "pin-control-type": "gpio", "pin-num": 1,
                           "byteAccess": 1e12}])",
         R"(entry 1 ("B"): "byteAccess" is out of range)"},
        {"[" + good + R"(, {"pin-name": 7, "pin-control-type": "gpio", "pin-num": 1}])",
         R"(entry 1: "pin-name" is not a string)"},
        {"[3]", "entry 0: not an object"},
    };
    for (const auto& [doc, why] : cases) {
        std::vector<PinChannelMapping> entries;
        std::string said;
        EXPECT_EQ(bmc::pinmap::parsePinMapping(doc, entries, &said), ReadResult::parseFailed)
            << doc;
        // The whole text is compared, since these messages are the library's own; the syntax error
        // below is checked by its prefix alone.
        EXPECT_EQ(said, why) << doc;
    }
    std::string said;
    std::vector<PinChannelMapping> entries;
    EXPECT_EQ(bmc::pinmap::parsePinMapping("[", entries, &said), ReadResult::parseFailed);
    EXPECT_TRUE(said.starts_with("not JSON: ")) << said;
}

// A FIFO at the map's path would block the first pin operation for ever and
// a directory is no map: neither is opened. The child is bounded by an
// alarm so that a blocking open fails the test instead of hanging it.
TEST(PinMappingFile, OnlyARegularFileIsRead)
{
    TempRoot root;
    const std::string fifo = root.dir() + "/fifo";
    // Nobody opens the FIFO for writing, so an ordinary blocking open for reading would wait
    // without end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = root.dir() + "/dir";
    std::filesystem::create_directory(dir);
    root.write("/link-target.json", R"([{"pin-name": "A", "pin-control-type": "gpio",
                                         "pin-num": 1}])");
    // A link is judged by what it points to: this one leads to a regular file and must be read.
    std::filesystem::create_symlink(root.dir() + "/link-target.json", root.dir() + "/link");

    const auto child = inChild("", [&] {
        ::alarm(60);
        std::vector<PinChannelMapping> entries;
        EXPECT_EQ(bmc::pinmap::readPinMapping(fifo, entries), ReadResult::openFailed);
        EXPECT_EQ(bmc::pinmap::readPinMapping(dir, entries), ReadResult::openFailed);
        EXPECT_TRUE(entries.empty());
        // The same vector went through the two refusals, so the single entry counted next comes
        // from this read.
        EXPECT_EQ(bmc::pinmap::readPinMapping(root.dir() + "/link", entries), ReadResult::ok);
        EXPECT_EQ(entries.size(), 1U);
    });
    EXPECT_CHILD_OK(child);
}

TEST(PinNumbering, FromTheNameTable)
{
    struct Case
    {
        const char* what;
        std::string json;
        std::vector<Fields> expected;
    };
    // The expected fields are name, type, number, access, event, name match and pin match.
    // PLANAR_TYPE with 99 in the file gets row 17, with the name matched and the number not. With
    // two cpld entries of one name the second keeps its 2, whereas a gpio entry in front does not
    // use up the name: the cpld entry behind it still gets 1764.
    const std::vector<Case> cases{
        {"wrong number replaced by the row",
         R"([{"pin-name": "MM_PLANAR_TYPE", "pin-control-type": "cpld", "pin-num": 99}])",
         {{"PLANAR_TYPE", "cpld", 17, -1, 6, true, false}}},
        {"right number confirmed",
         R"([{"pin-name": "MM_PLANAR_TYPE", "pin-control-type": "cpld", "pin-num": 17}])",
         {{"PLANAR_TYPE", "cpld", 17, -1, 6, true, true}}},
        {"name in no row keeps its number",
         R"([{"pin-name": "NOT_A_CPLD_NAME", "pin-control-type": "cpld", "pin-num": 5}])",
         {{"NOT_A_CPLD_NAME", "cpld", 5, -1, 6, false, false}}},
        {"a name in both parts ends with its group row",
         R"([{"pin-name": "KAVO_PRES", "pin-control-type": "cpld", "pin-num": 0}])",
         {{"KAVO_PRES", "cpld", 1802, -1, 6, true, false}}},
        {"only the first entry of a name is numbered",
         R"([{"pin-name": "ONE_BIT", "pin-control-type": "cpld", "pin-num": 1},
             {"pin-name": "MM_ONE_BIT", "pin-control-type": "cpld", "pin-num": 2}])",
         {{"ONE_BIT", "cpld", 1764, -1, 6, true, false},
          {"ONE_BIT", "cpld", 2, -1, 6, false, false}}},
        {"gpio entries are never renumbered",
         R"([{"pin-name": "MM_ONE_BIT", "pin-control-type": "gpio", "pin-num": 40},
             {"pin-name": "MM_ONE_BIT", "pin-control-type": "cpld", "pin-num": 3}])",
         {{"ONE_BIT", "gpio", 40, -1, 6, true, true},
          {"ONE_BIT", "cpld", 1764, -1, 6, true, false}}},
        {"other control types are numbered like cpld",
         R"([{"pin-name": "MAJOR_REV", "pin-control-type": "spi", "pin-num": 0}])",
         {{"MAJOR_REV", "spi", 1767, -1, 6, true, false}}},
        {"the markers are never numbered",
         R"([{"pin-name": "start", "pin-control-type": "cpld", "pin-num": 4},
             {"pin-name": "end", "pin-control-type": "cpld", "pin-num": 5}])",
         {{"start", "cpld", 4, -1, 6, false, false}, {"end", "cpld", 5, -1, 6, false, false}}},
    };
    for (const auto& c : cases) {
        auto map = readDocument(c.json, ReadResult::ok);
        // Numbering is a separate step after reading, so each case shows the file's numbers
        // changed by the table alone.
        numberBoth(map);
        EXPECT_EQ(fields(map), c.expected) << c.what;
    }
}

TEST(PinNumbering, PassesCoverTheirRowsExactly)
{
    // A map of every pin row: the pin pass numbers each with its row.
    std::vector<PinChannelMapping> pins;
    for (int r = bmc::pinmap::firstPinRow; r <= bmc::pinmap::lastPinRow; ++r) {
        // The table holds names with their prefix and suffix, while the map holds normalised ones,
        // so each name is brought into that form first. The number 0 is no pin row and has to be
        // replaced.
        pins.push_back({std::string{bmc::pinmap::normalise(
                            bmc::pinmap::cpldName(static_cast<std::size_t>(r)))},
                        "cpld", 0});
    }
    bmc::pinmap::numberPinRows(pins);
    for (int r = bmc::pinmap::firstPinRow; r <= bmc::pinmap::lastPinRow; ++r) {
        // The index works because the first pin row is 1. The check also needs the normalised
        // names of the pin rows to be distinct: two rows sharing a name would leave the first
        // entry with the later row.
        EXPECT_EQ(pins[r - 1].pin_num, r) << pins[r - 1].pin_name;
    }
    std::vector<PinChannelMapping> groups;
    for (int r = bmc::pinmap::firstGroupRow; r <= bmc::pinmap::lastGroupRow; ++r) {
        groups.push_back({std::string{bmc::pinmap::normalise(
                              bmc::pinmap::cpldName(static_cast<std::size_t>(r)))},
                          "cpld", 0});
    }
    bmc::pinmap::numberPinRows(groups); // only KAVO_PRES is also a pin name
    bmc::pinmap::numberGroupRows(groups);
    for (int r = bmc::pinmap::firstGroupRow; r <= bmc::pinmap::lastGroupRow; ++r) {
        // 1767 is the first group row, written out here as an index offset; if the table's groups
        // start elsewhere, it has to change too. An off-by-one in the range of either pass would
        // leave a 0 in its map.
        EXPECT_EQ(groups[r - 1767].pin_num, r) << groups[r - 1767].pin_name;
    }
}

// The indexed passes and lookups must give what the plain scans give, on
// maps with duplicates, gpio entries named like rows and unknown names.
TEST(PinNumbering, IndexAgreesWithScan)
{
    // A fixed seed gives the same maps on every run, so a failing round can be repeated.
    std::mt19937 random{20240601};
    // cpld is listed three times so that about three in five entries can be renumbered, with
    // enough of the other types in between.
    const std::vector<std::string> types{"gpio", "cpld", "cpld", "cpld", "other"};
    for (int round = 0; round < 30; ++round) {
        std::vector<PinChannelMapping> map;
        // From 1 to 300 entries, so no map is empty.
        const int size = 1 + static_cast<int>(random() % 300);
        for (int i = 0; i < size; ++i) {
            // Rows 0 to 1897. Row 0 lies before the first pin row, so a name that must not be
            // numbered is drawn as well.
            const int r = static_cast<int>(random() % 1898);
            // One name in five is unknown and comes from a set of just 20, so duplicates occur
            // among the unknown names too.
            std::string name =
                random() % 5 == 0 ? "UNKNOWN_" + std::to_string(random() % 20)
                                  : std::string{bmc::pinmap::cpldName(static_cast<std::size_t>(r))};
            map.push_back({std::string{bmc::pinmap::normalise(name)},
                           types[random() % types.size()], static_cast<int32_t>(random() % 1900)});
        }
        // Copied before any numbering, so both ways start from the same map.
        auto scanned = map;
        // The reference result: one plain scan of the map for each row, in rising order and with
        // the pin rows before the group rows. The indexed passes must keep to this order, or a
        // name in both ranges would end with another row.
        for (int r = bmc::pinmap::firstPinRow; r <= bmc::pinmap::lastPinRow; ++r) {
            bmc::pinmap::numberingStep(
                scanned, bmc::pinmap::normalise(bmc::pinmap::cpldName(static_cast<std::size_t>(r))),
                r);
        }
        for (int r = bmc::pinmap::firstGroupRow; r <= bmc::pinmap::lastGroupRow; ++r) {
            bmc::pinmap::numberingStep(
                scanned, bmc::pinmap::normalise(bmc::pinmap::cpldName(static_cast<std::size_t>(r))),
                r);
        }
        numberBoth(map);
        // An ASSERT, so the first differing round ends the test and its number is in the message.
        ASSERT_EQ(fields(map), fields(scanned)) << "round " << round;

        bmc::pinmap::NameIndex index;
        index.build(map);
        for (const auto& probe : map) {
            std::size_t first = 0;
            // Ends without a bounds check because the probe itself is in the map. It stops at the
            // first entry of that name, which is the one a lookup must give when there are
            // duplicates.
            while (map[first].pin_name != probe.pin_name) {
                ++first;
            }
            EXPECT_EQ(index.find(map, probe.pin_name), first);
        }
        EXPECT_EQ(index.find(map, "NO_SUCH_PIN"), bmc::pinmap::NameIndex::npos);
    }
}

// Below: the process-wide map, each case in a fresh child process.

const char* smallMap = R"([
    {"pin-name": "MM_CPU1_PRES_N", "pin-control-type": "cpld", "pin-num": 0, "byteAccess": 0},
    {"pin-name": "FM_BMC_READY", "pin-control-type": "gpio", "pin-num": 37, "event-type": 5}
])";

TEST(ProcessPinMap, LookupNormalisesTheQuery)
{
    TempRoot root;
    root.writePinMap(smallMap);
    const auto child = inChild(root.dir(), [] {
        const PinChannelMapping* entry = bmc::pinmap::findPinMapping("CPU1_PRES");
        ASSERT_NE(entry, nullptr);
        // The file says 0; 222 shows that the load also ran the numbering.
        EXPECT_EQ(entry->pin_num, 222);
        for (const char* alias : {"MM_CPU1_PRES_N", "CPU1_PRES_N", "MM_CPU1_PRES"}) {
            // Compares addresses: each spelling leads to the same entry of the map, not to a copy.
            EXPECT_EQ(bmc::pinmap::findPinMapping(alias), entry) << alias;
        }
        // The type is spelled out because a bare list that mixes string literals with nullptr
        // gives the compiler no common type.
        for (const char* miss : std::initializer_list<const char*>{"mm_CPU1_PRES_N", "CPU1_PRES_n",
                                                                   "CPU1", "", nullptr}) {
            EXPECT_EQ(bmc::pinmap::findPinMapping(miss), nullptr) << (miss ? miss : "null");
        }
    });
    EXPECT_CHILD_OK(child);
    // A name that is not in the map is an ordinary answer and writes no message.
    EXPECT_EQ(child.err, "");
}

// The map is exported: a program that changes it after loading (growing it
// so that it moves, renaming an entry) gets what a scan of the map finds.
TEST(ProcessPinMap, LookupFollowsAMapChangedAfterLoading)
{
    TempRoot root;
    root.writePinMap(smallMap);
    const auto child = inChild(root.dir(), [] {
        // Makes the library load the map, and everything below then changes what it loaded.
        ASSERT_NE(bmc::pinmap::findPinMapping("CPU1_PRES"), nullptr);
        // The old name must stop being found and the new one must be, so a lookup cannot rely on
        // names noted down at load time without checking them.
        pin_channel_mapping[0].pin_name = "RENAMED";
        EXPECT_EQ(bmc::pinmap::findPinMapping("CPU1_PRES"), nullptr);
        EXPECT_EQ(bmc::pinmap::findPinMapping("RENAMED"), &pin_channel_mapping[0]);
        // Growing from 2 to 1002 entries moves the vector's storage, so an entry address kept from
        // before would no longer be valid.
        for (int i = 0; i < 1000; ++i) {
            pin_channel_mapping.push_back({"EXTRA_" + std::to_string(i), "cpld", i});
        }
        const PinChannelMapping* extra = bmc::pinmap::findPinMapping("MM_EXTRA_999_N");
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(extra->pin_num, 999);
        // The expected address is taken after the growth, from where the entry lives now.
        EXPECT_EQ(bmc::pinmap::findPinMapping("FM_BMC_READY"), &pin_channel_mapping[1]);
    });
    EXPECT_CHILD_OK(child);
}

TEST(ProcessPinMap, MissingFileIsRetriedUntilItAppears)
{
    TempRoot root;
    const auto child = inChild(root.dir(), [&root] {
        EXPECT_EQ(bmc::pinmap::findPinMapping("CPU1_PRES"), nullptr);
        // The failed lookup above does not count as the one load: this call tries again and
        // reports its own failure.
        EXPECT_EQ(bmc::pinmap::loadPinMapping(), -1);
        root.writePinMap(smallMap);
        EXPECT_NE(bmc::pinmap::findPinMapping("CPU1_PRES"), nullptr);
    });
    EXPECT_CHILD_OK(child);
    // Two messages for two failed attempts; the lookup after the file appears adds none.
    EXPECT_EQ(child.err, "gpiochannelFile open failed \ngpiochannelFile open failed \n");
}

TEST(ProcessPinMap, FailedLoadsDoNotGrowTheMap)
{
    TempRoot root;
    root.writePinMap(R"([{"pin-name": "A", "pin-control-type": "gpio", "pin-num": 1},
                        {"pin-name": "B", "pin-control-type": "gpio"}])");
    const auto child = inChild(root.dir(), [&root] {
        for (int i = 0; i < 3; ++i) {
            // A is complete in the file, but the bad entry B makes the whole file fail, so A is
            // not found either.
            EXPECT_EQ(bmc::pinmap::findPinMapping("A"), nullptr);
            EXPECT_TRUE(pin_channel_mapping.empty());
        }
        root.writePinMap(smallMap);
        EXPECT_NE(bmc::pinmap::findPinMapping("FM_BMC_READY"), nullptr);
        // Two entries, those of the good map alone, with nothing left from the three failed loads.
        EXPECT_EQ(pin_channel_mapping.size(), 2U);
    });
    EXPECT_CHILD_OK(child);
    std::string said;
    // One report for each attempt. The path in it is the one on a real board, without the test's
    // root in front.
    for (int i = 0; i < 3; ++i) {
        said += "Error parsing config file\n"
                "/usr/share/libpinmap/configurations/pin-mapping.json: "
                "entry 1 (\"B\"): \"pin-num\" is missing\n";
    }
    EXPECT_EQ(child.err, said);
}

TEST(ProcessPinMap, APathThatIsNoFileFailsToOpen)
{
    for (const bool fifo : {true, false}) {
        TempRoot root;
        // Places the FIFO or directory at the very path the library loads its map from, so the
        // refusal is tested through an ordinary pin read.
        const std::string path =
            root.dir() + "/usr/share/libpinmap/configurations/pin-mapping.json";
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            std::filesystem::create_directory(path);
        }
        const auto child = inChild(root.dir(), [] {
            ::alarm(60);
            // The alarm set before this call kills the child after a minute, so an open that
            // blocks on the FIFO shows up as a failed child and not as a test that hangs.
            EXPECT_EQ(BMC_ReadPin("CPU1_PRES"), -1);
        });
        EXPECT_CHILD_OK(child);
        EXPECT_EQ(child.err, "gpiochannelFile open failed \n") << (fifo ? "FIFO" : "directory");
    }
}

TEST(ProcessPinMap, LoadsOnceWhenThreadsRaceForTheFirstCall)
{
    TempRoot root;
    std::string json = "[";
    for (int i = 0; i < 500; ++i) {
        // The comma goes in front of each entry but the first, because a trailing one would not be
        // valid JSON.
        json += (i ? "," : "") + std::string{R"({"pin-name": "PIN_)"} + std::to_string(i) +
                R"(", "pin-control-type": "gpio", "pin-num": 1})";
    }
    root.writePinMap(json + "]");
    // A process has only one first load, so each attempt at the race needs a fresh child.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto child = inChild(root.dir(), [] {
            constexpr int threads = 8;
            // Holds the threads until all eight have arrived, so that they make the first lookup
            // as nearly together as possible.
            std::barrier start{threads};
            std::vector<std::jthread> callers;
            std::atomic<int> found{0};
            for (int t = 0; t < threads; ++t) {
                callers.emplace_back([&start, &found, t] {
                    start.arrive_and_wait();
                    // Names spread over the map, from PIN_0 to PIN_420. A thread that saw a map
                    // still being filled would be likely to miss a later one.
                    const std::string name = "PIN_" + std::to_string(t * 60);
                    found += bmc::pinmap::findPinMapping(name.c_str()) != nullptr ? 1 : 0;
                });
            }
            // Destroying the jthreads joins them. It has to happen before the checks, and before
            // found goes out of scope: found is declared after callers and would be destroyed
            // first.
            callers.clear();
            EXPECT_EQ(found, threads);
            // Two threads that both loaded the file would leave more than 500 entries.
            EXPECT_EQ(pin_channel_mapping.size(), 500U);
        });
        EXPECT_CHILD_OK(child);
    }
}

TEST(ProcessPinMap, Display)
{
    struct Case
    {
        const char* json; // null: no file
        const char* out;
    };
    // The cpld entry had 0 in the file and got 222, so its name matched and its number did not.
    // The gpio entry keeps 37 and shows both as matched. An empty map prints nothing, while a
    // missing file prints a message.
    const std::vector<Case> cases{
        {smallMap,
         "pin-name: CPU1_PRES pin-control-type: cpld pin-num: 222 EventType: 6 AccessType: 0 "
         "NameMatch: 1 PinMatch: 0\n"
         "pin-name: FM_BMC_READY pin-control-type: gpio pin-num: 37 EventType: 5 AccessType: -1 "
         "NameMatch: 1 PinMatch: 1\n"},
        {"[]", ""},
        {nullptr, "parsing failed\n"},
    };
    for (const auto& c : cases) {
        TempRoot root;
        if (c.json != nullptr) {
            root.writePinMap(c.json);
        }
        const auto child = inChild(root.dir(), [] { displayGPIOChannelFile(); });
        EXPECT_CHILD_OK(child);
        EXPECT_EQ(child.out, c.out);
    }
}

TEST(ProcessPinMap, ValidateNumbersOneEntry)
{
    TempRoot root;
    root.writePinMap(smallMap);
    const auto child = inChild(root.dir(), [] {
        std::string name = "CPU1_PRES";
        // After the load the entry already holds 222, but its match flag is false because the file
        // said 0. Confirming the same number sets the flag.
        EXPECT_TRUE(validate_pin_mapping(name, 222));
        EXPECT_TRUE(pin_channel_mapping[0].pin_match);
        // A differing number is accepted as well and overwrites the entry; the given number is not
        // checked against the name table.
        EXPECT_TRUE(validate_pin_mapping(name, 5));
        EXPECT_EQ(pin_channel_mapping[0].pin_num, 5);
        name = "FM_BMC_READY"; // gpio entries are never numbered
        EXPECT_FALSE(validate_pin_mapping(name, 5));
        EXPECT_EQ(pin_channel_mapping[1].pin_num, 37);
    });
    EXPECT_CHILD_OK(child);
}

} // namespace

namespace {

// The sample board's pin map: every pin and group the programs name, with
// the control type and access width they use it with.
TEST(SampleBoardPinMap, HoldsEveryNameTheProgramsUse)
{
    TempRoot root;
    std::ifstream sample{SAMPLE_PIN_MAP};
    // Stops here if the sample is missing, since an empty map would otherwise fail for a less
    // obvious reason.
    ASSERT_TRUE(sample.is_open()) << SAMPLE_PIN_MAP;
    // Copied byte for byte into the test's root; these iterators, unlike formatted input, do not
    // skip white space.
    root.writePinMap({std::istreambuf_iterator<char>{sample}, std::istreambuf_iterator<char>{}});

    const auto child = inChild(root.dir(), [] {
        // The order carries meaning: bit, byte and group have the values 0, 1 and 2 of the entry's
        // access type and are compared with it as numbers below. gpio is handled before that
        // comparison.
        enum Use
        {
            bit,
            byte,
            group,
            gpio
        };
        std::vector<std::pair<std::string, Use>> used{
            {"AUX_FAN_ALL_DISABLE", bit},
            {"MM_BIOS_HW_ROT_FAIL", bit},
            {"BMC_HOLD_RSM_RST_N", bit},
            {"BMC_INTRUDED_COVER_LATCH_CLEAR", bit},
            {"BMC_REQ_VIRTUAL_AC_CYCLE", bit},
            {"FANTYPE_MUXSEL_0", bit},
            {"FANTYPE_MUXSEL_1", bit},
            {"FANTYPE_MUXSEL_2", bit},
            {"ID_BTN_AS_PWRBTN_HOLD_15_SEC", bit},
            {"INTRUSION_CABLE_DET_N", bit},
            {"RSM_RST_N_LO_REASON", bit},
            {"MM_HOLDS5_OCP_INPROGRESS_N", bit},
            {"MM_SYSTEM_PWRGOOD", bit},
            {"MM_LOM_PRES_N", bit},
            {"MM_ZERO_BIT", bit},
            {"MM_ONE_BIT", bit},
            {"MM_CPLD_MAJOR_REV_3", bit},
            {"VRX_PG_FAIL_FLAG", byte},
            {"FAN_TAKEOVER_CTRL_STAT_REG", byte},
            {"GATESIG_CTRL_REG_BYTE", byte},
            {"GATESIG_READ_FIFO_DATA_REG", byte},
            {"PLANAR_TYPE", byte},
            {"CPLD_SPI2SPIX_STATUS_REG", byte},
            {"CPLD_SPI2SPIX_COMMAND_REG", byte},
            {"CPLD_SPI2SPIX_READ_DATA_CNT_REG", byte},
            {"CPLD_SPI2SPIX_WRITE_DATA_CNT_REG", byte},
            {"CPLD_SPI2SPIX_SPI_RESET_REG", byte},
            {"CPLD_SPI2SPIX_WRITE_PROTECT_REG", byte},
            {"CPLD_MIN_MAJOR_REV", group},
            {"CPLD_MIN_MINOR_REV", group},
            {"CPLD_MIN_MAINT_REV", group},
            {"CPLD_UPD_PND", group},
            {"CPLD_UPD_REQ", group},
            {"GENERATION_NUM", group},
            {"MAJOR_REV", group},
            {"MINOR_REV", group},
            {"MAINT_REV", group},
            {"OCP1_PWR_EN", group},
            {"PSU_PRES_N", group},
            {"RIO_1_GSB", group},
            {"KAVO_PRES", group},
            {"BMC_DEBUG_LED0", gpio},
            {"PSU1_PRES_N", gpio}, // the pin test tool holds it as a GPIO line
        };
        for (int cpu = 1; cpu <= 4; ++cpu) {
            used.emplace_back("CPU" + std::to_string(cpu) + "_PRES_N", bit);
        }
        for (int i = 0; i < 3; ++i) {
            used.emplace_back("CPLD_SPI2SPIX_OPERAND_" + std::to_string(i) + "_REG", byte);
        }
        // The names of the sixteen buffer registers end in a lower-case hexadecimal digit, and
        // names are case-sensitive.
        for (const char* digit :
             {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "e", "f"}) {
            used.emplace_back(std::string{"CPLD_SPI2SPIX_READ_BUFFER_REG_"} + digit, byte);
            used.emplace_back(std::string{"CPLD_SPI2SPIX_WRITE_BUFFER_REG_"} + digit, byte);
        }
        for (int n = 1; n <= 32; ++n) {
            used.emplace_back("MM_FOCP" + std::to_string(n) + "_INVENTORY", byte);
        }
        for (const auto& [name, use] : used) {
            const PinChannelMapping* e = bmc::pinmap::findPinMapping(name.c_str());
            // An ASSERT, because the entry is dereferenced next; the first missing name therefore
            // ends the child's checks.
            ASSERT_NE(e, nullptr) << name;
            if (use == gpio) {
                EXPECT_EQ(e->pin_control_type, "gpio") << name;
                EXPECT_GE(e->pin_num, 0) << name;
                EXPECT_LT(e->pin_num, 256) << name;
                EXPECT_NE(e->pin_num, 1) << name << ": GPIO 1 is the CPLD interrupt line";
                continue;
            }
            EXPECT_EQ(e->pin_control_type, "cpld") << name;
            // Anything other than 0 and 2 counts as byte access, including the -1 of an entry that
            // gives no byteAccess.
            const int access = e->access_type == 0 ? 0 : e->access_type == 2 ? 2 : 1;
            EXPECT_EQ(access, static_cast<int>(use)) << name;
            // Checks both directions: a group's number must lie at or above the first group row,
            // and a bit's or byte's below it.
            EXPECT_EQ(use == group, e->pin_num >= bmc::pinmap::firstGroupRow) << name;
        }
        // Rows other programs use by number.
        EXPECT_EQ(bmc::pinmap::findPinMapping("HOLDS5_OCP_INPROGRESS")->pin_num, 288);
        EXPECT_EQ(bmc::pinmap::findPinMapping("SYSTEM_PWRGOOD")->pin_num, 340);
        EXPECT_EQ(bmc::pinmap::findPinMapping("FOCP7_INVENTORY")->pin_num, 1690);
        // Every entry is reachable by its name and numbered as the file says.
        for (const PinChannelMapping& e : pin_channel_mapping) {
            // Getting this very entry back means that no earlier one has the same name; a
            // duplicate would be hidden behind the first.
            EXPECT_EQ(bmc::pinmap::findPinMapping(e.pin_name.c_str()), &e) << e.pin_name;
            // KAVO_PRES names a pin row and a group row: its pin row is
            // confirmed first, then replaced by the group row.
            if (e.pin_control_type == "cpld") {
                EXPECT_TRUE(e.name_match) << e.pin_name;
                // The file must already hold the right row for each cpld entry, so that numbering
                // only confirms it. For KAVO_PRES the group pass changes the number after the pin
                // pass, which leaves the flag false.
                EXPECT_EQ(e.pin_match, e.pin_name != "KAVO_PRES") << e.pin_name;
            }
        }
    });
    EXPECT_CHILD_OK(child);
    EXPECT_EQ(child.err, "");
}

} // namespace
