// The file-save service as the simulated board plays it: tickets, polls and
// saves answered from the script `bmcsim tul` writes, every request recorded.

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "simstate/simstate.hpp"
#include "simtul.hpp"
#include "tulclient.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bmc::tulclient::hex;
using bmc::tulclient::injectedResult;
using bmc::tulclient::intSetting;
using bmc::tulclient::record;
using bmc::tulclient::script;
using bmc::tulclient::statePath;

// Ticket request record (the words at 10 and 12 are recorded, not read).
constexpr std::size_t reqVersion = 0, reqMagic = 4, reqCode = 8, reqQualifier = 9, reqService = 14,
                      reqOperation = 23, reqTicket = 40;
// The fields follow each other without a gap: 14 + 9 = 23, 23 + 17 = 40, and 40 + 98 = 138, the
// size of the request record. A ticket field holds the longest ticket of 97 characters and its
// NUL.
constexpr std::size_t serviceSize = 9, operationSize = 17, ticketSize = 98;
// Ticket response record.
constexpr std::size_t respState = 28, respResult = 29, respTicket = 30;
// Save request record.
constexpr std::size_t saveVersion = 0, saveReserved = 4, saveMode = 8, saveTicket = 12,
                      savePath = 110;
// The last field of the save record: 110 + 256 = 366, its full size.
constexpr std::size_t pathSize = 256;

// Handed out when the caller brings no ticket and the script names none as a string.
constexpr const char* defaultTicket = "TULFS_0001";
constexpr unsigned char statePending = 1, stateFinished = 4;
constexpr unsigned char resultSaved = 1;

