// The program: modes by name, arguments, its files and every way it ends.

#include "platformtest/tul.hpp"
#include "scrubfirm.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bmc::platformtest::TulBoard;
using bmc::scrubfirm::Mode;

// The two separate outputs, as paths inside the board. BIOS mode has none here because it rewrites
// its own input.
constexpr const char* systemDataOut = "/var/tmp/caseline/TROVROOT/formatted/SystemData.json";
constexpr const char* inventoryOut =
    "/var/tmp/caseline/TROVROOT/Package/savedInventory/Inventory.json";

// Each document goes with the configuration below it. The Net rule reaches "Network" and MAC*
// takes MACAddress, so Speed is what stays.
const char* const systemDoc = R"([["Network", {"eth0": {"MACAddress": "m", "Speed": 1}}]])";
const char* const systemConf = "[ Net:{ MAC* }]";
const char* const biosDoc = R"({"BiosInventory": {"Attributes": {"Pw": 1, "Boot": 2}}})";
const char* const biosConf = "[ *:{ Pw }]";
// Two things are expected to go from this one: Serial from CPU0, and the whole second entry, an
// object with no category name before it. Only the CPU entry with its Model is saved.
const char* const inventoryDoc =
    R"([["CPU", {"CPU0": {"Serial": "s", "Model": "m"}}], [{"Fan0": {"a": 1}}]])";
const char* const inventoryConf = "[ CPU:{ Serial,no_match_Property }]";

// A board with all three configurations and input documents in place, so that a test changes only
// what it is about. Tests name files by their path on the board, and at() turns such a path into
// the real one.
class Board : public TulBoard
{
public:
    Board()
    {
        // The output directories have to exist beforehand: the program does not make them, and a
        // run without "formatted" ends with 255, as a case in Failures shows.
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

    // Calls the program in this process. The arguments are taken by value because argv has to
    // point at writable characters that live until the call returns.
    int run(std::vector<std::string> args) const
    {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc = bmc::scrubfirm::run(static_cast<int>(args.size()), argv.data());
        std::fflush(stdout);
        // Reduced to the eight bits a parent process would see, so a return of -1 compares as 255.
        return rc & 0xFF;
    }

    // The caller owns the reference that comes back, and it is null when the text is not JSON.
    // Handing it to sameJson releases it.
    json_object* document(const std::string& path) const
    {
        return json_tokener_parse(read(path).c_str());
    }
    bool exists(const std::string& path) const { return std::filesystem::exists(at(path)); }
};

// Consumes `doc`: its reference is released here, so a caller passes either a fresh parse or an
// extra reference. The comparison is by content, so spacing and the order of an object's members
// do not matter, and a null `doc` is simply unequal.
bool sameJson(json_object* doc, const char* expected)
{
    json_object* e = json_tokener_parse(expected);
    const bool same = json_object_equal(doc, e);
    json_object_put(e);
    json_object_put(doc);
    return same;
}

// modeFor looks for a name inside the last path component, without regard to case, and falls back
// to inventory when neither name is found. For /opt/scrubfirm-tools/scrubinventory that component
// is scrubinventory, so the scrubfirm in the folder is not seen.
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
        // Only the program's own name counts, not the folders it is in.
        {"/opt/scrubfirm-tools/scrubinventory", Mode::inventory},
        {"/opt/TulFilterJSON.d/scrubfirm", Mode::bios},
        {"scrubfirm-tools/TulFilterJSON", Mode::systemData},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bmc::scrubfirm::modeFor(c.name), c.mode) << c.name;
    }
}

