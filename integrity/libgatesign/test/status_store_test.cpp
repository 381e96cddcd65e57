// The CPLD status store: what each routine leaves in the state files, the
// boot loader's entry, segment 33 and the event log.

#include "gatesign/gatesign.h"
#include "helpers.hpp"
#include "segmem.h"

#include <functional>
#include <optional>
#include <sstream>

namespace {

using bmc::gatesign::test::Board;
using namespace std::string_literals;

// Runs each status-store routine on a simulated board and compares everything it leaves behind:
// return value, name handed back, exact file bytes, segment 33 and event codes. storeCases()
// builds a table of closures with their expected effects, and one test seeds a new board for each
// row, runs the closure and checks the lot. FlagCase does the same for the in-progress flags, with
// injected segment failures. The other tests cover failed writes, replacement by rename, line
// reading and word extraction. Row order in this array matters, because a name's index is the
// state number that the routines take and return.
const char* const names[LINUX_CPLD_STATUS_COUNT] = {
    "PASS_auth",
    "FAIL_auth",
    "PASS_recover_req",
    "PASS_recover_vacpending",
    "PASS_recover",
    "FAIL_recover",
    "FAIL_exceed_retry_recover",
    "PASS_update_req",
    "PASS_update_vacpending",
    "PASS_update",
    "FAIL_update",
    "PASS_usrrecover_req",
    "PASS_usrrecover_vacpending",
    "PASS_usrrecover",
    "FAIL_usrrecover",
    "InternalError",
    "PASS_noaction",
};

// A state file as the store writes it: the text and one zero byte.
std::string stored(const std::string& text)
{
    // The appended zero counts towards the string's length, so "PASS_auth" becomes ten bytes and a
    // comparison notices a missing or doubled terminator.
    return text + '\0';
}

// Rows fill this aggregate by position, so a new field belongs at the end with a default;
// otherwise the existing rows shift.
struct StoreCase
{
    std::string name;
    std::optional<std::string> status;  // LinuxCPLDStatus before the call
    std::optional<std::string> uboot;   // the boot loader's entry
    std::function<int(char* out)> call; // `out` holds 50 bytes, zeroed
    // Return value of `call`. Routines that return nothing are wrapped in a lambda that gives 0.
    int result;
    std::optional<std::string> statusAfter; // exact bytes; nullopt: no file
    // Compared in each row, so a row that leaves it out still requires the zeroed buffer to have
    // received no text.
    std::string out = {};                   // the name handed back, if any
    // Here nullopt means "not checked", unlike statusAfter, where nullopt demands that the file
    // does not exist.
    std::optional<std::string> authAfter = {};
    // An empty list is a requirement too: the routine must not have logged an event code.
    std::vector<std::string> events = {}; // message codes in the event log
    // Expected byte at offset 1 of segment 33; nullopt skips the check.
    std::optional<uint8_t> authResultByte = {};
};

// Puts two generated rows per state first, a set and a get, and then the hand-written edge cases.
std::vector<StoreCase> storeCases()
{
    std::vector<StoreCase> cases;
    // The closures run only after this loop has ended, so they take `i` by value; a reference to
    // it would dangle.
    for (int i = 0; i < LINUX_CPLD_STATUS_COUNT; ++i) {
        cases.push_back({"set " + std::to_string(i), std::nullopt, std::nullopt,
                         [i](char*) { return set_linux_cpld_status(i); }, 0, stored(names[i])});
        // Every name reads back as its row.
        cases.push_back({"get "s + names[i], stored(names[i]), std::nullopt,
                         [](char* out) { return get_linux_cpld_status(out); }, i, stored(names[i]),
                         names[i]});
    }
    // These helpers return closures that own their argument by value, because the rows outlive
    // this function. `get` and `uboot` need no argument and go into the rows as they are.
    const auto set = [](int index) {
        return [index](char*) { return set_linux_cpld_status(index); };
    };
    const auto get = [](char* out) { return get_linux_cpld_status(out); };
    const auto update = [](int kind) {
        return [kind](char*) { return update_linux_cpld_status(kind); };
    };
    // The boot loader's reader accepts fewer names than the Linux one. PASS_update_req is row 7 of
    // the table, yet here it gives 15 and the name InternalError. An empty or missing entry gives
    // -1 and no name.
    const auto uboot = [](char* out) { return get_uboot_cpld_status(out); };
    // Nothing comes back from the logging routine, so only the event codes tell the rows apart.
    // Indexes -1 and 17 lie outside the table and log the same code as state 15.
    const auto log = [](int index) {
        return [index](char*) {
            log_linux_cpld_status(index);
            return 0;
        };
    };
    const std::string internal = stored("InternalError");
    // The update kinds are 0 pass, 1 fail, 2 req and 3 vacpending. The operation word of the
    // stored state is kept and the outcome changes: PASS_usrrecover_vacpending with kind 0 becomes
    // PASS_usrrecover. FAIL_auth with kind 2 has no matching row in the table, so InternalError is
    // stored and 1 returned. With no state file the result is also 1, but no file is created.
    std::vector<StoreCase> more = {
        // Indexes outside the table, negatives included, record an internal error.
        {"set 17", std::nullopt, std::nullopt, set(17), 1, internal},
        {"set -1", stored("PASS_auth"), std::nullopt, set(-1), 1, internal},
        {"set INT_MIN", std::nullopt, std::nullopt, set(INT32_MIN), 1, internal},
        // Reading: the first line, cut at its newline.
        {"get with a newline", "PASS_auth\nFAIL_auth\n"s, std::nullopt, get, 0,
         "PASS_auth\nFAIL_auth\n"s, "PASS_auth"},
        {"get no file", std::nullopt, std::nullopt, get, -1, std::nullopt},
        {"get empty file", ""s, std::nullopt, get, -1, ""s},
        {"get no state name", stored("PASS_Auth"), std::nullopt, get, -1, stored("PASS_Auth")},
        // Each kind moves the state to the outcome of its own operation.
        {"pass usrrecover", stored("PASS_usrrecover_vacpending"), std::nullopt, update(0), 0,
         stored("PASS_usrrecover")},
        {"pass after exceeded retries", stored("FAIL_exceed_retry_recover"), std::nullopt,
         update(0), 0, stored("PASS_recover")},
        {"pass without an operation", internal, std::nullopt, update(0), 1, internal},
        {"fail update", stored("PASS_update_req"), std::nullopt, update(1), 0,
         stored("FAIL_update")},
        {"req recover", stored("FAIL_recover"), std::nullopt, update(2), 0,
         stored("PASS_recover_req")},
        {"req auth is no state", stored("FAIL_auth"), std::nullopt, update(2), 1, internal},
        {"vacpending update", "PASS_update_req\n"s, std::nullopt, update(3), 0,
         stored("PASS_update_vacpending")},
        {"unknown kind", stored("PASS_update_req"), std::nullopt, update(4), 1, internal},
        {"negative kind", stored("PASS_update_req"), std::nullopt, update(-1), 1, internal},
        {"update without a file", std::nullopt, std::nullopt, update(0), 1, std::nullopt},
        // The boot loader's names; any other text is an internal error.
        {"uboot PASS_auth", std::nullopt, stored("PASS_auth"), uboot, 0, std::nullopt, "PASS_auth"},
        {"uboot FAIL_auth", std::nullopt, "FAIL_auth\n"s, uboot, 1, std::nullopt, "FAIL_auth"},
        {"uboot PASS_recover", std::nullopt, "PASS_recover"s, uboot, 4, std::nullopt,
         "PASS_recover"},
        {"uboot FAIL_recover", std::nullopt, stored("FAIL_recover"), uboot, 5, std::nullopt,
         "FAIL_recover"},
        {"uboot exceeded", std::nullopt, stored("FAIL_exceed_retry_recover"), uboot, 6,
         std::nullopt, "FAIL_exceed_retry_recover"},
        {"uboot vacpending", std::nullopt, stored("PASS_update_vacpending"), uboot, 8, std::nullopt,
         "PASS_update_vacpending"},
        {"uboot PASS_update", std::nullopt, stored("PASS_update"), uboot, 9, std::nullopt,
         "PASS_update"},
        {"uboot FAIL_update", std::nullopt, stored("FAIL_update"), uboot, 10, std::nullopt,
         "FAIL_update"},
        {"uboot PASS_update_req", std::nullopt, stored("PASS_update_req"), uboot, 15, std::nullopt,
         "InternalError"},
        {"uboot empty", std::nullopt, ""s, uboot, -1, std::nullopt},
        {"uboot missing", std::nullopt, std::nullopt, uboot, -1, std::nullopt},
        // AuthStatus is the text and its zero byte: "PASS" is five bytes.
        {"auth pass",
         std::nullopt,
         std::nullopt,
         [](char*) {
             // The s suffix on the expected text keeps its embedded zero, which a plain C string
             // conversion would drop.
             set_AuthStatus(0);
             return 0;
         },
         0,
         std::nullopt,
         "",
         "PASS\0"s,
         {},
         0},
        {"auth fail",
         std::nullopt,
         std::nullopt,
         [](char*) {
             // The argument is 1 but the byte in segment 33 becomes 2, so the two encodings must
             // not be mixed up.
             set_AuthStatus(1);
             return 0;
         },
         0,
         std::nullopt,
         "",
         "FAIL\0"s,
         {},
         2},
        // The states with an event-log entry, and indexes outside the table.
        {"log 0", std::nullopt, std::nullopt, log(0), 0, std::nullopt},
        {"log 4", std::nullopt, std::nullopt, log(4), 0, std::nullopt, "", {}, {"SWC9017"}},
        {"log 6", std::nullopt, std::nullopt, log(6), 0, std::nullopt, "", {}, {"SWC9030"}},
        {"log 11", std::nullopt, std::nullopt, log(11), 0, std::nullopt, "", {}, {"SWC9022"}},
        {"log 13", std::nullopt, std::nullopt, log(13), 0, std::nullopt, "", {}, {"SWC9019"}},
        {"log 14", std::nullopt, std::nullopt, log(14), 0, std::nullopt, "", {}, {"SWC9020"}},
        {"log 15", std::nullopt, std::nullopt, log(15), 0, std::nullopt, "", {}, {"SWC9021"}},
        {"log 16", std::nullopt, std::nullopt, log(16), 0, std::nullopt},
        {"log -1", std::nullopt, std::nullopt, log(-1), 0, std::nullopt, "", {}, {"SWC9021"}},
        {"log 17", std::nullopt, std::nullopt, log(17), 0, std::nullopt, "", {}, {"SWC9021"}},
        // A text that would be cut to another one is refused.
        {"attribute of 51 characters", stored("PASS_auth"), std::nullopt,
         [](char*) {
             // One character over the limit: the call returns 1 and the earlier PASS_auth must
             // still be in the file, not a shortened text.
             return write_attribute_file(LINUX_CPLD_STATUS_FILE, std::string(51, 'x').c_str());
         },
         1, stored("PASS_auth")},
        {"attribute of 50 characters", stored("PASS_auth"), std::nullopt,
         [](char*) {
             // Fifty characters is the longest text accepted. With its zero byte the file then
             // holds 51 bytes.
             return write_attribute_file(LINUX_CPLD_STATUS_FILE, std::string(50, 'x').c_str());
         },
         0, stored(std::string(50, 'x'))},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

// The message codes of the board's event log, in order.
std::vector<std::string> eventCodes(const Board& board)
{
    // Lines without the message prefix are skipped. The order is kept, since the caller compares
    // whole vectors.
    std::vector<std::string> codes;
    std::istringstream in(board.read("/var/log/redfish"));
    for (std::string line; std::getline(in, line);) {
        const auto id = line.find("Quor.1.0.");
        if (id != std::string::npos) {
            // The prefix is nine characters long, so "Quor.1.0.SWC9017," yields "SWC9017". Without
            // a comma the length becomes huge and substr stops at the end of the line.
            codes.push_back(line.substr(id + 9, line.find(',', id) - id - 9));
        }
    }
    return codes;
}

// Each row gets a board of its own, so that files, flags and events from one row cannot satisfy or
// spoil the next.
TEST(StatusStore, EachRoutineLeavesTheFilesFlagsAndEventsItShould)
{
    for (const auto& c : storeCases()) {
        SCOPED_TRACE(c.name);
        Board board;
        // Creates the state directory. Without it the store cannot write, and the directory walk
        // at the end would throw.
        board.write("/var/lib/cpld-auth/.keep", "");
        if (c.status) {
            board.write(LINUX_CPLD_STATUS_FILE, *c.status);
        }
        if (c.uboot) {
            board.write(UBOOT_CPLD_STATUS_FILE, *c.uboot);
        }
        // Zeroed so that a routine which writes no name leaves an empty string to compare.
        char out[CPLD_STATUS_NAME_SIZE] = {};
        EXPECT_EQ(c.call(out), c.result);
        EXPECT_STREQ(out, c.out.c_str());
        if (c.statusAfter) {
            EXPECT_TRUE(board.exists(LINUX_CPLD_STATUS_FILE));
            // Compares whole contents, trailing zero included, so a row also shows when a routine
            // must leave the old bytes alone.
            EXPECT_EQ(board.read(LINUX_CPLD_STATUS_FILE), *c.statusAfter);
        } else {
            EXPECT_FALSE(board.exists(LINUX_CPLD_STATUS_FILE));
        }
        if (c.authAfter) {
            EXPECT_EQ(board.read(AUTH_STATUS_FILE), *c.authAfter);
        }
        if (c.authResultByte) {
            // A start value that no row expects, so a read that reports success without filling
            // the byte is noticed.
            uint8_t byte = 0xEE;
            ASSERT_EQ(Quor_shm_memread(33, &byte, 1, 1), 0);
            EXPECT_EQ(byte, *c.authResultByte);
        }
        EXPECT_EQ(eventCodes(board), c.events);
        // Nothing is left behind by the whole-file writes.
        for (const auto& e : std::filesystem::directory_iterator(board.at("/var/lib/cpld-auth"))) {
            const auto name = e.path().filename().string();
            // Just these three names may exist; a temporary file under another name fails the row.
            EXPECT_TRUE(name == ".keep" || name == "LinuxCPLDStatus" || name == "AuthStatus")
                << name;
        }
    }
}

// Covers failure at two stages: when the new file cannot be created, and when it exists but cannot
// take over the name.
TEST(StatusStore, AFailedWriteIsOneAndLeavesNoTemporaryFile)
{
    Board board;
    // The state directory is missing: nothing can be written there.
    EXPECT_EQ(set_linux_cpld_status(LINUX_CPLD_PASS_AUTH), 1);
    // The store must not create the missing directory on its own.
    EXPECT_FALSE(board.exists("/var/lib/cpld-auth"));

    // The state file's name is taken by a directory: the new content is
    // written and synced, but cannot replace it.
    std::filesystem::create_directories(board.at(LINUX_CPLD_STATUS_FILE));
    EXPECT_EQ(set_linux_cpld_status(LINUX_CPLD_PASS_AUTH), 1);
    // The two literals join into a path below AuthStatus, whose parent directories do not exist.
    // The size 5 is "PASS" with its zero byte.
    EXPECT_EQ(write_text_file(AUTH_STATUS_FILE "/x/y", "PASS", 5), 1);
    int entries = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator(board.at("/var/lib/cpld-auth"))) {
        ++entries;
    }
    // The one entry is the directory that occupies the state file's name.
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
}

// Tells a replacement from an overwrite in place by holding the old file open across the write.
TEST(StatusStore, AWriteReplacesTheFileWhole)
{
    Board board;
    // Seven bytes, longer than the five that follow, so leftovers of the old text would show in
    // the comparison.
    board.write(AUTH_STATUS_FILE, "UNKNOWN");
    // A reader holding the old file keeps reading the old content whole: the
    // new one comes in as another file, renamed over the name.
    std::ifstream before(board.at(AUTH_STATUS_FILE), std::ios::binary);
    set_AuthStatus(1);
    EXPECT_EQ(board.read(AUTH_STATUS_FILE), "FAIL\0"s);
    // The first read through this stream happens after the write. Had the file been changed in
    // place, the new text would appear here.
    std::string old((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    EXPECT_EQ(old, "UNKNOWN");
    // The mode comes from the new file, not from the one it replaced, so it has to be set right on
    // each write.
    EXPECT_EQ(std::filesystem::status(board.at(AUTH_STATUS_FILE)).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms(0644));
}

TEST(StatusStore, ReadFileKeepsTheBufferOnAnEmptyFileAndCutsLongLines)
{
    Board board;
    board.write("/var/lib/cpld-auth/JobID", "");
    // Eight bytes, so at most seven characters fit beside the terminator.
    char buffer[8] = "keep";
    // An empty file counts as success and leaves the buffer as it was; callers must fill in a
    // default beforehand.
    EXPECT_EQ(read_file("/var/lib/cpld-auth/JobID", buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "keep");
    board.write("/var/lib/cpld-auth/JobID", "0123456789\n");
    EXPECT_EQ(read_file("/var/lib/cpld-auth/JobID", buffer, sizeof(buffer)), 0);
    // The ten digits are cut to seven, and the eighth byte ends the string.
    EXPECT_STREQ(buffer, "0123456");
    // The size goes in by pointer and includes the terminator: 3 leaves room for "01".
    int size = 3;
    EXPECT_EQ(read_attribute_file("/var/lib/cpld-auth/JobID", buffer, &size), 0);
    EXPECT_STREQ(buffer, "01");
    // A missing file gives 1, which sets it apart from an empty one.
    EXPECT_EQ(read_file("/var/lib/cpld-auth/none", buffer, sizeof(buffer)), 1);
}

// The word is normally the part after the first underscore, up to the next.
// FAIL_exceed_retry_recover is the exception and gives "recover" instead of "exceed".
// PASS_exceeded_x shows that the exception needs more than a matching beginning.
TEST(StatusStore, OperationWords)
{
    const std::pair<const char*, const char*> words[] = {
        {"PASS_auth", "auth"},
        {"PASS_usrrecover_vacpending", "usrrecover"},
        {"FAIL_exceed_retry_recover", "recover"},
        {"PASS_noaction", "noaction"},
        {"PASS_exceeded_x", "exceeded"},
    };
    Board board;
    for (const auto& [status, word] : words) {
        char out[CPLD_STATUS_NAME_SIZE] = {};
        extract_status_operation_name(status, out);
        EXPECT_STREQ(out, word) << status;
    }
    // With no underscore there is no word, and the output keeps its former content.
    char untouched[CPLD_STATUS_NAME_SIZE] = "before";
    extract_status_operation_name("InternalError", untouched);
    EXPECT_STREQ(untouched, "before");
}

struct FlagCase
{
    const char* name;
    uint8_t before;            // segment 33 offset 2 or 4
    // In the rows below, 0x01 makes the flag unreadable, 0x02 stops it from being written, and
    // 0x03 does both.
    uint8_t failMark;          // injected failures of segment 33
    std::function<int()> call; // the routine
    int result;
    uint8_t after;
};

// A boot run (kind 1) takes the flag over from either kind. A power-cycle run (kind 2) gives way
// to a run in progress: it returns 1 and leaves the flag at 1.
TEST(StatusStore, InProgressFlags)
{
    const auto check = [](int kind) { return [kind] { return shm_check_n_set(kind); }; };
    const auto update = [] { return cpld_update_shm_check_n_set(); };
    const FlagCase cases[] = {
        {"boot run, none in progress", 0, 0, check(1), 0, 1},
        {"boot run after a boot run", 1, 0, check(1), 0, 1},
        {"boot run over a power-cycle run", 2, 0, check(1), 0, 1},
        {"power-cycle run, none in progress", 0, 0, check(2), 0, 2},
        {"power-cycle run during a run", 1, 0, check(2), 1, 1},
        {"unreadable flag", 0, 0x01, check(1), 0, 0},
        {"update, none in progress", 0, 0, update, 0, 1},
        {"update during an update", 1, 0, update, CPLDAUTH_UPDATE_IN_PROGRESS, 1},
        {"update, flag unreadable", 0, 0x03, update, CPLDAUTH_SHM_READ_ERROR, 0},
        // The flag could not be set: nothing holds others off, so no go.
        {"update, flag not written", 0, 0x02, update, CPLDAUTH_SHM_READ_ERROR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        // The name prefix picks the flag: rows starting with "update" use offset 4, the others
        // offset 2. A new row must be named accordingly.
        const bool updateFlag = std::string(c.name).starts_with("update");
        const int offset = updateFlag ? 4 : 2;
        // Seeded before the failure marks are written, since the marks could make this write fail
        // as well.
        ASSERT_EQ(Quor_shm_memwrite(33, &c.before, offset, 1), 0);
        // The file holds 256 marks indexed by segment number, and only segment 33 gets one.
        std::string marks(256, '\0');
        marks[33] = static_cast<char>(c.failMark);
        board.write("/run/bmcsim/shm/fail", marks);
        EXPECT_EQ(c.call(), c.result);
        // The marks are cleared before reading back, otherwise the rows with an unreadable flag
        // could not be checked.
        board.write("/run/bmcsim/shm/fail", std::string(256, '\0'));
        uint8_t after = 0xEE;
        ASSERT_EQ(Quor_shm_memread(33, &after, offset, 1), 0);
        EXPECT_EQ(after, c.after);
    }

    Board board;
    uint8_t busy = 1;
    Quor_shm_memwrite(33, &busy, 2, 1);
    Quor_shm_memwrite(33, &busy, 4, 1);
    shm_clear();
    cpld_update_shm_clear();
    // Reads offsets 2 to 4 in one go, so flags[0] and flags[2] are the two flags set above; the
    // byte between them is not checked.
    uint8_t flags[3] = {0xEE, 0xEE, 0xEE};
    ASSERT_EQ(Quor_shm_memread(33, flags, 2, 3), 0);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[2], 0);
    int count = 0;
    EXPECT_EQ(check_cpld_dts(&count), 0);
    // The first call on this new board brings the count to 1.
    EXPECT_EQ(count, 1);
}

} // namespace
