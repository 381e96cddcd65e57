// The JED file of a secondary CPLD, made by the simulator's generator
// (sim/boardsim/jed.py) in its usual and its odd shapes: what the parse
// keeps (counts, the user flash's place, the usercode, the page images) and
// whether the fit check takes it as an image of the device.

#include "jed_parser.hpp"
#include "update_board.hpp"

#include <functional>
#include <nlohmann/json.hpp>

namespace {

using namespace bmc::gateflash_bridge;
using namespace bmc::gateflash_bridge::test;

// What the generator wrote.
struct Made
{
    std::string path;
    std::string cfg; // bytes
    std::string ufm;
    int ufmPage = 0;
};

// Turns pairs of hex digits into bytes: "0a1f" gives 0x0a and 0x1f. A last digit without a partner
// is dropped, because the loop needs i + 1 inside the string, and a pair such as "zz" makes
// std::stoi throw.
std::string bytesOf(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Runs the generator as a separate Python process and builds Made from the JSON summary it writes,
// so the tests compare the parse with what the generator reports, not with a second reading of the
// JED. The two paths are fixed: another call on the same board writes to the same files.
Made generate(const Board& board, const std::vector<std::string>& args)
{
    Made made;
    made.path = board.at("/jed/made.jed");
    const std::string summary = board.at("/jed/made.json");
    std::filesystem::create_directories(board.at("/jed"));
    std::vector<std::string> argv{"/usr/bin/python3", std::string(SIM_DIR) + "/boardsim/jed.py",
                                  made.path, "--summary", summary};
    argv.insert(argv.end(), args.begin(), args.end());
    // An ASSERT would return without a value, which does not compile in a function that returns
    // Made.
    EXPECT_EQ(run(argv), 0);
    const auto json = nlohmann::json::parse(Board::readFile(summary));
    made.cfg = bytesOf(json.at("cfg").get<std::string>());
    made.ufm = bytesOf(json.at("ufm").get<std::string>());
    made.ufmPage = json.at("ufm_page").get<int>();
    return made;
}

// Does no bounds check: from + count must stay within jed.image, which the tests size to the
// device's pages before the parse.
std::string imageBytes(const jed_data& jed, std::size_t from, std::size_t count)
{
    return std::string(reinterpret_cast<const char*>(jed.image.data()) + from, count);
}

// The last two numbers are the CFG and UFM page counts, here 3198 + 639 = 3837 pages, or 61392
// bytes of image at 16 bytes a page.
constexpr CpldDevice class2100{0xE12BB043, 2100, 3198, 639};
// Devices of other sizes for the short cases.
constexpr CpldDevice threePages{1, 1, 3, 40};
// One CFG page fewer than the JED made from `small` has, so the third CFG line finds no page.
constexpr CpldDevice twoPages{1, 1, 2, 40};
// Three CFG pages and just the 32 UFM pages of a signature.
constexpr CpldDevice exactFit{1, 1, 3, 32};

// Must agree with the page counts of threePages, 3 and 40; otherwise the cases that expect a fit
// of 0 would fail for their sizes.
const std::vector<std::string> small{"--cfg-pages", "3", "--ufm-pages", "40"};

std::vector<std::string> smallWith(std::vector<std::string> more)
{
    std::vector<std::string> args = small;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

struct Case
{
    const char* name;
    std::vector<std::string> args;
    CpldDevice device;
    // What check_jed_fit must return: 0 takes the JED, 1 refuses it. The parse has to return 0 in
    // either case, since a JED that does not fit is still parsed.
    int fit;
    // Left empty where the fit result is the whole test; the loop looks before calling, as an
    // empty std::function throws when called.
    std::function<void(const jed_data&, const Made&)> check;
    bool twice = false;      // the file written twice over, one after the other
    std::string append = {}; // lines added at the end
};

TEST(Jed, ParseAndFit)
{
    // The length is given because the first byte is NUL: without it the string would end up empty.
    const std::string usercode0021000B("\x00\x21\x00\x0b", 4);
    const Case cases[] = {
        {"a 2100-class image",
         {},
         class2100,
         0,
         [&](const jed_data& jed, const Made& m) {
             EXPECT_EQ(jed.cfgCount, 3198);
             EXPECT_EQ(jed.ufmCount, 32);
             // Without options the signature takes the last 32 pages of the device: 3837 - 32 =
             // page 3805.
             EXPECT_EQ(jed.ufmStartPage, 3198 + 639 - 32);
             // The place in the image is not the place on the device: the UFM bytes follow the CFG
             // bytes directly, at 3198 * 16 = 51168, though their start page is 3805.
             EXPECT_EQ(jed.ufmByteOffset, 3198u * 16);
             EXPECT_EQ(imageBytes(jed, 0, m.cfg.size()), m.cfg);
             EXPECT_EQ(imageBytes(jed, jed.ufmByteOffset, m.ufm.size()), m.ufm);
             EXPECT_EQ(std::string(jed.usercode.begin(), jed.usercode.end()), usercode0021000B);
         }},
        {"three CFG lines on a device of three pages", small, threePages, 0,
         [](const jed_data& jed, const Made& m) {
             EXPECT_EQ(jed.cfgCount, 3);
             EXPECT_EQ(jed.fit.cfgBytes, 48u);
             EXPECT_EQ(imageBytes(jed, 0, 48), m.cfg);
         }},
        {"three CFG lines on a device of two pages", small, twoPages, 1,
         [](const jed_data& jed, const Made& m) {
             // The first two are stored and counted, the third is not.
             EXPECT_EQ(jed.cfgCount, 2);
             EXPECT_EQ(imageBytes(jed, 0, 32), m.cfg.substr(0, 32));
             // The UFM bytes start right after the two stored pages, so the dropped third line
             // leaves no gap.
             EXPECT_EQ(jed.ufmByteOffset, 32u);
             EXPECT_TRUE(jed.fit.cfgExtra);
         }},
        {"a data line of 130 characters", smallWith({"--line-length", "0:130"}), threePages, 0,
         [](const jed_data& jed, const Made& m) {
             EXPECT_EQ(jed.cfgCount, 3);
             // The two characters past 128 are dropped and do not shift the pages of the lines
             // after it.
             EXPECT_EQ(imageBytes(jed, 0, 48), m.cfg);
         }},
        {"a data line of 300 characters", smallWith({"--line-length", "1:300"}), threePages, 0,
         [](const jed_data& jed, const Made& m) {
             // One line, counted once: its first 128 characters read.
             EXPECT_EQ(jed.cfgCount, 3);
             EXPECT_EQ(imageBytes(jed, 0, 48), m.cfg);
         }},
        {"a data line of 12 bits", smallWith({"--line-bits", "0:12"}), threePages, 1,
         [](const jed_data& jed, const Made& m) {
             // One byte stored, the other 4 bits dropped.
             EXPECT_EQ(jed.cfgCount, 3);
             // 1 + 16 + 16 bytes. The line count is still 3, so the byte total is what shows the
             // short line.
             EXPECT_EQ(jed.fit.cfgBytes, 33u);
             EXPECT_EQ(jed.image[0], static_cast<uint8_t>(m.cfg[0]));
             // Bytes are stored back to back, so the second page (generator byte 16) lands at
             // image byte 1 and not at 16.
             EXPECT_EQ(jed.image[1], static_cast<uint8_t>(m.cfg[16]));
         }},
        {"usercode 0000ABCD", smallWith({"--usercode", "0000ABCD"}), threePages, 0,
         [](const jed_data& jed, const Made&) {
             EXPECT_EQ(jed.usercode, (std::array<uint8_t, 4>{0x00, 0x00, 0xAB, 0xCD}));
         }},
        {"UFM at the device's CFG page count", smallWith({"--ufm-page", "3"}), threePages, 0,
         [](const jed_data& jed, const Made&) {
             // Page 3 is the first one after CFG pages 0 to 2, so this is the lowest start that
             // does not overlap them.
             EXPECT_EQ(jed.ufmStartPage, 3);
             EXPECT_EQ(jed.ufmCount, 32);
         }},
        // A UFM line once 32 are counted makes the JED malformed; 32 are
        // kept, never more.
        {"a UFM section of 40 lines", smallWith({"--ufm-lines", "40", "--ufm-page", "3"}),
         threePages, 1,
         [](const jed_data& jed, const Made& m) {
             EXPECT_EQ(jed.ufmCount, 32);
             EXPECT_TRUE(jed.fit.ufmExtra);
             EXPECT_EQ(imageBytes(jed, 48, 32 * 16), m.ufm.substr(0, 32 * 16));
         }},
        {"a second UFM section", smallWith({"--ufm-page", "3"}), threePages, 1,
         [](const jed_data& jed, const Made&) {
             EXPECT_EQ(jed.fit.ufmTags, 2);
             EXPECT_EQ(jed.ufmCount, 32);
             // The appended section's address 640 is page 5 at 128 bits a page; a start page of 3
             // shows that the first section's place is kept.
             EXPECT_EQ(jed.ufmStartPage, 3);
         },
         false, "NOTE TAG DATA*\nL000640\n" + std::string(128, '1') + "\n*\n"},
        // Its CFG pages would be programmed from the UFM bytes.
        {"UFM before CFG", smallWith({"--ufm-first"}), threePages, 1,
         [](const jed_data& jed, const Made& m) {
             EXPECT_EQ(jed.ufmByteOffset, 0u);
             EXPECT_EQ(jed.fit.cfgStart, 32u * 16);
             EXPECT_EQ(imageBytes(jed, 0, m.ufm.size()), m.ufm);
         }},
        {"CFG short of the device's pages", smallWith({"--cfg-lines", "2"}), threePages, 1,
         [](const jed_data& jed, const Made&) { EXPECT_EQ(jed.cfgCount, 2); }},
        {"a blank CFG line", smallWith({"--blank-line", "1"}), threePages, 1,
         [](const jed_data& jed, const Made&) {
             EXPECT_EQ(jed.cfgCount, 3);
             // The blank line counts as a page but brings no bytes: 2 * 16 instead of 48.
             EXPECT_EQ(jed.fit.cfgBytes, 32u);
         }},
        {"UFM starting inside CFG", smallWith({"--ufm-page", "2"}), threePages, 1, {}},
        {"UFM running past the device", smallWith({"--ufm-page", "20"}), threePages, 1, {}},
        {"a UFM line of 100 bits", smallWith({"--line-bits", "4:100"}), threePages, 1,
         [](const jed_data& jed, const Made&) { EXPECT_EQ(jed.fit.ufmBytes, 31u * 16 + 12); }},
        {"a usercode of 9 digits", smallWith({"--usercode", "123456789"}), threePages, 1,
         [](const jed_data& jed, const Made&) { EXPECT_EQ(jed.fit.usercodeDigits, 9u); }},
        {"data past the image buffer",
         {"--cfg-pages", "3", "--ufm-pages", "32"},
         exactFit,
         1,
         [](const jed_data& jed, const Made&) {
             // The first copy fills the buffer; the second's CFG section
             // starts again at page 0 and runs on: nothing is stored past
             // the buffer, and its UFM section is not entered.
             EXPECT_TRUE(jed.fit.pastBuffer);
             // The second UFM tag is counted even though its section is not entered.
             EXPECT_EQ(jed.fit.ufmTags, 2);
             EXPECT_EQ(jed.image.size(), 35u * 16);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        Made made = generate(board, c.args);
        if (c.twice || !c.append.empty()) {
            // Read before the stream below opens the same path, since opening it for writing
            // empties the file.
            const std::string text = Board::readFile(made.path);
            // The stream is a temporary, closed at the end of this statement, so the text is on
            // file before parse_jed opens it.
            std::ofstream(made.path, std::ios::binary)
                << text << (c.twice ? text : std::string()) << c.append;
        }
        jed_data jed;
        jed.path = made.path;
        // The caller supplies the buffer, and its size is the limit for what the parse stores: 43
        // * 16 = 688 bytes for threePages, 35 * 16 = 560 for exactFit.
        jed.image.assign(static_cast<std::size_t>(c.device.nvcm0_pages + c.device.nvcm1_pages) *
                             PEM_PAGE_SIZE,
                         0);
        ASSERT_EQ(parse_jed(jed, c.device), 0);
        EXPECT_EQ(check_jed_fit(jed, c.device), c.fit);
        if (c.check) {
            c.check(jed, made);
        }
    }
}

// The link points to a JED that parses well, so its refusal is due to the link itself and not to
// the contents.
TEST(Jed, NotARegularFile)
{
    Board board;
    const Made made = generate(board, small);
    const std::string link = board.at("/jed/link.jed");
    std::filesystem::create_symlink(made.path, link);
    for (const std::string& path : {link, board.at("/jed/missing.jed"), board.at("/jed")}) {
        SCOPED_TRACE(path);
        jed_data jed;
        jed.path = path;
        jed.image.assign(43 * 16, 0);
        EXPECT_EQ(parse_jed(jed, threePages), 1);
        EXPECT_EQ(jed.cfgCount, 0);
    }
    // One message for each of the three paths, added up because they share one board.
    EXPECT_EQ(board.log().count("[parse_jed]: Jed file not present"), 3);
}

} // namespace
