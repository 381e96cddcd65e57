#pragma once

// Journal entries of the daemons: MESSAGE, PRIORITY, the code location
// (CODE_FILE, CODE_LINE, CODE_FUNC) and TRANSACTION_ID, one id per process.
// The message is also written as one line to standard error unless standard
// error already is the journal (systemd's JOURNAL_STREAM), so that a daemon
// run by hand, by the simulator or by a test shows what it logs.

#include <source_location>
#include <string_view>
#include <syslog.h>

namespace bmc::journal {

// One entry at `priority` (LOG_ERR, LOG_INFO, ...). `errnum`, when not 0,
// goes in as the entry's ERRNO. Never throws; a journal that cannot take the
// entry is not reported.
void log(int priority, std::string_view message, int errnum = 0,
         std::source_location where = std::source_location::current()) noexcept;

} // namespace bmc::journal
