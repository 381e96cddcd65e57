// The program: modes by name, arguments, its files and every way it ends.

#include "platformtest/tul.hpp"
#include "scrubfirm.hpp"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bmc::platformtest::TulBoard;
using scrubfirm::Mode;

constexpr const char* systemDataOut = "/var/tmp/caseline/TROVROOT/formatted/SystemData.json";
constexpr const char* inventoryOut =
    "/var/tmp/caseline/TROVROOT/Package/savedInventory/Inventory.json";

const char* const systemDoc = R"([["Network", {"eth0": {"MACAddress": "m", "Speed": 1}}]])";
const char* const systemConf = "[ Net:{ MAC* }]";
const char* const biosDoc = R"({"BiosInventory": {"Attributes": {"Pw": 1, "Boot": 2}}})";
const char* const biosConf = "[ *:{ Pw }]";
const char* const inventoryDoc =
    R"([["CPU", {"CPU0": {"Serial": "s", "Model": "m"}}], [{"Fan0": {"a": 1}}]])";
const char* const inventoryConf = "[ CPU:{ Serial,no_match_Property }]";

class Board : public TulBoard
{
public:
    Board()
    {
        std::filesystem::create_directories(at("/var/tmp/caseline/TROVROOT/formatted"));
        std::filesystem::create_directories(
            at("/var/tmp/caseline/TROVROOT/Package/savedInventory"));
        write("/etc/conf/openbmcpii.conf", systemConf);
        write("/etc/conf/openbmcbiospii.conf", biosConf);
        write("/etc/conf/openbmcinv.conf", inventoryConf);
        write("/var/tmp/system.json", systemDoc);
        write("/var/tmp/bios.json", biosDoc);
        write("/var/tmp/inventory.json", inventoryDoc);
    }

    int run(std::vector<std::string> args) const
    {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc = scrubfirm::run(static_cast<int>(args.size()), argv.data());
        std::fflush(stdout);
        return rc & 0xFF;
    }

    json_object* document(const std::string& path) const
    {
        return json_tokener_parse(read(path).c_str());
    }
    bool exists(const std::string& path) const { return std::filesystem::exists(at(path)); }
};

bool sameJson(json_object* doc, const char* expected)
{
    json_object* e = json_tokener_parse(expected);
    const bool same = json_object_equal(doc, e);
    json_object_put(e);
    json_object_put(doc);
    return same;
}

TEST(Scrubfirm, ModesByName)
{
    const struct
    {
        const char* name;
        Mode mode;
    } cases[] = {
        {"/usr/bin/TulFilterJSON", Mode::systemData},
        {"TULFILTERJSON", Mode::systemData},
        {"/usr/bin/scrubfirm", Mode::bios},
        {"ScrubFirm", Mode::bios},
        {"/usr/bin/scrubinventory", Mode::inventory},
        {"anything", Mode::inventory},
        // The system-data name is looked for first.
        {"scrubfirm-tulfilterjson", Mode::systemData},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scrubfirm::modeFor(c.name), c.mode) << c.name;
    }
}

