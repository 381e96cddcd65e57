// The file-save client stand-in: documents under the path root, the logger's
// level and record, the scripted service's answers and its call record.

#include "platformtest/tul.hpp"
#include "tulclient.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

using bmc::platformtest::TulBoard;

// One document to read and the outcome expected of readJSONdoc(), so a new case needs a table row
// and no new code.
struct DocCase
{
    const char* what;
    const char* content; // nullptr: no file
    int rc;
    int error; // errno when rc != 0
    json_type type;
};

// The type alone does not tell a failure from the valid document null, since both rows say
// json_type_null; rc makes the difference. The rows with text after a complete document show that
// a valid beginning is not enough.
const DocCase docCases[] = {
    {"no file", nullptr, TUL_E_FILE, ENOENT, json_type_null},
    {"an array", "[1, 2]", TUL_OK, 0, json_type_array},
    {"an object with space around", "  {\"a\": 1}\n", TUL_OK, 0, json_type_object},
    {"a bare number", "42", TUL_OK, 0, json_type_int},
    {"null", "null", TUL_OK, 0, json_type_null},
    {"text after the document", "[1] x", TUL_E_JSON, EBADMSG, json_type_null},
    {"a second document", "[1][2]", TUL_E_JSON, EBADMSG, json_type_null},
    {"unfinished", "{\"a\": ", TUL_E_JSON, EBADMSG, json_type_null},
    {"empty", "", TUL_E_JSON, EBADMSG, json_type_null},
};

// Each row makes its own board before it writes, so no row relies on a document left by an earlier
// one.
TEST(Documents, ReadFromTheBoard)
{
    for (const auto& c : docCases) {
        SCOPED_TRACE(c.what);
        TulBoard board;
        if (c.content != nullptr) {
            board.write("/var/tmp/doc.json", c.content);
        }
        json_object* doc = nullptr;
        // Cleared so that the value compared after a failure comes from this call and not from an
        // earlier one.
        errno = 0;
        EXPECT_EQ(readJSONdoc("/var/tmp/doc.json", &doc), c.rc);
        if (c.rc != TUL_OK) {
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(doc, nullptr);
        } else {
            // json-c represents JSON null as a null pointer and gives json_type_null for it, so
            // the row "null" passes with doc still null.
            EXPECT_EQ(json_object_get_type(doc), c.type);
        }
        // Releasing a null pointer does nothing in json-c, which covers the failed rows and the
        // null document alike.
        json_object_put(c.rc == TUL_OK ? doc : nullptr);
    }
}

// A path that exists but cannot be read as a file gives the same code as a missing one; errno
// tells them apart, EISDIR here and ENOENT in the table. A null path is refused as an argument.
TEST(Documents, ADirectoryIsNoDocument)
{
    TulBoard board;
    std::filesystem::create_directories(board.at("/var/tmp/dir.json"));
    json_object* doc = nullptr;
    EXPECT_EQ(readJSONdoc("/var/tmp/dir.json", &doc), TUL_E_FILE);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(readJSONdoc(nullptr, &doc), TUL_E_ARGS);
}

