/*
 * Sends each entry to the systemd journal with its caller's location and an id shared by the whole
 * process, then copies the message to standard error unless that already is the journal. The id
 * and the standard error decision are each worked out at first use and kept, so redirecting
 * standard error later changes nothing.
 */
#include "journal/journal.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace bmc::journal {

namespace {

uint64_t transactionId()
{
    // Two 32-bit draws fill the high and low halves; the static makes this happen once, even with
    // several threads logging first.
    static const uint64_t id = [] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) | device();
    }();
    return id;
}

// systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it gives
// the service as standard output and error.
bool stderrIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    struct stat st
    {};
    if (::fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    // A variable inherited by a process whose standard error was since redirected names another
    // stream, so the numbers differ and the message is still printed.
    return device == st.st_dev && inode == st.st_ino;
}

} // namespace

void log(int priority, std::string_view message, int errnum, Location where) noexcept
{
    try {
        // A string_view need not end in a null, which %s requires.
        const std::string text(message);
        const std::string file = std::string("CODE_FILE=") + where.file;
        const std::string line = "CODE_LINE=" + std::to_string(where.line);
        if (errnum != 0) {
            sd_journal_send_with_location(file.c_str(), line.c_str(), where.function, "MESSAGE=%s",
                                          text.c_str(), "PRIORITY=%d", priority,
                                          "TRANSACTION_ID=%" PRIu64, transactionId(), "ERRNO=%d",
                                          errnum, nullptr);
        } else {
            sd_journal_send_with_location(file.c_str(), line.c_str(), where.function, "MESSAGE=%s",
                                          text.c_str(), "PRIORITY=%d", priority,
                                          "TRANSACTION_ID=%" PRIu64, transactionId(), nullptr);
        }
        static const bool toJournalOnly = stderrIsJournal();
        if (!toJournalOnly) {
            std::fprintf(stderr, "%s\n", text.c_str());
            std::fflush(stderr);
        }
    } catch (...) {
        // Out of memory: nothing can be logged.
    }
}

} // namespace bmc::journal