TEST(Scrubfirm, EachModeWritesItsOutput)
{
    Board board;
    EXPECT_EQ(board.run({"/usr/bin/TulFilterJSON", "/var/tmp/system.json"}), 0);
    EXPECT_TRUE(
        sameJson(board.document(systemDataOut), R"([["Network", {"eth0": {"Speed": 1}}]])"));
    EXPECT_EQ(board.read("/var/tmp/system.json"), systemDoc);

    EXPECT_EQ(board.run({"/usr/bin/scrubinventory", "/var/tmp/inventory.json"}), 0);
    json_object* saved = board.document(inventoryOut);
    json_object* stamp = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(saved, "TimeStamp", &stamp));
    EXPECT_TRUE(sameJson(json_object_get(json_object_object_get(saved, "Inventory")),
                         R"([["CPU", {"CPU0": {"Model": "m"}}]])"));
    json_object_put(saved);

    ASSERT_EQ(::chmod(board.at("/var/tmp/bios.json").c_str(), 0600), 0);
    EXPECT_EQ(board.run({"/usr/bin/scrubfirm", "/var/tmp/bios.json"}), 0);
    EXPECT_TRUE(sameJson(board.document("/var/tmp/bios.json"),
                         R"({"BiosInventory": {"Attributes": {"Boot": 2}}})"));
    // Rewritten with the permissions it had.
    struct stat st
    {};
    ASSERT_EQ(::stat(board.at("/var/tmp/bios.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // Nothing left beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator(board.at("/var/tmp"))) {
        ++files;
    }
    EXPECT_EQ(files, 4U); // the three documents and caseline
}

TEST(Scrubfirm, Arguments)
{
    Board board;
    testing::internal::CaptureStdout();
    EXPECT_EQ(board.run({"/usr/bin/TulFilterJSON"}), 255);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "/usr/bin/TulFilterJSON: Usage /usr/bin/TulFilterJSON <full path of file to filter> "
              "[<filter configuration file>]\n");

    // Two arguments: the second is the configuration.
    board.write("/etc/conf/other.conf", "[ Net:{ Speed }]");
    EXPECT_EQ(board.run({"TulFilterJSON", "/var/tmp/system.json", "/etc/conf/other.conf"}), 0);
    EXPECT_TRUE(
        sameJson(board.document(systemDataOut), R"([["Network", {"eth0": {"MACAddress": "m"}}]])"));
    // Three or more: the default configuration.
    EXPECT_EQ(board.run({"TulFilterJSON", "/var/tmp/system.json", "/etc/conf/other.conf", "x"}), 0);
    EXPECT_TRUE(
        sameJson(board.document(systemDataOut), R"([["Network", {"eth0": {"Speed": 1}}]])"));
}

struct Failure
{
    const char* what;
    std::vector<std::string> args;
    std::function<void(const Board&)> prepare;
    int status;
    std::vector<std::string> log;
};

