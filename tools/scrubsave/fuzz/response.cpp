// Fuzz target: the service's ticket response, then a command line. A ticket
// is taken from a response only when it ends within its field, and is then
// exactly the field's text; a poll ends as the state and result say. The
// command line names one file and at most one ticket, from the arguments
// given.

#include "fuzz_input.hpp"
#include "scrubsave.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

using bmc::fuzz::check;
using namespace bmc::scrubsave;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    TicketResponse response{};
    const auto bytes = in.bytes(response.size());
    std::copy(bytes.begin(), bytes.end(), response.begin());

    const auto ticket = responseTicket(response);
    const auto* field = reinterpret_cast<const char*>(&response[30]);
    if (ticket) {
        check(ticket->size() <= ticketMax && ticket->find('\0') == std::string::npos);
        check(std::memcmp(ticket->data(), field, ticket->size()) == 0 &&
              field[ticket->size()] == '\0');
    } else {
        check(std::memchr(field, 0, ticketField) == nullptr);
    }
    const auto outcome = pollOutcome(response);
    const uint8_t state = responseState(response);
    const uint8_t result = responseResult(response);
    check((outcome == PollOutcome::saved) == (state == 4 && result == 1));
    check((outcome == PollOutcome::pending) == (state != 4 && result != 2 && result != 3));

    // The rest: up to five arguments, NUL-separated.
    std::vector<std::string> args{"scrubsave"};
    const std::string rest = in.rest();
    for (std::size_t at = 0; at <= rest.size() && args.size() < 6;) {
        const std::size_t end = std::min(rest.find('\0', at), rest.size());
        args.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    std::vector<const char*> argv;
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    const auto parsed = parseArguments(static_cast<int>(argv.size()), argv.data());
    const std::size_t given = args.size() - 1;
    if (parsed) {
        check(given >= 1 && given <= 3);
        const std::size_t fileAt = parsed->append ? 2 : 1;
        check(fileAt <= given && parsed->file == args[fileAt]);
        check(!parsed->ticket || *parsed->ticket == args[given]);
        check(parsed->ticket.has_value() == (given == 3 || (given == 2 && !parsed->append)));
    } else {
        check(given < 1 || given > 3 ||
              (given == 1 && ::strcasecmp(args[1].c_str(), "append") == 0));
    }
    return 0;
}