TEST(Documents, TextIsTheCallersAndKeepsTheDocument)
{
    TulBoard board;
    board.write("/d.json", R"([["a/b", {"g": {"k": 1}}]])");
    json_object* doc = nullptr;
    ASSERT_EQ(readJSONdoc("/d.json", &doc), TUL_OK);
    char* text = nullptr;
    ASSERT_EQ(makeJSONstringFromDoc(doc, &text), TUL_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::strstr(text, "\"a/b\""), nullptr) << text; // slashes as they are
    // Parsing the text again compares values and not layout, so the test does not depend on
    // spacing. The slash needs its own check above, because an escaped slash would parse to the
    // same string.
    json_object* again = json_tokener_parse(text);
    EXPECT_TRUE(json_object_equal(doc, again));
    json_object_put(again);
    // The text is released with free() and not through json-c: it belongs to the caller and does
    // not depend on the document's life.
    std::free(text);

    ASSERT_EQ(makeJSONstringFromDocWithTimeStamp(doc, "Inventory", &text), TUL_OK);
    const std::string wrapped = text;
    std::free(text);
    // {"TimeStamp": "YYYY-MM-DDTHH:MM:SSZ", "Inventory": ...}, in that order.
    const std::string head = "{\n  \"TimeStamp\": \"";
    // Fatal on a mismatch, because substr() below throws when the text is shorter than the head.
    ASSERT_EQ(wrapped.compare(0, head.size(), head), 0) << wrapped;
    const std::string stamp = wrapped.substr(head.size(), 20);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        // A pattern: '0' stands for a digit and anything else for itself, so position 4 must be
        // '-' and position 10 must be 'T'. The pattern has 20 characters, as many as the stamp can
        // have.
        const char want = "0000-00-00T00:00:00Z"[i];
        EXPECT_TRUE(want == '0' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0
                                : stamp[i] == want)
            << stamp;
    }
    // 18 is the length of the expected piece: the quote that closes the stamp, the comma, the
    // newline, two spaces, the quoted name (11), the colon and a space.
    EXPECT_EQ(wrapped.compare(head.size() + 20, 18, "\",\n  \"Inventory\": "), 0) << wrapped;
    json_object* parsed = json_tokener_parse(wrapped.c_str());
    // The member is borrowed from parsed, so releasing parsed below is enough.
    EXPECT_TRUE(json_object_equal(json_object_object_get(parsed, "Inventory"), doc));
    json_object_put(parsed);
    // The document is still the caller's, whole.
    EXPECT_EQ(json_object_array_length(doc), 1U);
    json_object_put(doc);

    // A null document is JSON null and not an error, while a missing name for the wrapped form is.
    EXPECT_EQ(makeJSONstringFromDoc(nullptr, &text), TUL_OK);
    EXPECT_STREQ(text, "null");
    std::free(text);
    EXPECT_EQ(makeJSONstringFromDocWithTimeStamp(nullptr, nullptr, &text), TUL_E_ARGS);
}

// The scripted results come before the calls' own work: the null document given to
// makeJSONstringFromDoc() would otherwise succeed with "null", and here it returns 11. The output
// pointer stays null, so there is nothing to free.
TEST(Documents, TheScriptMakesACallFail)
{
    TulBoard board;
    board.write("/d.json", "[]");
    board.script({{"results",
                   {{"readJSONdoc", 9},
                    {"makeJSONstringFromDoc", 11},
                    {"makeJSONstringFromDocWithTimeStamp", 12}}}});
    json_object* doc = nullptr;
    EXPECT_EQ(readJSONdoc("/d.json", &doc), 9);
    char* text = nullptr;
    EXPECT_EQ(makeJSONstringFromDoc(nullptr, &text), 11);
    EXPECT_EQ(makeJSONstringFromDocWithTimeStamp(nullptr, "Inventory", &text), 12);
    EXPECT_EQ(text, nullptr);
}

TEST(Tickets, ValidTickets)
{
    // The longest ticket accepted; the check after the loop adds one character and expects a
    // refusal at 98.
    const std::string longest(97, 'x');
    const struct
    {
        const char* ticket;
        int rc;
    } cases[] = {{"A-z_09", 0}, {"a", 0},    {longest.c_str(), 0}, {"", 1},
                 {"a b", 1},    {"../x", 1}, {"t\n", 1},           {nullptr, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(TUL_valid_ticket_check(c.ticket), c.rc) << (c.ticket ? c.ticket : "null");
    }
    EXPECT_EQ(TUL_valid_ticket_check((longest + "x").c_str()), 1);
}

// With no level set, a message of level 5 is written and one of level 7 is dropped; "log_level" 7
// lets the latter through at once, without a new board. The newline inside the text is written as
// a backslash and an n, so one message stays one line, while the newline at its end remains.
TEST(Logger, LevelAndRecord)
{
    TulBoard board;
    testing::internal::CaptureStderr();
    TUL_Logger(24, 5, "failure %d: %s\n", 3, "two\nlines");
    TUL_Logger(8, 7, "trace %s\n", "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failure 3: two\\nlines\n");
    EXPECT_EQ(board.log(), std::vector<std::string>{"24 5 failure 3: two\\nlines"});

    board.script({{"log_level", 7}});
    testing::internal::CaptureStderr();
    TUL_Logger(8, 7, "trace %s\n", "kept");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "trace kept\n");
    EXPECT_EQ(board.log().back(), "8 7 trace kept");
}