TEST(Scrubfirm, Failures)
{
    const std::vector<Failure> cases = {
        {"unreadable input",
         {"TulFilterJSON", "/var/tmp/none.json"},
         nullptr,
         255,
         {"24 5 File not accessible for reading: /var/tmp/none.json - error: No such file or "
          "directory"}},
        {"BIOS mode: a missing input ends quietly",
         {"scrubfirm", "/var/tmp/none.json"},
         nullptr,
         0,
         {}},
        {"configuration missing",
         {"TulFilterJSON", "/var/tmp/system.json", "/etc/conf/none.conf"},
         nullptr,
         255,
         {"24 5 Configuration file not opened: /etc/conf/none.conf - error: No such file or "
          "directory",
          "24 5 Configuration file processing failure - error: No such file or directory"}},
        {"configuration without its last ]",
         {"scrubinventory", "/var/tmp/inventory.json"},
         [](const Board& b) { b.write("/etc/conf/openbmcinv.conf", "[ CPU:{}] ["); },
         255,
         {"24 5 Configuration file processing failure - error: Invalid argument"}},
        {"input that is no JSON",
         {"TulFilterJSON", "/var/tmp/system.json"},
         [](const Board& b) { b.write("/var/tmp/system.json", "[1"); },
         4,
         {"24 5 File not accessible: /var/tmp/system.json - error: Bad message"}},
        {"BIOS mode: input that is no JSON ends quietly",
         {"scrubfirm", "/var/tmp/bios.json"},
         [](const Board& b) { b.write("/var/tmp/bios.json", "{"); },
         0,
         {}},
        {"the text conversion fails",
         {"TulFilterJSON", "/var/tmp/system.json"},
         [](const Board& b) {
             b.script({{"results", {{"makeJSONstringFromDoc", 9}}}});
         },
         9,
         {}},
        {"the time-stamped conversion fails",
         {"scrubinventory", "/var/tmp/inventory.json"},
         [](const Board& b) {
             b.script({{"results", {{"makeJSONstringFromDocWithTimeStamp", 12}}}});
         },
         12,
         {}},
        {"the library cannot read the document",
         {"scrubinventory", "/var/tmp/inventory.json"},
         [](const Board& b) {
             b.script({{"results", {{"readJSONdoc", 300}}}});
         },
         300 & 0xFF,
         {"24 5 File not accessible: /var/tmp/inventory.json - error: Input/output error"}},
        {"no output directory",
         {"TulFilterJSON", "/var/tmp/system.json"},
         [](const Board& b) {
             std::filesystem::remove_all(b.at("/var/tmp/caseline/TROVROOT/formatted"));
         },
         255,
         {"24 5 File not opened for write: " + std::string(systemDataOut) +
          " - error: No such file or directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        if (c.prepare) {
            c.prepare(board);
        }
        const std::string before = board.read("/var/tmp/bios.json");
        EXPECT_EQ(board.run(c.args), c.status);
        EXPECT_EQ(board.log(), c.log);
        EXPECT_FALSE(c.status != 0 && board.exists(systemDataOut));
        EXPECT_FALSE(c.status != 0 && board.exists(inventoryOut));
        EXPECT_EQ(board.read("/var/tmp/bios.json"), before);
    }
}

TEST(Scrubfirm, ADocumentOfTheWrongFormIsWrittenUnchanged)
{
    Board board;
    board.write("/etc/conf/openbmcpii.conf", "[ *:{ X }]\n[ A:{ X }]\n[ A:{ ~X }]");
    board.write("/var/tmp/system.json", R"({"A": {"g": {"X": 1}}})");
    EXPECT_EQ(board.run({"TulFilterJSON", "/var/tmp/system.json"}), 0);
    EXPECT_TRUE(sameJson(board.document(systemDataOut), R"({"A": {"g": {"X": 1}}})"));
    const std::vector<std::string> expected = {
        "24 5 processing error during inclusion phase /var/tmp/system.json",
        "24 5 processing error during exclusion phase /var/tmp/system.json",
        "24 5 processing error during wildcard phase /var/tmp/system.json",
    };
    EXPECT_EQ(board.log(), expected);

    board.write("/etc/conf/openbmcinv.conf", "[ CPU:{ no_match_Property }]");
    board.write("/var/tmp/inventory.json", R"([[1], 2])");
    EXPECT_EQ(board.run({"scrubinventory", "/var/tmp/inventory.json"}), 0);
    EXPECT_EQ(board.log().back(), "24 5 inventory post process error: 6");

    board.write("/var/tmp/bios.json", "[3]");
    EXPECT_EQ(board.run({"scrubfirm", "/var/tmp/bios.json"}), 0);
    const auto log = board.log();
    EXPECT_EQ(log[log.size() - 2], "24 5 processing error during wildcard for BIOS");
    EXPECT_EQ(log.back(), "24 5 processing error return for data in file /var/tmp/bios.json");
}

TEST(Scrubfirm, APlantedLinkAtTheOutputIsReplacedNotFollowed)
{
    Board board;
    board.write("/etc/shadow-like", "precious");
    std::filesystem::create_symlink(board.at("/etc/shadow-like"), board.at(systemDataOut));
    EXPECT_EQ(board.run({"TulFilterJSON", "/var/tmp/system.json"}), 0);
    EXPECT_EQ(board.read("/etc/shadow-like"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(board.at(systemDataOut)));
    EXPECT_TRUE(
        sameJson(board.document(systemDataOut), R"([["Network", {"eth0": {"Speed": 1}}]])"));
}

TEST(Scrubfirm, AnOutputDirectoryThatIsALinkOrNotRootsIsRefused)
{
    Board board;
    const std::string formatted = board.at("/var/tmp/caseline/TROVROOT/formatted");
    std::filesystem::remove_all(formatted);
    std::filesystem::create_directories(board.at("/elsewhere"));
    std::filesystem::create_directory_symlink(board.at("/elsewhere"), formatted);
    EXPECT_EQ(board.run({"TulFilterJSON", "/var/tmp/system.json"}), 255);
    EXPECT_TRUE(std::filesystem::is_empty(board.at("/elsewhere")));
    EXPECT_EQ(board.log().back().rfind(
                  "24 5 File not opened for write: " + std::string(systemDataOut), 0),
              0U);

    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a directory away";
    }
    // The BIOS rewrite in a directory of another user's: the input stays whole.
    std::filesystem::create_directories(board.at("/home/user"));
    board.write("/home/user/bios.json", biosDoc);
    ASSERT_EQ(::chown(board.at("/home/user").c_str(), 65534, 65534), 0);
    EXPECT_EQ(board.run({"scrubfirm", "/home/user/bios.json"}), 255);
    EXPECT_EQ(board.read("/home/user/bios.json"), biosDoc);
    EXPECT_EQ(board.log().back(),
              "24 5 File not opened for write: /home/user/bios.json - error: Operation not "
              "permitted");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator(board.at("/home/user"))) {
        ++files;
    }
    EXPECT_EQ(files, 1U);
}

} // namespace
