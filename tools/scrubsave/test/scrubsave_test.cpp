// scrubsave: its records byte for byte, its command line, and whole saves
// against the scripted service.

#include "platformtest/tul.hpp"
#include "scrubsave.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bmc::platformtest::TulBoard;
using namespace bmc::scrubsave;

// The bytes of a record: zeros, with `fields` (offset, bytes) laid over them.
template <std::size_t N>
std::array<uint8_t, N> record(std::initializer_list<std::pair<std::size_t, std::string>> fields)
{
    // Value-initialised, so a byte that no field covers is expected to be zero, and a stray byte
    // between two fields fails the comparison.
    std::array<uint8_t, N> r{};
    for (const auto& [at, bytes] : fields) {
        // Lays down the characters without a terminator: {23, "FileSave"} fills offsets 23 to 30.
        // Offset plus length must stay within N.
        std::copy(bytes.begin(), bytes.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return r;
}

// Two lower-case digits per byte, high nibble first, so a 138-byte ticket request becomes 276
// characters, the form in which a recorded call's "request" is compared.
std::string hex(const uint8_t* data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

// The explicit length keeps the three NULs, where a plain literal would end after the first byte.
// Read as a little-endian 32-bit number the bytes are 1.
const std::string one32("\x01\0\0\0", 4);

// The expected bytes are spelled out by offset, independently of the functions under test. The
// Save tests can then build their own expectations with ticketRequest and saveRequest.
TEST(Records, AsTheServiceReadsThem)
{
    using std::string;
    const auto first = record<ticketRequestSize>(
        {{0, one32}, {4, "tkIn"}, {8, "\x01\x01"}, {14, "TulFS"}, {23, "FileSave"}, {40, "Tk_1"}});
    EXPECT_EQ(ticketRequest(Request::first, "Tk_1"), first);
    // An empty ticket leaves the field at offset 40 zero; the rest equals the record above.
    const auto firstNone = record<ticketRequestSize>(
        {{0, one32}, {4, "tkIn"}, {8, "\x01\x01"}, {14, "TulFS"}, {23, "FileSave"}});
    EXPECT_EQ(ticketRequest(Request::first, ""), firstNone);
    EXPECT_EQ(ticketRequest(Request::second, "S"),
              record<ticketRequestSize>(
                  {{0, one32}, {4, "tkIn"}, {8, "\x02\x01\xff\xff\x02\xff"}, {40, "S"}}));
    EXPECT_EQ(ticketRequest(Request::poll, "S"),
              record<ticketRequestSize>(
                  {{0, one32}, {4, "tkIn"}, {8, "\x01\x02\xff\xff\xff\xff"}, {40, "S"}}));
    // The second byte is NUL, so the length 6 is given, or the string would stop after \x03 and
    // drop the four \xff bytes.
    EXPECT_EQ(ticketRequest(Request::final, "S"),
              record<ticketRequestSize>(
                  {{0, one32}, {4, "tkIn"}, {8, string("\x03\0\xff\xff\xff\xff", 6)}, {40, "S"}}));
    // Without append the mode is 2. The path starts at 110 because the ticket's 98-byte field
    // starts at 12, and its own 256 bytes end the record at 366.
    EXPECT_EQ(
        saveRequest(false, "", "/var/tmp/x"),
        record<saveRequestSize>({{0, one32}, {8, string("\x02\0\0\0", 4)}, {110, "/var/tmp/x"}}));
    EXPECT_EQ(saveRequest(true, "Tk", "/f"),
              record<saveRequestSize>({{0, one32}, {8, one32}, {12, "Tk"}, {110, "/f"}}));
    // The longest texts keep their NUL.
    const auto longest = saveRequest(false, std::string(97, 't'), std::string(255, 'p'));
    // Offset 108 holds the last of 97 characters and 109 the NUL, directly before the path at 110.
    EXPECT_EQ(longest[12 + 96], 't');
    EXPECT_EQ(longest[12 + 97], 0);
    // Offset 364 holds the last of 255 characters, and the NUL at 365 is the last byte of the
    // record.
    EXPECT_EQ(longest[110 + 254], 'p');
    EXPECT_EQ(longest[110 + 255 - 1 + 1], 0);
}

TEST(Records, TheResponsesTicketEndsInItsField)
{
    TicketResponse r{};
    // Fills the whole field, offsets 30 to 127, with no NUL. Byte 128 is zero, so a reader that
    // ran past the field would return 98 characters instead of nothing.
    std::fill(r.begin() + 30, r.begin() + 30 + 98, 'z');
    EXPECT_FALSE(responseTicket(r));
    // A NUL in the field's last byte leaves 97 characters, the longest ticket accepted.
    r[30 + 97] = 0;
    EXPECT_EQ(responseTicket(r), std::string(97, 'z'));
    r[28] = 4;
    r[29] = 1;
    EXPECT_EQ(pollOutcome(r), PollOutcome::saved);
    // State 4 with any result but 1 is a failure here, and results 2 and 3 are failures whatever
    // the state. Result 1 in state 3 is still pending: a success counts only once the state is 4.
    const struct
    {
        uint8_t state, result;
        PollOutcome outcome;
    } polls[] = {{4, 2, PollOutcome::notSaved}, {4, 0, PollOutcome::notSaved},
                 {1, 3, PollOutcome::notSaved}, {0, 2, PollOutcome::notSaved},
                 {1, 0, PollOutcome::pending},  {3, 1, PollOutcome::pending}};
    for (const auto& p : polls) {
        r[28] = p.state;
        r[29] = p.result;
        EXPECT_EQ(pollOutcome(r), p.outcome) << int(p.state) << "/" << int(p.result);
    }
}

TEST(Arguments, TheCommandLine)
{
    // The arguments leave out the program name, which the loop puts in front. With three arguments
    // and no leading "append", in either case, the middle one is dropped and the last is the
    // ticket.
    const struct
    {
        std::vector<const char*> args;
        bool valid;
        bool append;
        const char* file;
        const char* ticket; // nullptr: none
    } cases[] = {
        {{"f"}, true, false, "f", nullptr},
        {{"append", "f"}, true, true, "f", nullptr},
        {{"f", "T"}, true, false, "f", "T"},
        {{"APPEND", "f", "T"}, true, true, "f", "T"},
        {{"f", "ignored", "T"}, true, false, "f", "T"},
        {{"append"}, false, false, nullptr, nullptr},
        {{}, false, false, nullptr, nullptr},
        {{"a", "b", "c", "d"}, false, false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // No null pointer ends this array, so parseArguments has to stay within argc.
        std::vector<const char*> argv{"scrubsave"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto parsed = parseArguments(static_cast<int>(argv.size()), argv.data());
        // Asserted, not just expected, because the lines below dereference the result.
        ASSERT_EQ(parsed.has_value(), c.valid) << c.args.size();
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(parsed->append, c.append);
        EXPECT_EQ(parsed->file, c.file);
        EXPECT_EQ(parsed->ticket.has_value(), c.ticket != nullptr);
        if (c.ticket != nullptr) {
            EXPECT_EQ(*parsed->ticket, c.ticket);
        }
    }
}

// Runs the whole program inside the test process against a scripted service. GoogleTest builds a
// new fixture, and so a new board, for each test; several runs within one test share theirs.
class Save : public testing::Test
{
protected:
    void SetUp() override
    {
        // The 2 s polls and the 5 s pause in 2 ms and 5 ms.
        ::setenv("BMC_TIME_SCALE", "0.001", 1);
        board.write("/var/tmp/system.json", "[]");
    }
    // The environment belongs to the process and would otherwise carry the scaling over into later
    // tests.
    void TearDown() override { ::unsetenv("BMC_TIME_SCALE"); }

    // Takes the arguments by value because argv points into these strings, which must be writable
    // and outlive the call. The program name put in front turns up in the expected usage and log
    // texts.
    int run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "/usr/bin/scrubsave");
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        // Ends argv with a null pointer, as main would get it; the count passed on leaves it out.
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        const int rc = bmc::scrubsave::run(static_cast<int>(args.size()), argv.data());
        // Pushes buffered text out while stdout is still redirected, so that it lands in the
        // capture.
        std::fflush(stdout);
        out = testing::internal::GetCapturedStdout();
        // Keeps the low eight bits, as an exit status does: a returned -1 reads as 255.
        return rc & 0xFF;
    }

    // The requests in order: "first", "save", "poll", ...
    std::vector<std::string> kinds() const
    {
        std::vector<std::string> k;
        for (const auto& c : board.calls()) {
            // The call's name is tested first, so "kind" is looked up only in calls other than a
            // save.
            k.push_back(c["call"] == "TUL_SaveRequest" ? "save" : c["kind"].get<std::string>());
        }
        return k;
    }

    TulBoard board;
    // What the latest run printed; the next run overwrites it.
    std::string out;
};

TEST_F(Save, SavedAfterPolls)
{
    // Two polls find the save unfinished and a third finds it done, hence three in the expected
    // sequence.
    board.script({{"ticket", "FS-7"}, {"polls", 2}});
    EXPECT_EQ(run({"/var/tmp/system.json"}), 0);
    EXPECT_EQ(out, "File information saved\n");
    EXPECT_EQ(kinds(), (std::vector<std::string>{"first", "second", "save", "poll", "poll", "poll",
                                                 "final"}));
    const auto calls = board.calls();
    EXPECT_EQ(calls[0]["request"],
              hex(ticketRequest(Request::first, "").data(), ticketRequestSize));
    EXPECT_EQ(calls[1]["request"],
              hex(ticketRequest(Request::second, "FS-7").data(), ticketRequestSize));
    // The save record carries the associated ticket, empty here. The service's own ticket FS-7
    // goes beside the record, as the next check shows.
    EXPECT_EQ(calls[2]["request"],
              hex(saveRequest(false, "", "/var/tmp/system.json").data(), saveRequestSize));
    EXPECT_EQ(calls[2]["ticket"], "FS-7");
    EXPECT_EQ(calls[2]["reserved"], nlohmann::json({0, 0, 0}));
    EXPECT_EQ(calls[3]["request"],
              hex(ticketRequest(Request::poll, "FS-7").data(), ticketRequestSize));
    EXPECT_EQ(calls[6]["request"],
              hex(ticketRequest(Request::final, "FS-7").data(), ticketRequestSize));
    // The status word goes from request to request.
    const int statuses[] = {0, 1, -1, 2, 3, 4, 5};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The -1 stands for the save at index 2, whose status is not compared. The first poll
        // continues at 2, so the save takes no number of its own.
        if (statuses[i] >= 0) {
            EXPECT_EQ(calls[i]["status"], statuses[i]);
        }
    }
    EXPECT_EQ(board.read("/run/bmcsim/tul/saved/FS-7/system.json"), "[]");
}

TEST_F(Save, AppendUnderAnAssociatedTicket)
{
    // Both spellings of the mode append: the second run adds to the first one's copy, which gives
    // "[][]" at the end.
    EXPECT_EQ(run({"APPEND", "/var/tmp/system.json", "Mine-1"}), 0);
    EXPECT_EQ(run({"append", "/var/tmp/system.json", "Mine-1"}), 0);
    // Holds the calls of both runs; indexes 0 and 2 are the first request and the save of the
    // upper-case run.
    const auto calls = board.calls();
    EXPECT_EQ(calls[0]["request"],
              hex(ticketRequest(Request::first, "Mine-1").data(), ticketRequestSize));
    EXPECT_EQ(calls[2]["request"],
              hex(saveRequest(true, "Mine-1", "/var/tmp/system.json").data(), saveRequestSize));
    EXPECT_EQ(board.read("/run/bmcsim/tul/saved/Mine-1/system.json"), "[][]");
}

TEST_F(Save, EndsAsTheServiceSays)
{
    // A failing first, second or save request ends the run silently with the service's own code.
    // Later failures, and a ticket that fills its 98 bytes without a NUL, print "File not saved"
    // and give 255. No failure sends the final request, and a save answered with 0 ends at once,
    // without polls.
    const struct
    {
        const char* what;
        nlohmann::json script;
        int status;
        const char* out;
        std::vector<std::string> kinds;
    } cases[] = {
        {"failed, result 2",
         {{"result", 2}},
         255,
         "File not saved\n",
         {"first", "second", "save", "poll"}},
        {"failed, result 3 while not finished",
         {{"state", 1}, {"result", 3}, {"polls", 1}},
         255,
         "File not saved\n",
         {"first", "second", "save", "poll", "poll"}},
        {"finished without a result",
         {{"result", 0}},
         255,
         "File not saved\n",
         {"first", "second", "save", "poll"}},
        {"a poll fails",
         {{"polls", 1}, {"results", {{"poll", 7}}}},
         255,
         "File not saved\n",
         {"first", "second", "save", "poll"}},
        {"the first request fails", {{"results", {{"first", 11}}}}, 11, "", {"first"}},
        {"the second request fails", {{"results", {{"second", 12}}}}, 12, "", {"first", "second"}},
        {"the save is refused", {{"results", {{"save", 5}}}}, 5, "", {"first", "second", "save"}},
        {"the save is done at once",
         {{"results", {{"save", 0}}}},
         0,
         "",
         {"first", "second", "save"}},
        {"a ticket without its end",
         {{"ticket", std::string(98, 'z')}},
         255,
         "File not saved\n",
         {"first"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the calls of the case before, since kinds() is compared with the whole list.
        std::filesystem::remove(board.at("/run/bmcsim/tul/calls.jsonl"));
        board.script(c.script);
        EXPECT_EQ(run({"/var/tmp/system.json"}), c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(kinds(), c.kinds);
    }
}

TEST_F(Save, RefusedBeforeAnyRequest)
{
    // One character more than ticketMax.
    const std::string ticket98(98, 't');
    // 9 + 291 = 300 characters, above pathMax; the expected result is a usage error, not a log
    // entry.
    const std::string path300 = "/var/tmp/" + std::string(291, 'p');
    // A file that cannot be accessed still ends with status 0, the other refusals with 1. Only
    // usage errors print to stdout; the rest are told by the log alone.
    const struct
    {
        const char* what;
        std::vector<std::string> args;
        int status;
        bool usage;
        std::string log;
    } cases[] = {
        {"no file",
         {"/var/tmp/none"},
         0,
         false,
         "24 5 File not accessible: /var/tmp/none - error: No such file or directory"},
        {"an improper ticket",
         {"/var/tmp/system.json", "a b"},
         1,
         false,
         "24 5 /usr/bin/scrubsave: Improper associated ticket a b"},
        {"an over-long ticket",
         {"append", "/var/tmp/system.json", ticket98},
         1,
         false,
         "24 5 /usr/bin/scrubsave: Improper associated ticket " + ticket98},
        {"an over-long path", {path300}, 1, true, ""},
        {"append alone", {"append"}, 1, true, ""},
        {"four arguments", {"a", "b", "c", "d"}, 1, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.args), c.status);
        EXPECT_EQ(out, c.usage ? "/usr/bin/scrubsave: Usage /usr/bin/scrubsave [append] <full path "
                                 "of file to save> [associated ticket]\n"
                               : "");
        const auto log = board.log();
        EXPECT_EQ(log.empty() ? "" : log.back(), c.log);
        EXPECT_TRUE(board.calls().empty());
        // Without this, a case that expects no entry would find the one left by the case before.
        board.clearLog();
    }
}

TEST_F(Save, ALinkAFifoOrADirectoryIsNotHandedToTheService)
{
    // The link's target exists, so the refusal comes from the link itself and not from a missing
    // file.
    board.write("/etc/secret", "root only");
    std::filesystem::create_symlink(board.at("/etc/secret"), board.at("/var/tmp/link"));
    ASSERT_EQ(::mkfifo(board.at("/var/tmp/fifo").c_str(), 0666), 0);
    std::filesystem::create_directories(board.at("/var/tmp/dir"));
    const struct
    {
        const char* path;
        const char* error;
    } cases[] = {
        {"/var/tmp/link", "Too many levels of symbolic links"},
        {"/var/tmp/fifo", "Invalid argument"},
        {"/var/tmp/dir", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // In a child whose alarm ends a wait for a FIFO's writer.
        std::fflush(nullptr);
        // The child works on its own copy of memory, so `out` is not filled in here. The parent
        // judges by the exit status and by the board's log and calls.
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(5);
            ::_exit(run({c.path}));
        }
        int status = 0;
        // A signal can interrupt the wait before the child has ended; it is then simply repeated.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // A child killed by its alarm has not exited normally, so a hang shows up here, and
        // WEXITSTATUS below has a meaning only after this check.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const auto log = board.log();
        // The log is not cleared between cases; the path in the entry shows that it belongs to
        // this one.
        EXPECT_EQ(log.empty() ? "" : log.back(),
                  std::string("24 5 File not accessible: ") + c.path + " - error: " + c.error);
        EXPECT_TRUE(board.calls().empty());
    }
}

} // namespace