// One board serves all three runs because each reads a document of its own.
TEST(Scrubfirm, EachModeWritesItsOutput)
{
    Board board;
    EXPECT_EQ(board.run({"/usr/bin/TulFilterJSON", "/var/tmp/system.json"}), 0);
    EXPECT_TRUE(
        sameJson(board.document(systemDataOut), R"([["Network", {"eth0": {"Speed": 1}}]])"));
    // Compared as text, not as JSON: the input must not even be reformatted.
    EXPECT_EQ(board.read("/var/tmp/system.json"), systemDoc);

    EXPECT_EQ(board.run({"/usr/bin/scrubinventory", "/var/tmp/inventory.json"}), 0);
    // The saved inventory is wrapped in an object with the members TimeStamp and Inventory. The
    // stamp changes with the time of the run, so only its presence is checked.
    json_object* saved = board.document(inventoryOut);
    json_object* stamp = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(saved, "TimeStamp", &stamp));
    // json_object_object_get only lends its result, which `saved` still owns. The extra reference
    // is the one sameJson releases; without it, releasing `saved` below would touch freed memory.
    EXPECT_TRUE(sameJson(json_object_get(json_object_object_get(saved, "Inventory")),
                         R"([["CPU", {"CPU0": {"Model": "m"}}]])"));
    json_object_put(saved);

    // Narrower than what a new file gets under a usual umask, so a rewrite that lost the mode
    // would show in the check below.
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
    // The iterator does not descend, so caseline counts once whatever was written below it; a
    // leftover temporary would bring the count to five.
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
    // The name alone gives no file to filter: the usage text repeats the name as it was typed, and
    // the status is 255.
    EXPECT_EQ(board.run({"/usr/bin/TulFilterJSON"}), 255);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "/usr/bin/TulFilterJSON: Usage /usr/bin/TulFilterJSON <full path of file to filter> "
              "[<filter configuration file>]\n");

    // Two arguments: the second is the configuration.
    board.write("/etc/conf/other.conf", "[ Net:{ Speed }]");
    // This configuration strikes Speed where the default one strikes MAC*, so the property that
    // survives tells which of the two was read.
    EXPECT_EQ(board.run({"TulFilterJSON", "/var/tmp/system.json", "/etc/conf/other.conf"}), 0);
    EXPECT_TRUE(
        sameJson(board.document(systemDataOut), R"([["Network", {"eth0": {"MACAddress": "m"}}]])"));
    // Three or more: the default configuration.
    EXPECT_EQ(board.run({"TulFilterJSON", "/var/tmp/system.json", "/etc/conf/other.conf", "x"}), 0);
    EXPECT_TRUE(
        sameJson(board.document(systemDataOut), R"([["Network", {"eth0": {"Speed": 1}}]])"));
}

// One row of the table in Failures: what is run, how the board is spoilt first, and how the run
// has to end.
struct Failure
{
    const char* what;
    std::vector<std::string> args;
    // Runs on the freshly filled board before the program does; null when the board needs no
    // change.
    std::function<void(const Board&)> prepare;
    int status;
    // The complete log in order, so an extra line fails the case just as a missing one does.
    std::vector<std::string> log;
};

// In this table 255 stands for a file that cannot be opened or a configuration that cannot be
// processed, 4 for input that is no JSON, and a failed conversion passes on its own result. BIOS
// mode differs: a missing or unparsable input ends with 0 and no log line, while a directory is
// still refused.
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
             // The conversion is made to return 9, and the program has to pass that number on as
             // its status without logging anything.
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
        {"input that is a directory",
         {"TulFilterJSON", "/var/tmp/dir.json"},
         [](const Board& b) { std::filesystem::create_directories(b.at("/var/tmp/dir.json")); },
         255,
         {"24 5 File not accessible for reading: /var/tmp/dir.json - error: Is a directory"}},
        {"BIOS mode: a directory is refused, not taken for a missing input",
         {"scrubfirm", "/var/tmp/dir.json"},
         [](const Board& b) { std::filesystem::create_directories(b.at("/var/tmp/dir.json")); },
         255,
         {"24 5 File not accessible for reading: /var/tmp/dir.json - error: Is a directory"}},
        {"no output directory",
         {"TulFilterJSON", "/var/tmp/system.json"},
         [](const Board& b) {
             // Only the output's directory goes, so the input and configuration can still be read
             // and the failure comes at the write.
             std::filesystem::remove_all(b.at("/var/tmp/caseline/TROVROOT/formatted"));
         },
         255,
         {"24 5 File not opened for write: " + std::string(systemDataOut) +
          " - error: No such file or directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new board for each case keeps what one case removes or overwrites from reaching the
        // next.
        Board board;
        if (c.prepare) {
            c.prepare(board);
        }
        // Read after prepare, because a case may put its own bios.json there: where the input is
        // "{", it is this "{" that must still be there after the run.
        const std::string before = board.read("/var/tmp/bios.json");
        EXPECT_EQ(board.run(c.args), c.status);
        EXPECT_EQ(board.log(), c.log);
        // A failed run must leave no output. With status 0 the left side is false, so the
        // expectation holds whether or not the file exists.
        EXPECT_FALSE(c.status != 0 && board.exists(systemDataOut));
        EXPECT_FALSE(c.status != 0 && board.exists(inventoryOut));
        EXPECT_EQ(board.read("/var/tmp/bios.json"), before);
    }
}

