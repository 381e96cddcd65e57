// The tools' logger: standard error and the board's log, each message with
// the facility and priority it was given.

#include "fileio/fileio.hpp"
#include "simstate/simstate.hpp"
#include "simtul.hpp"
#include "tulclient.h"
#include "tulclient_sim.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr int defaultLevel = 6;

// The log level and the log, found once per process: the tools call the
// logger for every trace line, and a dropped line must cost next to nothing,
// a kept one a write.
struct LoggerState
{
    bool ready = false;
    int level = defaultLevel;
    int fd = -1;
    int openError = 0;
};

LoggerState& loggerState()
{
    static LoggerState state;
    return state;
}

LoggerState& readyState()
{
    LoggerState& state = loggerState();
    if (!state.ready) {
        state.level = static_cast<int>(
            bmc::tulclient::intSetting(bmc::tulclient::script(), "/log_level", defaultLevel, 0, 7));
        state.ready = true;
    }
    return state;
}

// The log, opened for appending on first use; -1 (and why) when it cannot be.
int logFd(LoggerState& state)
{
    if (state.fd < 0 && state.openError == 0) {
        const std::string file = bmc::tulclient::statePath("log");
        if (int rc = bmc::simstate::makeDirs(bmc::tulclient::statePath("")); rc < 0) {
            state.openError = -rc;
        } else {
            state.fd =
                ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            state.openError = state.fd < 0 ? errno : 0;
        }
    }
    return state.fd;
}

// A line lost on its way out has nowhere else to be told.
void writeAll(int fd, std::string_view text)
{
    static_cast<void>(bmc::writeAll(fd, text));
}

// The message without its line ends; a line end inside it is written as
// "\n" so that one message stays one line of the log.
std::string oneLine(std::string_view message)
{
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.remove_suffix(1);
    }
    std::string out;
    out.reserve(message.size());
    for (const char c : message) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// One line each on standard error and in the log; the log's line goes out
// with one write on a file opened for appending, so that the lines of
// several processes do not mix.
void emit(LoggerState& state, int facility, int priority, const std::string& message)
{
    const std::string line = oneLine(message);
    writeAll(STDERR_FILENO, line + "\n");
    const std::string logged =
        std::to_string(facility) + " " + std::to_string(priority) + " " + line + "\n";
    const int fd = logFd(state);
    if (fd < 0) {
        // Said once: the lines themselves still reach standard error.
        if (state.openError != -1) {
            const std::string note = std::string("libtulclient: cannot write the log: ") +
                                     std::strerror(state.openError) + "\n";
            writeAll(STDERR_FILENO, note);
            state.openError = -1;
        }
        return;
    }
    writeAll(fd, logged);
}

// The message; false when it cannot be made.
__attribute__((format(printf, 2, 0))) bool formatted(std::string& out, const char* format,
                                                     va_list args) noexcept
{
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n < 0) {
        return false;
    }
    try {
        out.assign(static_cast<std::size_t>(n) + 1, '\0');
    } catch (...) {
        return false;
    }
    va_copy(again, args);
    std::vsnprintf(out.data(), out.size(), format, again);
    va_end(again);
    out.resize(static_cast<std::size_t>(n));
    return true;
}

} // namespace

extern "C" void TUL_Logger(int facility, int priority, const char* format, ...)
{
    if (format == nullptr) {
        return;
    }
    LoggerState* state = nullptr;
    try {
        state = &readyState();
    } catch (...) {
        return;
    }
    if (priority > state->level) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string message;
    const bool made = formatted(message, format, args);
    va_end(args);
    if (made) {
        try {
            emit(*state, facility, priority, message);
        } catch (...) {
            // A message that cannot be written is lost; the caller goes on.
        }
    }
}

extern "C" void tul_sim_reset(void)
{
    LoggerState& state = loggerState();
    if (state.fd >= 0) {
        ::close(state.fd);
    }
    state = LoggerState{};
}