uint32_t le32(const unsigned char* p)
{
    // Put together byte by byte, so neither the alignment of the record nor the byte order of the
    // machine matters: 01 00 00 00 gives 1. The casts keep the shift by 24 unsigned.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The NUL-terminated text of a field, or false when it has no NUL.
bool fieldText(const unsigned char* field, std::size_t size, std::string& out)
{
    // The search stays inside the field; a field filled to its last byte is refused, not read on
    // into the next one.
    const auto* end = static_cast<const unsigned char*>(std::memchr(field, 0, size));
    if (end == nullptr) {
        return false;
    }
    out.assign(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
    return true;
}

// The four requests of a save, by the codes the service knows them by.
const char* kindOf(unsigned char code, unsigned char qualifier)
{
    // The name returned is more than a label: it is the key under which a scripted result is
    // looked up, and it goes into the record of calls.
    if (code == 1 && qualifier == 1) {
        return "first";
    }
    if (code == 2 && qualifier == 1) {
        return "second";
    }
    if (code == 1 && qualifier == 2) {
        return "poll";
    }
    if (code == 3 && qualifier == 0) {
        return "final";
    }
    return "unknown";
}

// The tickets' state, {"TICKET": {"polls": N}}, changed by `change` under an
// exclusive lock shared by every process of the board.
template <typename Change>
void changeTickets(Change change)
{
    // The lock sits on a file of its own, apart from tickets.json, which is replaced on each
    // change.
    const std::string lockFile = statePath("tickets.lock");
    const std::string file = statePath("tickets.json");
    if (int rc = bmc::simstate::makeDirs(statePath("")); rc < 0) {
        throw std::runtime_error(std::string("cannot make the state directory: ") +
                                 std::strerror(-rc));
    }
    bmc::Fd fd{::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (!fd.valid()) {
        throw std::runtime_error(std::string("cannot open ") + lockFile + ": " +
                                 std::strerror(errno));
    }
    // Declared after `fd`, so it is destroyed first, while the descriptor is still open. It is
    // held from before the read until after the write, so that two processes cannot both count up
    // from the same old value.
    bmc::simstate::FileLock lock(fd.get(), bmc::simstate::FileLock::Mode::Exclusive);
    nlohmann::json tickets = nlohmann::json::object();
    if (const auto in = bmc::readTextFile(file)) {
        // With exceptions switched off, broken text gives a discarded value. It is treated like a
        // missing file: the tickets start again from an empty object.
        tickets = nlohmann::json::parse(*in, nullptr, false);
        if (tickets.is_discarded() || !tickets.is_object()) {
            tickets = nlohmann::json::object();
        }
    }
    // Works on the copy in memory; if it throws, the file keeps its earlier content.
    change(tickets);
    const std::string text = tickets.dump() + "\n";
    if (int rc = bmc::simstate::replaceFile(
            file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        rc < 0) {
        throw std::runtime_error(std::string("cannot write ") + file + ": " + std::strerror(-rc));
    }
}

// What a request leads to. The fields after `result` reach the caller only when `result` is
// TUL_OK.
struct Answer
{
    int result = TUL_OK;
    unsigned char state = 0;
    unsigned char saveResult = 0;
    // The ticket's bytes as the service sends them (up to 98, NUL-terminated
    // when shorter).
    std::string ticket;
};

bool validTicket(const std::string& ticket)
{
    return TUL_valid_ticket_check(ticket.c_str()) == 0;
}

// Checks a request and moves its ticket on: "first" enters it in the state file, "poll" counts it
// up and "final" removes it. `request` must have all TUL_TICKET_REQUEST_SIZE bytes, as the fields
// are read by fixed offsets.
Answer answerTicketRequest(const unsigned char* request, const nlohmann::json& all,
                           const char* kind)
{
    Answer answer;
    std::string service, operation, ticket;
    // Checked for every kind before any ticket state is touched. The three texts must each end
    // within their field, so they can be used as ordinary strings from here on.
    if (le32(request + reqVersion) != 1 || std::memcmp(request + reqMagic, "tkIn", 4) != 0 ||
        !fieldText(request + reqService, serviceSize, service) ||
        !fieldText(request + reqOperation, operationSize, operation) ||
        !fieldText(request + reqTicket, ticketSize, ticket) || std::strcmp(kind, "unknown") == 0) {
        answer.result = TUL_E_REQUEST;
        return answer;
    }
    const std::string_view which = kind;
    if (which == "first") {
        if (service != "TulFS" || operation != "FileSave") {
            answer.result = TUL_E_REQUEST;
            return answer;
        }
        // Only a first request may come without a ticket; one that is brought must have the valid
        // form.
        if (!ticket.empty() && !validTicket(ticket)) {
            answer.result = TUL_E_TICKET;
            return answer;
        }
        // A new save, under the ticket the caller brought or a new one.
        if (ticket.empty()) {
            const auto configured = all.find("ticket");
            ticket = configured != all.end() && configured->is_string()
                         ? configured->get<std::string>()
                         : defaultTicket;
        }
        // An entry already there is overwritten, so a save begun again under the same ticket
        // counts its polls from 0.
        changeTickets([&](nlohmann::json& tickets) { tickets[ticket] = {{"polls", 0}}; });
        answer.state = statePending;
        answer.ticket = ticket;
        return answer;
    }
    // An empty ticket fails here too: the later requests must name the save they belong to.
    if (!validTicket(ticket)) {
        answer.result = TUL_E_TICKET;
        return answer;
    }
    answer.ticket = ticket;
    // How many polls are answered as pending before the outcome is shown; with the default of 0
    // the first poll already gets it.
    const auto pending = intSetting(all, "/polls", 0, 0, 1LL << 40);
    const auto outcomeState =
        static_cast<unsigned char>(intSetting(all, "/state", stateFinished, 0, 255));
    const auto outcomeResult =
        static_cast<unsigned char>(intSetting(all, "/result", resultSaved, 0, 255));
    // The second request is acknowledged as pending and leaves the stored count alone.
    if (which == "second") {
        answer.state = statePending;
    } else if (which == "poll") {
        long long polls = 0;
        changeTickets([&](nlohmann::json& tickets) {
            auto& entry = tickets[ticket];
            // Read and written back under the one lock, so polls from several processes are each
            // counted.
            polls = entry.value("polls", 0LL) + 1;
            entry["polls"] = polls;
        });
        // With "polls" at 2, the first and second poll are answered as pending and the third gets
        // the scripted state and result.
        if (polls <= pending) {
            answer.state = statePending;
        } else {
            answer.state = outcomeState;
            answer.saveResult = outcomeResult;
        }
    } else {
        // The ticket is forgotten, and the state is finished whatever "/state" says; the save
        // result still comes from the script.
        changeTickets([&](nlohmann::json& tickets) { tickets.erase(ticket); });
        answer.state = stateFinished;
        answer.saveResult = outcomeResult;
    }
    return answer;
}

// Copies the file at `path` (on the board) to saved/<ticket>/, appended to
// an earlier copy in the append mode.
int saveFile(const std::string& ticket, const std::string& path, bool append)
{
    const auto slash = path.find_last_of('/');
    // "/var/log/a.txt" is saved as "a.txt". A path that ends in '/' leaves an empty name, and "."
    // or ".." would not name a file in the ticket's directory, so these are refused.
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return TUL_E_REQUEST;
    }
    std::string text;
    // Read in full before the directory is made, so a missing source leaves no empty directory
    // behind.
    if (bmc::readFile(bmc::rooted(path), text) < 0) {
        return TUL_E_FILE;
    }
    // The ticket becomes part of a path. The caller must have checked its form, which admits
    // neither '/' nor '.'.
    const std::string dir = statePath("saved/" + ticket);
    if (bmc::simstate::makeDirs(dir) < 0) {
        return TUL_E_FILE;
    }
    const std::string target = dir + "/" + name;
    if (!append) {
        const std::span data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        // Success is reported as TUL_IN_PROGRESS, not TUL_OK, since the service accepts a save and
        // goes on with it; the outcome is learned by polling.
        return bmc::simstate::replaceFile(target, data) < 0 ? TUL_E_FILE : TUL_IN_PROGRESS;
    }
    return bmc::simstate::appendLine(target, text) < 0 ? TUL_E_FILE : TUL_IN_PROGRESS;
}

} // namespace

extern "C" int TUL_valid_ticket_check(const char* ticket)
{
    if (ticket == nullptr) {
        return 1;
    }
    // Looks at no more than 98 bytes, so a text without a NUL is not followed further; a length of
    // 98 already means too long.
    const std::size_t length = ::strnlen(ticket, TUL_TICKET_MAX + 1);
    if (length == 0 || length > TUL_TICKET_MAX) {
        return 1;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const char c = ticket[i];
        // Plain ranges do not depend on the locale, as isalnum would, and hold for negative char
        // values too.
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) {
            return 1;
        }
    }
    return 0;
}

extern "C" int TUL_TicketRequest(const void* request, void* response, uint32_t* status)
{
    if (request == nullptr || response == nullptr || status == nullptr) {
        return TUL_E_ARGS;
    }
    const auto* req = static_cast<const unsigned char*>(request);
    auto* resp = static_cast<unsigned char*>(response);
    const char* kind = kindOf(req[reqCode], req[reqQualifier]);
    // Kept from before the request, because the record of calls shows the status the caller came
    // with.
    const uint32_t statusBefore = *status;
    try {
        const nlohmann::json all = script();
        int result = TUL_OK;
        // A scripted result replaces the whole exchange: the request's fields are not checked and
        // no ticket's state changes.
        if (const auto injected = injectedResult(all, kind)) {
            result = *injected;
        } else {
            const Answer answer = answerTicketRequest(req, all, kind);
            result = answer.result;
            if (result == TUL_OK) {
                // Clearing the record first zeroes the unused fields and also supplies the NUL
                // after a ticket shorter than 98 bytes.
                std::memset(resp, 0, TUL_TICKET_RESPONSE_SIZE);
                resp[respState] = answer.state;
                resp[respResult] = answer.saveResult;
                // A ticket from the script may be longer than its field: of 120 characters 98 are
                // sent, with no NUL among them.
                std::memcpy(resp + respTicket, answer.ticket.data(),
                            std::min(answer.ticket.size(), ticketSize));
            }
        }
        // A failed request leaves the status word as it was, so the caller can repeat it with the
        // same value; the first success takes it from 0 to 1.
        if (result == TUL_OK) {
            *status = statusBefore + 1;
        }
        nlohmann::json line = {{"call", "TUL_TicketRequest"},
                               {"kind", kind},
                               {"status", statusBefore},
                               {"request", hex({req, TUL_TICKET_REQUEST_SIZE})},
                               {"result", result}};
        // After a failure the response was not filled in, so its bytes are kept out of the record.
        if (result == TUL_OK) {
            line["response"] = hex({resp, TUL_TICKET_RESPONSE_SIZE});
        }
        record(line);
        return result;
    } catch (const std::exception& e) {
        // No exception may pass into a C caller; it is told on standard error and becomes a plain
        // request error.
        std::fprintf(stderr, "libtulclient: TUL_TicketRequest: %s\n", e.what());
        return TUL_E_REQUEST;
    }
}

extern "C" int TUL_SaveRequest(const char* ticket, int reserved1, int reserved2, int reserved3,
                               const void* request)
{
    if (ticket == nullptr || request == nullptr) {
        return TUL_E_ARGS;
    }
    const auto* req = static_cast<const unsigned char*>(request);
    try {
        const nlohmann::json all = script();
        // Cut off at 98 bytes, one more than a valid ticket has, so an overlong one is still seen
        // as overlong and refused below.
        const std::size_t length = ::strnlen(ticket, ticketSize);
        const std::string given(ticket, length);
        int result = TUL_IN_PROGRESS;
        std::string path, savedTicket;
        const uint32_t mode = le32(req + saveMode);
        // Looked up before the checks, so a scripted result wins even over a bad ticket or record,
        // and no file is copied.
        if (const auto injected = injectedResult(all, "save")) {
            result = *injected;
        } else if (!validTicket(given)) {
            result = TUL_E_TICKET;
        } else if (le32(req + saveVersion) != 1 || le32(req + saveReserved) != 0 ||
                   (mode != 1 && mode != 2) ||
                   !fieldText(req + saveTicket, ticketSize, savedTicket) ||
                   !fieldText(req + savePath, pathSize, path) || path.empty()) {
            // Refused for another version than 1, a reserved word that is not 0, a mode other than
            // 1 or 2, a text without its NUL, or an empty path.
            result = TUL_E_REQUEST;
        } else {
            // Mode 1 appends to an earlier copy and mode 2 replaces it. The directory is named by
            // the `ticket` argument, not by the ticket inside the record.
            result = saveFile(given, path, mode == 1);
        }
        // Refused saves are recorded as well, with their result; only a call with a null argument
        // leaves before this point.
        record({{"call", "TUL_SaveRequest"},
                {"ticket", given},
                {"reserved", {reserved1, reserved2, reserved3}},
                {"request", hex({req, TUL_SAVE_REQUEST_SIZE})},
                {"result", result}});
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libtulclient: TUL_SaveRequest: %s\n", e.what());
        return TUL_E_REQUEST;
    }
}