TEST(Scrubfirm, ADocumentOfTheWrongFormIsWrittenUnchanged)
{
    Board board;
    // The wildcard rule stands first here but its log line is expected last, so the phases run in
    // an order of their own and not in that of the configuration.
    board.write("/etc/conf/openbmcpii.conf", "[ *:{ X }]\n[ A:{ X }]\n[ A:{ ~X }]");
    // An object at the top, where the other system document has an array of entries. Each phase
    // reports an error, and the X that the rules name is still in the output.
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
    // Three runs share this board, so from here on only the end of the log is compared.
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
    // Opening the output by name for writing would follow this link and overwrite its target. Both
    // ends are therefore checked: the target keeps its text, and the output is no longer a link.
    std::filesystem::create_symlink(board.at("/etc/shadow-like"), board.at(systemDataOut));
    EXPECT_EQ(board.run({"TulFilterJSON", "/var/tmp/system.json"}), 0);
    EXPECT_EQ(board.read("/etc/shadow-like"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(board.at(systemDataOut)));
    EXPECT_TRUE(
        sameJson(board.document(systemDataOut), R"([["Network", {"eth0": {"Speed": 1}}]])"));
}

// A link in place of the directory is treated otherwise than one at the output itself: it is not
// replaced, the run ends with 255, and nothing appears where it points.
TEST(Scrubfirm, AnOutputDirectoryThatIsALinkOrNotRootsIsRefused)
{
    Board board;
    const std::string formatted = board.at("/var/tmp/caseline/TROVROOT/formatted");
    std::filesystem::remove_all(formatted);
    std::filesystem::create_directories(board.at("/elsewhere"));
    std::filesystem::create_directory_symlink(board.at("/elsewhere"), formatted);
    EXPECT_EQ(board.run({"TulFilterJSON", "/var/tmp/system.json"}), 255);
    EXPECT_TRUE(std::filesystem::is_empty(board.at("/elsewhere")));
    // rfind from position 0 is a starts-with test; the error text after the path is left open.
    EXPECT_EQ(board.log().back().rfind(
                  "24 5 File not opened for write: " + std::string(systemDataOut), 0),
              0U);

    // Giving a directory to another user needs root. The skip comes after the link checks, so
    // those run for everyone.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a directory away";
    }
    // The BIOS rewrite in a directory of another user's: the input stays whole.
    std::filesystem::create_directories(board.at("/home/user"));
    board.write("/home/user/bios.json", biosDoc);
    // Only the directory changes hands, not the file in it, so it is the directory's owner that
    // has the rewrite refused.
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

// Runs `body` in a child (as the user `uid`, when given) with an alarm
// that ends it should it block; its exit status, or minus the signal.
int inChild(const std::function<int()>& body, int uid = -1)
{
    // Output still buffered at the fork would be written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(5);
        // The group is changed first, since after setuid the process may no longer be allowed to.
        // Status 120 marks a failure of this step.
        if (uid >= 0 &&
            (::setgid(static_cast<gid_t>(uid)) < 0 || ::setuid(static_cast<uid_t>(uid)) < 0)) {
            ::_exit(120);
        }
        const int rc = body();
        // _exit skips the flushing and the exit handlers of exit, so the child's output is flushed
        // by hand and the test program's own cleanup does not run in the child.
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by its alarm gives -14 (SIGALRM), which cannot be mistaken for an exit status,
    // these being 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

struct Refusal
{
    const char* what;
    // Puts the unwanted kind of file at the input's board path. The regular file is removed first,
    // since neither a link nor a FIFO can be made over an existing name.
    std::function<void(const Board&, const std::string&)> plant;
    const char* error;
};

TEST(Scrubfirm, AnInputThatIsALinkOrNotAFileIsRefusedInEveryMode)
{
    const Refusal refusals[] = {
        {"a link to a root-only document",
         [](const Board& b, const std::string& path) {
             // Valid JSON, so parsing would not stop a program that followed the link.
             b.write("/etc/secret.json", R"({"Password": "hunter2", "Attributes": {"Pw": 1}})");
             ::chmod(b.at("/etc/secret.json").c_str(), 0600);
             std::filesystem::remove(b.at(path));
             std::filesystem::create_symlink(b.at("/etc/secret.json"), b.at(path));
         },
         "Too many levels of symbolic links"},
        {"a FIFO",
         [](const Board& b, const std::string& path) {
             std::filesystem::remove(b.at(path));
             ::mkfifo(b.at(path).c_str(), 0666);
         },
         "Invalid argument"},
    };
    // Each program name with the input the board holds for it. Two refusals and three modes make
    // six runs, each on its own board.
    const struct
    {
        const char* program;
        const char* input;
    } modes[] = {
        {"TulFilterJSON", "/var/tmp/system.json"},
        {"scrubinventory", "/var/tmp/inventory.json"},
        {"scrubfirm", "/var/tmp/bios.json"},
    };
    for (const auto& r : refusals) {
        for (const auto& m : modes) {
            SCOPED_TRACE(std::string(r.what) + ", " + m.program);
            Board board;
            r.plant(board, m.input);
            // A FIFO that were opened for reading would wait for a writer:
            // the child's alarm turns that into a failure.
            const int status = inChild([&] { return board.run({m.program, m.input}); });
            EXPECT_EQ(status, 255);
            EXPECT_EQ(board.log(), (std::vector<std::string>{
                                       std::string("24 5 File not accessible for reading: ") +
                                       m.input + " - error: " + r.error}));
            EXPECT_FALSE(board.exists(systemDataOut));
            EXPECT_FALSE(board.exists(inventoryOut));
            struct stat st
            {};
            // lstat looks at the name itself; stat would follow the link and report the regular
            // file behind it.
            EXPECT_EQ(::lstat(board.at(m.input).c_str(), &st), 0);
            EXPECT_FALSE(S_ISREG(st.st_mode)) << "left as it was";
        }
    }
    // Once more with BIOS mode, the one that writes back to its input: the link's target must keep
    // its text. The link has to stay the first entry of `refusals` for this.
    Board board;
    refusals[0].plant(board, "/var/tmp/bios.json");
    EXPECT_EQ(board.run({"scrubfirm", "/var/tmp/bios.json"}), 255);
    EXPECT_EQ(board.read("/etc/secret.json"),
              R"({"Password": "hunter2", "Attributes": {"Pw": 1}})");
}

// The input's directory as a controller's /var/tmp is: root's, written by
// everyone, sticky.
void shareVarTmp(const Board& board)
{
    // The empty string is the board's root. Another user has to pass through both directories to
    // reach /var/tmp, and 0755 lets them.
    for (const char* d : {"", "/var"}) {
        ::chmod(board.at(d).c_str(), 0755);
    }
    ::chmod(board.at("/var/tmp").c_str(), 01777);
}

TEST(Scrubfirm, ADocumentRewrittenInPlaceKeepsItsOwnerAndMode)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file away";
    }
    Board board;
    shareVarTmp(board);
    const std::string bios = board.at("/var/tmp/bios.json");
    ASSERT_EQ(::chown(bios.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(bios.c_str(), 0600), 0);
    EXPECT_EQ(board.run({"scrubfirm", "/var/tmp/bios.json"}), 0);
    struct stat st
    {};
    ASSERT_EQ(::stat(bios.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_gid, 65534U);
    // The mask 07777 takes in the set-uid, set-gid and sticky bits too, which must not appear.
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_TRUE(sameJson(board.document("/var/tmp/bios.json"),
                         R"({"BiosInventory": {"Attributes": {"Boot": 2}}})"));

    // Its owner may run it too.
    board.write("/var/tmp/bios.json", biosDoc);
    ASSERT_EQ(::chown(bios.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(bios.c_str(), 0640), 0);
    // Run in a child because this process could not become root again after setuid.
    EXPECT_EQ(inChild([&] { return board.run({"scrubfirm", "/var/tmp/bios.json"}); }, 65534), 0);
    ASSERT_EQ(::stat(bios.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_TRUE(sameJson(board.document("/var/tmp/bios.json"),
                         R"({"BiosInventory": {"Attributes": {"Boot": 2}}})"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(board.at("/var/tmp")),
                            std::filesystem::directory_iterator()),
              4)
        << "the three documents and caseline";
}

TEST(Scrubfirm, NoOneElseTakesOrReadsTheRewritesTemporaryFile)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to be another user's neighbour";
    }
    Board board;
    shareVarTmp(board);
    ASSERT_EQ(::chmod(board.at("/var/tmp/bios.json").c_str(), 0600), 0);
    // Names a rewrite could be expected to take, made first.
    for (int n = 0; n < 100; ++n) {
        // The rewrite runs in this process, so getpid() here gives the pid it would put in a name.
        board.write("/var/tmp/.scrubfirm." + std::to_string(::getpid()) + "." + std::to_string(n),
                    "");
        board.write("/var/tmp/bios.json.tmp" + std::to_string(n), "");
    }

    // A neighbour opens whatever appears in the directory.
    int ready[2];
    // No data passes through either pipe; the closing of a write end is the message. `ready` ends
    // when the reader's watch is set, `stop` when the test is over. Each process closes its copy
    // of the other's write end, because a copy left open would hide that end.
    int stop[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(stop), 0);
    const std::string dir = board.at("/var/tmp");
    std::fflush(nullptr);
    const pid_t reader = ::fork();
    if (reader == 0) {
        ::alarm(10);
        if (::setgid(65534) < 0 || ::setuid(65534) < 0) {
            ::_exit(120);
        }
        const int watch = ::inotify_init1(IN_CLOEXEC);
        // Set before ready[1] is closed, so the watch is in place before the rewrite starts.
        if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) {
            ::_exit(121);
        }
        ::close(stop[1]);
        ::close(ready[1]);
        // Becomes the reader's exit status, so 0 means that nothing could be opened.
        int opened = 0;
        for (;;) {
            pollfd fds[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            // Closing `stop` wakes poll too, but waiting events are taken first: the loop ends
            // only when a wake-up brings no event.
            if ((fds[0].revents & POLLIN) == 0) {
                break;
            }
            alignas(inotify_event) char buf[4096];
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (char* p = buf; n > 0 && p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                const std::string path = dir + "/" + e->name;
                const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ++opened;
                    ::close(fd);
                }
                // Events vary in length: e->len counts the padded name that follows the fixed
                // header.
                p += sizeof(inotify_event) + e->len;
            }
        }
        ::_exit(opened);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    char c = 0;
    // read returns 0 once no write end of `ready` is open. A reader that failed early also gives 0
    // here, and its status of 120 or 121 fails the last check.
    ASSERT_EQ(::read(ready[0], &c, 1), 0) << "the reader watches";

    // Non-blocking, so that the loop below ends when the queued events run out instead of waiting
    // for more.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
    EXPECT_EQ(board.run({"scrubfirm", "/var/tmp/bios.json"}), 0);
    EXPECT_EQ(board.log(), std::vector<std::string>{});
    EXPECT_TRUE(sameJson(board.document("/var/tmp/bios.json"),
                         R"({"BiosInventory": {"Attributes": {"Boot": 2}}})"));

    // What the rewrite made in the shared directory: one directory of its
    // own, never a file.
    std::vector<std::string> made;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            made.push_back((e->mask & IN_ISDIR) != 0 ? "directory" : "file");
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    // IN_CREATE does not report a file renamed into the directory, so only what was made there is
    // listed.
    EXPECT_EQ(made, std::vector<std::string>{"directory"});

    ::close(stop[1]);
    int status = 0;
    // The closed `stop` ends the reader's loop; failing that, its alarm does after ten seconds,
    // which the next check reports.
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "entries the neighbour could open";
    ::close(ready[0]);
}

} // namespace