// Ticket request records as the service reads them.
std::array<unsigned char, TUL_TICKET_REQUEST_SIZE>
ticketRecord(int code, int qualifier, const std::string& ticket, bool first = false)
{
    // Zero-filled, so a text shorter than its field is terminated without further work.
    std::array<unsigned char, TUL_TICKET_REQUEST_SIZE> r{};
    r[0] = 1;
    std::memcpy(&r[4], "tkIn", 4);
    r[8] = static_cast<unsigned char>(code);
    r[9] = static_cast<unsigned char>(qualifier);
    // Only the opening request of a dialogue carries these two names; later ones are told by their
    // code, qualifier and ticket.
    if (first) {
        std::memcpy(&r[14], "TulFS", 5);
        std::memcpy(&r[23], "FileSave", 8);
    }
    // At most 97 bytes are copied; a longer ticket is cut, not refused, by this helper.
    std::memcpy(&r[40], ticket.data(), std::min<std::size_t>(ticket.size(), 97));
    return r;
}

// The path starts at byte 110 and is cut to 255 bytes, so byte 365 stays zero and ends it. A test
// that wants an unterminated path has to overwrite that byte itself.
std::array<unsigned char, TUL_SAVE_REQUEST_SIZE> saveRecord(int mode, const std::string& path)
{
    std::array<unsigned char, TUL_SAVE_REQUEST_SIZE> r{};
    r[0] = 1;
    r[8] = static_cast<unsigned char>(mode);
    std::memcpy(&r[110], path.data(), std::min<std::size_t>(path.size(), 255));
    return r;
}

using Response = std::array<unsigned char, TUL_TICKET_RESPONSE_SIZE>;

std::string ticketOf(const Response& r)
{
    // The length is bounded because a ticket may fill all 98 bytes of the field with no zero byte
    // after it.
    return std::string(reinterpret_cast<const char*>(&r[30]),
                       ::strnlen(reinterpret_cast<const char*>(&r[30]), 98));
}

// Follows one ticket through the dialogue: first request, second request, two saves, four polls
// and the final request. The order matters for the end of the test, which matches the call record
// entry by entry.
TEST(Service, AScriptedSave)
{
    TulBoard board;
    board.script({{"ticket", "T-1"}, {"polls", 2}, {"state", 4}, {"result", 3}});
    board.write("/var/tmp/data.txt", "payload");
    Response resp{};
    uint32_t status = 0;
    auto first = ticketRecord(1, 1, "", true);
    ASSERT_EQ(TUL_TicketRequest(first.data(), resp.data(), &status), TUL_OK);
    EXPECT_EQ(ticketOf(resp), "T-1");
    EXPECT_EQ(status, 1U);
    auto second = ticketRecord(2, 1, "T-1");
    ASSERT_EQ(TUL_TicketRequest(second.data(), resp.data(), &status), TUL_OK);
    // Mode 2 leaves the file with one copy of the payload; the save in mode 1 below adds a second
    // copy to it.
    auto save = saveRecord(2, "/var/tmp/data.txt");
    EXPECT_EQ(TUL_SaveRequest("T-1", 0, 0, 0, save.data()), TUL_IN_PROGRESS);
    EXPECT_EQ(board.read("/run/bmcsim/tul/saved/T-1/data.txt"), "payload");
    auto append = saveRecord(1, "/var/tmp/data.txt");
    EXPECT_EQ(TUL_SaveRequest("T-1", 0, 0, 0, append.data()), TUL_IN_PROGRESS);
    EXPECT_EQ(board.read("/run/bmcsim/tul/saved/T-1/data.txt"), "payloadpayload");

    // Two polls pending, then the scripted outcome.
    const std::pair<int, int> polls[] = {{1, 0}, {1, 0}, {4, 3}, {4, 3}};
    for (const auto& [state, result] : polls) {
        auto poll = ticketRecord(1, 2, "T-1");
        ASSERT_EQ(TUL_TicketRequest(poll.data(), resp.data(), &status), TUL_OK);
        EXPECT_EQ(resp[28], state);
        EXPECT_EQ(resp[29], result);
        EXPECT_EQ(ticketOf(resp), "T-1");
    }
    auto last = ticketRecord(3, 0, "T-1");
    ASSERT_EQ(TUL_TicketRequest(last.data(), resp.data(), &status), TUL_OK);
    EXPECT_EQ(status, 7U);

    const auto calls = board.calls();
    ASSERT_EQ(calls.size(), 9U);
    // Nine entries: two opening requests, two saves, four polls and the final one. A null pointer
    // marks a save, which is recorded with other fields.
    const char* kinds[] = {"first", "second", nullptr, nullptr, "poll",
                           "poll",  "poll",   "poll",  "final"};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (kinds[i] != nullptr) {
            EXPECT_EQ(calls[i]["call"], "TUL_TicketRequest");
            EXPECT_EQ(calls[i]["kind"], kinds[i]);
            // The record holds the bytes in hex, two digits for each.
            EXPECT_EQ(calls[i]["request"].get<std::string>().size(), 2U * TUL_TICKET_REQUEST_SIZE);
            EXPECT_EQ(calls[i]["response"].get<std::string>().size(),
                      2U * TUL_TICKET_RESPONSE_SIZE);
        } else {
            EXPECT_EQ(calls[i]["call"], "TUL_SaveRequest");
            EXPECT_EQ(calls[i]["ticket"], "T-1");
            EXPECT_EQ(calls[i]["result"], TUL_IN_PROGRESS);
        }
    }
    EXPECT_EQ(calls[1]["status"], 1);
    // Twenty digits are the first ten bytes: 01 and three zeros, "tkIn" as 74 6b 49 6e, then code
    // 01 and qualifier 01.
    EXPECT_EQ(calls[0]["request"].get<std::string>().substr(0, 20), "01000000746b496e0101");
}

