/*
 * Saves one file through a ticket service by filling fixed-layout byte records and passing them to
 * the TUL_ calls. run() checks the arguments, the file and any ticket given, makes two ticket
 * requests and the save request, polls until the service reports an end, and sends a final
 * request. The ticket in each reply it reads goes into the next call, so the order of the calls
 * matters. The record builders silently cut text that is too long, which is why run() checks the
 * lengths first.
 */
#include "scrubsave.hpp"

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "tulclient.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace bmc::scrubsave {

namespace {

using namespace std::chrono_literals;

// The program's own exit statuses; when a service call fails before the polling starts, its result
// is returned instead.
constexpr int usageStatus = 1;
constexpr int notSavedStatus = 255;
// What TUL_SaveRequest returns when polling may begin; with another value the run ends there.
constexpr int acceptedResult = 2;
constexpr unsigned char finishedState = 4;
constexpr unsigned char savedResult = 1;
constexpr auto pollInterval = 2s;
constexpr auto closingPause = 5s;

// Ticket request record.
constexpr std::size_t reqVersion = 0, reqMagic = 4, reqCode = 8, reqQualifier = 9, reqWord10 = 10,
                      reqWord12 = 12, reqService = 14, reqOperation = 23, reqTicket = 40;
// Ticket response record.
constexpr std::size_t respState = 28, respResult = 29, respTicket = 30;
// Save request record.
constexpr std::size_t saveVersion = 0, saveReserved = 4, saveMode = 8, saveTicket = 12,
                      savePath = 110;

void put32(uint8_t* at, uint32_t value)
{
    // Low byte first, whatever the host's own order: 1 becomes 01 00 00 00.
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void put16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// Copies `text` into a field of `size` bytes, leaving room for its NUL.
void putText(uint8_t* at, std::size_t size, std::string_view text)
{
    // The NUL itself is not written: it is there because the builders start from zeroed records.
    // "FileSave" takes 8 of its field's 17 bytes and the other 9 stay zero.
    std::memcpy(at, text.data(), std::min(text.size(), size - 1));
}

struct Codes
{
    uint8_t code;
    uint8_t qualifier;
    uint16_t word10;
    uint16_t word12;
};

Codes codesOf(Request kind)
{
    switch (kind) {
        case Request::first:
            return {1, 1, 0, 0};
        case Request::second:
            return {2, 1, 0xFFFF, 0xFF02};
        case Request::poll:
            return {1, 2, 0xFFFF, 0xFFFF};
        case Request::final:
            break;
    }
    // Reached by Request::final. With no default in the switch, a compiler can warn about a new
    // kind that has no codes.
    return {3, 0, 0xFFFF, 0xFFFF};
}

void notSaved()
{
    std::printf("File not saved\n");
    std::fflush(stdout);
}

void pause(std::chrono::nanoseconds period)
{
    std::this_thread::sleep_for(bmc::scaled(period));
}

// 0 when `path` names a regular file we may read, else the errno value:
// the service is handed a file, never a link (ELOOP), a directory (EISDIR)
// or a FIFO or device (EINVAL), and a FIFO is not waited on for a writer.
int readableFile(const std::string& path)
{
    // openRegular gives a descriptor or minus the errno value. The descriptor serves only as the
    // check, since the service is given the path.
    const int fd = bmc::openRegular(bmc::rooted(path));
    if (fd < 0) {
        return -fd;
    }
    ::close(fd);
    return 0;
}

} // namespace

TicketRequest ticketRequest(Request kind, std::string_view ticket)
{
    TicketRequest record{};
    const Codes codes = codesOf(kind);
    put32(&record[reqVersion], 1);
    // Exactly four bytes and no NUL: the code byte follows right behind them at offset 8.
    std::memcpy(&record[reqMagic], "tkIn", 4);
    record[reqCode] = codes.code;
    record[reqQualifier] = codes.qualifier;
    put16(&record[reqWord10], codes.word10);
    put16(&record[reqWord12], codes.word12);
    // In the other kinds of request the service and operation fields stay zero.
    if (kind == Request::first) {
        putText(&record[reqService], reqOperation - reqService, "TulFS");
        putText(&record[reqOperation], reqTicket - reqOperation, "FileSave");
    }
    putText(&record[reqTicket], ticketField, ticket);
    return record;
}

SaveRequest saveRequest(bool append, std::string_view ticket, std::string_view path)
{
    SaveRequest record{};
    put32(&record[saveVersion], 1);
    put32(&record[saveReserved], 0);
    put32(&record[saveMode], append ? 1 : 2);
    putText(&record[saveTicket], ticketField, ticket);
    putText(&record[savePath], pathField, path);
    return record;
}

uint8_t responseState(const TicketResponse& response)
{
    return response[respState];
}

uint8_t responseResult(const TicketResponse& response)
{
    return response[respResult];
}

std::optional<std::string> responseTicket(const TicketResponse& response)
{
    const auto* field = &response[respTicket];
    // A zero in the first byte gives an empty ticket, which still counts as one; only a field with
    // no zero in it at all gives nullopt.
    const auto* end = static_cast<const uint8_t*>(std::memchr(field, 0, ticketField));
    if (end == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
}

PollOutcome pollOutcome(const TicketResponse& response)
{
    const uint8_t state = responseState(response);
    const uint8_t result = responseResult(response);
    if (state == finishedState && result == savedResult) {
        return PollOutcome::saved;
    }
    // A finished state without the saved result is a failure, and results 2 and 3 are failures in
    // any state. State 3 with result 1 is still pending.
    if (state == finishedState || result == 2 || result == 3) {
        return PollOutcome::notSaved;
    }
    return PollOutcome::pending;
}

std::optional<Arguments> parseArguments(int argc, const char* const* argv)
{
    // An argc of 0 gives -1 here, which the range check turns away before argv[1] is read.
    const int given = argc - 1;
    if (given < 1 || given > 3) {
        return std::nullopt;
    }
    Arguments args;
    args.append = ::strcasecmp(argv[1], "append") == 0;
    const int fileAt = args.append ? 2 : 1;
    // "append" alone names no file.
    if (fileAt > given) {
        return std::nullopt;
    }
    args.file = argv[fileAt];
    // With three arguments the last is the ticket. With two it depends on the first: "append f"
    // names file f and no ticket, "f T" names file f and ticket T.
    if (given == 3) {
        args.ticket = argv[3];
    } else if (given == 2 && !args.append) {
        args.ticket = argv[2];
    }
    return args;
}

int run(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "scrubsave";
    const auto args = parseArguments(argc, argv);
    // A path the save request cannot hold whole would name another file.
    if (!args || args->file.size() > pathMax) {
        std::printf("%s: Usage %s [append] <full path of file to save> [associated ticket]\n",
                    program, program);
        return usageStatus;
    }

    if (const int error = readableFile(args->file); error != 0) {
        TUL_Logger(24, 5, "File not accessible: %s - error: %s\n", args->file.c_str(),
                   std::strerror(error));
        return 0;
    }

    std::string associated;
    if (args->ticket) {
        // An over-long ticket would be cut to another one.
        if (args->ticket->size() > ticketMax ||
            TUL_valid_ticket_check(args->ticket->c_str()) != 0) {
            TUL_Logger(24, 5, "%s: Improper associated ticket %s\n", program,
                       args->ticket->c_str());
            return usageStatus;
        }
        associated = *args->ticket;
    }

    TicketResponse response{};
    uint32_t status = 0;
    TicketRequest request = ticketRequest(Request::first, associated);
    if (const int rc = TUL_TicketRequest(request.data(), response.data(), &status); rc != 0) {
        return rc;
    }
    auto ticket = responseTicket(response);
    if (!ticket) {
        notSaved();
        return notSavedStatus;
    }

    // The record carries the ticket from the command line, or none; the one the service issued
    // goes to TUL_SaveRequest as its own argument.
    const SaveRequest save = saveRequest(args->append, associated, args->file);
    request = ticketRequest(Request::second, *ticket);
    if (const int rc = TUL_TicketRequest(request.data(), response.data(), &status); rc != 0) {
        return rc;
    }
    if (!(ticket = responseTicket(response))) {
        notSaved();
        return notSavedStatus;
    }

    if (const int rc = TUL_SaveRequest(ticket->c_str(), 0, 0, 0, save.data());
        rc != acceptedResult) {
        return rc;
    }

    // The service gives no bound of its own: poll until it answers.
    for (;;) {
        pause(pollInterval);
        // Each poll carries the ticket from the reply before it, and a reply without a proper
        // ticket ends the run as not saved.
        request = ticketRequest(Request::poll, *ticket);
        if (TUL_TicketRequest(request.data(), response.data(), &status) != 0 ||
            !(ticket = responseTicket(response))) {
            notSaved();
            return notSavedStatus;
        }
        const PollOutcome outcome = pollOutcome(response);
        if (outcome == PollOutcome::notSaved) {
            notSaved();
            return notSavedStatus;
        }
        if (outcome == PollOutcome::saved) {
            break;
        }
    }

    std::printf("File information saved\n");
    // Flushed before the pause, so that a program reading this through a pipe gets the message at
    // once.
    std::fflush(stdout);
    pause(closingPause);
    request = ticketRequest(Request::final, *ticket);
    // The file is already reported as saved, so the result of this last call does not change the
    // status.
    TUL_TicketRequest(request.data(), response.data(), &status);
    return 0;
}

} // namespace bmc::scrubsave
