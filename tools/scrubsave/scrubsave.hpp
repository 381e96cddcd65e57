#pragma once

// scrubsave [append] FILE [TICKET]: hands one file to the file-save service
// (libtulclient) and waits until the service has saved it or failed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bmc::scrubsave {

constexpr std::size_t ticketRequestSize = 138;
constexpr std::size_t ticketResponseSize = 482;
constexpr std::size_t saveRequestSize = 366;
// A ticket's field holds at most 97 characters and the NUL.
constexpr std::size_t ticketField = 98;
constexpr std::size_t ticketMax = ticketField - 1;
// The path's field holds at most 255 characters and the NUL.
constexpr std::size_t pathField = 256;
constexpr std::size_t pathMax = pathField - 1;

using TicketRequest = std::array<uint8_t, ticketRequestSize>;
using TicketResponse = std::array<uint8_t, ticketResponseSize>;
using SaveRequest = std::array<uint8_t, saveRequestSize>;

// The four ticket requests of a save.
enum class Request
{
    first,  // opens the save under the associated ticket, or a new one
    second, // prepares it
    poll,   // asks how it goes
    final,  // closes it after a success
};

// The ticket request record of `kind` under `ticket` (at most 97 characters).
TicketRequest ticketRequest(Request kind, std::string_view ticket);
// The save request record: mode 1 (append) or 2, the associated ticket and
// the file's path (at most 97 and 255 characters).
SaveRequest saveRequest(bool append, std::string_view ticket, std::string_view path);

// What the service answered.
uint8_t responseState(const TicketResponse& response);
uint8_t responseResult(const TicketResponse& response);
// The ticket of a response: only a text that ends within its field.
std::optional<std::string> responseTicket(const TicketResponse& response);

// How a poll ends.
enum class PollOutcome
{
    saved,
    notSaved,
    pending,
};
PollOutcome pollOutcome(const TicketResponse& response);

struct Arguments
{
    bool append = false;
    std::string file;
    std::optional<std::string> ticket;
};

// The command line as the tool reads it; nullopt for a usage error.
std::optional<Arguments> parseArguments(int argc, const char* const* argv);

// The whole program; the exit status.
int run(int argc, char** argv);

} // namespace bmc::scrubsave