TEST(Service, TheCallersTicketAndOverLongTickets)
{
    TulBoard board;
    Response resp{};
    uint32_t status = 0;
    // A first request that brings a ticket gets it back; an empty one leaves the choice to the
    // service.
    auto first = ticketRecord(1, 1, "Mine_2", true);
    ASSERT_EQ(TUL_TicketRequest(first.data(), resp.data(), &status), TUL_OK);
    EXPECT_EQ(ticketOf(resp), "Mine_2");

    // The service may answer with a ticket that fills its field.
    board.script({{"ticket", std::string(120, 'z')}});
    first = ticketRecord(1, 1, "", true);
    ASSERT_EQ(TUL_TicketRequest(first.data(), resp.data(), &status), TUL_OK);
    // 120 characters do not fit, so the field is full and holds no zero byte: readers must bound
    // their search, as ticketOf() does.
    EXPECT_EQ(std::memchr(&resp[30], 0, 98), nullptr);
}

TEST(Service, RefusedRequests)
{
    TulBoard board;
    board.write("/f", "x");
    Response resp{};
    uint32_t status = 0;
    auto bad = ticketRecord(1, 1, "", true);
    // Breaks the "tkIn" tag and leaves the rest of the record valid, so the refusal can come from
    // the tag alone.
    bad[4] = 'X';
    EXPECT_EQ(TUL_TicketRequest(bad.data(), resp.data(), &status), TUL_E_REQUEST);
    auto unknown = ticketRecord(9, 9, "T");
    EXPECT_EQ(TUL_TicketRequest(unknown.data(), resp.data(), &status), TUL_E_REQUEST);
    auto noTicket = ticketRecord(1, 2, "");
    EXPECT_EQ(TUL_TicketRequest(noTicket.data(), resp.data(), &status), TUL_E_TICKET);
    EXPECT_EQ(status, 0U);

    auto save = saveRecord(2, "/f");
    // As a directory name under saved/, this ticket would lead to tul/up, so the next check looks
    // there to see that nothing was made.
    EXPECT_EQ(TUL_SaveRequest("../up", 0, 0, 0, save.data()), TUL_E_TICKET);
    EXPECT_FALSE(std::filesystem::exists(board.at("/run/bmcsim/tul/up")));
    auto missing = saveRecord(2, "/nowhere");
    EXPECT_EQ(TUL_SaveRequest("T", 0, 0, 0, missing.data()), TUL_E_FILE);
    auto unterminated = saveRecord(2, "/f");
    // Fills bytes 110 to 365, the terminator's place included, so the path has no end within its
    // field.
    std::memset(&unterminated[110], 'a', 256);
    EXPECT_EQ(TUL_SaveRequest("T", 0, 0, 0, unterminated.data()), TUL_E_REQUEST);

    // Ticket requests are overridden by their kind and saves by "save", not by the function's
    // name. A result of 0 counts as an override too: the save returns 0 in place of
    // TUL_IN_PROGRESS and is recorded so.
    board.script({{"results", {{"poll", 42}, {"save", 0}}}});
    auto poll = ticketRecord(1, 2, "T");
    EXPECT_EQ(TUL_TicketRequest(poll.data(), resp.data(), &status), 42);
    EXPECT_EQ(TUL_SaveRequest("T", 0, 0, 0, save.data()), 0);
    EXPECT_EQ(board.calls().back()["result"], 0);
}

} // namespace
