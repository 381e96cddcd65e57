#pragma once

// Journal entries of the daemons: MESSAGE, PRIORITY, the code location
// (CODE_FILE, CODE_LINE, CODE_FUNC) and TRANSACTION_ID, one id per process.
// The message is also written as one line to standard error unless standard
// error already is the journal (systemd's JOURNAL_STREAM), so that a daemon
// run by hand, by the simulator or by a test shows what it logs.

#include <string_view>
#include <syslog.h>

namespace bmc::journal {

// Where an entry was logged, filled in at the caller like
// std::source_location::current(), from the compiler builtins that GCC and
// Clang both have (Clang 14 has no std::source_location over libstdc++).
struct Location
{
    const char* file;
    unsigned line;
    const char* function;

    static constexpr Location current(const char* file = __builtin_FILE(),
                                      unsigned line = __builtin_LINE(),
                                      const char* function = __builtin_FUNCTION()) noexcept
    {
        return {file, line, function};
    }
};

// One entry at `priority` (LOG_ERR, LOG_INFO, ...). `errnum`, when not 0,
// goes in as the entry's ERRNO. Never throws; a journal that cannot take the
// entry is not reported.
void log(int priority, std::string_view message, int errnum = 0,
         Location where = Location::current()) noexcept;

} // namespace bmc::journal
