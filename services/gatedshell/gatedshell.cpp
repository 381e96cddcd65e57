/*
 * Reads command lines, splits them into words and picks an action from the first word that is
 * neither an option nor an option's argument. Interactive and one-shot use share this path:
 * splitLine, then dispatch, which asks decide and either starts a child program and waits for it
 * or handles the word itself. Refused lines never reach dispatch. The parsing functions keep no
 * state; a Shell holds only the stream for its prompt and messages, while failures to start or
 * await a child go to stderr.
 */
#include "gatedshell.hpp"

#include "childproc/childproc.hpp"
#include "unlockcert.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace bmc::gatedshell {

namespace {

bool separator(char c)
{
    return c == ' ' || c == '\n' || c == '\t';
}

// The exit status a shell gives for a child's wait status.
int statusOf(int wait)
{
    // A child killed by signal 9 gives 128 + 9 = 137; an end that is neither an exit nor a signal
    // counts as failure 1.
    const ChildEnd end = describeEnd(wait);
    switch (end.kind) {
        case ChildEnd::Kind::exited:
            return end.value;
        case ChildEnd::Kind::killed:
        case ChildEnd::Kind::coreDumped:
            return 128 + end.value;
        default:
            return 1;
    }
}

} // namespace

std::string_view lineBeforeNul(std::string_view line)
{
    // Without a NUL, find gives npos and substr keeps the whole line. The result is a view, valid
    // only as long as the caller's characters.
    return line.substr(0, line.find('\0'));
}

std::optional<std::vector<std::string>> splitLine(std::string_view typed)
{
    // A program's arguments end at their first NUL: what follows one is
    // never seen, so it is not part of the line either.
    const std::string_view line = lineBeforeNul(typed);
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && separator(line[at])) {
            ++at;
        }
        const std::size_t start = at;
        while (at < line.size() && !separator(line[at])) {
            ++at;
        }
        // Trailing separators leave an empty run here, which must not become a word.
        if (at > start) {
            // Tested before adding, so 62 words pass and a 63rd refuses the whole line instead of
            // cutting it short.
            if (words.size() == maxWords) {
                return std::nullopt;
            }
            words.emplace_back(line.substr(start, at - start));
        }
    }
    return words;
}

bool optionTakesArgument(char letter)
{
    // strchr also matches the string's own terminator, so NUL has to be ruled out first.
    return letter != '\0' && std::strchr("IoHdPfUpCLAtTmzSlbBekyORND", letter) != nullptr;
}

std::optional<std::size_t> commandWord(const std::vector<std::string>& words)
{
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            return i + 1 < words.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
        }
        // A lone "-" is too short to be an option and counts as the command word.
        if (word.size() < 2 || word[0] != '-') {
            return i;
        }
        // A cluster of options: an option that takes an argument takes the
        // rest of the word, or the next word when nothing is left.
        for (std::size_t j = 1; j < word.size(); ++j) {
            if (optionTakesArgument(word[j])) {
                if (j + 1 == word.size()) {
                    ++i;
                }
                break;
            }
        }
    }
    return std::nullopt;
}

Action decide(const std::vector<std::string>& words)
{
    const auto at = commandWord(words);
    if (!at) {
        return Action::ipmitool;
    }
    const std::string& word = words[*at];
    if (word == "shell") {
        return Action::nothing;
    }
    if (word == "exit") {
        return Action::exit;
    }
    if (word == "obmc-console-client") {
        return Action::console;
    }
    if (word == capability) {
        return Action::capability;
    }
    return Action::ipmitool;
}

Read readLine(std::FILE* in, std::string& line)
{
    line.clear();
    bool tooLong = false;
    // An int, so that EOF stays distinct from a byte of value 0xFF.
    int c = 0;
    while ((c = std::getc(in)) != EOF && c != '\n') {
        // Past the limit, reading goes on to the newline; otherwise the tail of a long line would
        // be taken as the next command.
        if (line.size() < maxLine) {
            line += static_cast<char>(c);
        } else {
            tooLong = true;
        }
    }
    // A last line without a newline is still returned as a line; the following call reports the
    // end.
    if (c == EOF && line.empty() && !tooLong) {
        return Read::end;
    }
    if (tooLong) {
        line.clear();
        return Read::tooLong;
    }
    return Read::line;
}

Shell::Shell(std::FILE* out) : out_(out) {}

int Shell::run(const std::vector<std::string>& argv)
{
    // Writes out buffered text first, so that it appears before the child's output.
    std::fflush(nullptr);
    const pid_t pid = spawnChild(argv, [&argv](int error) {
        std::fprintf(stderr, "Cannot run %s: %s\n", argv.front().c_str(), std::strerror(error));
    });
    if (pid < 0) {
        std::fprintf(stderr, "Cannot start %s: %s\n", argv.front().c_str(), std::strerror(errno));
        return 1;
    }
    int wait = 0;
    while (::waitpid(pid, &wait, 0) < 0) {
        // A signal can interrupt the wait while the child still runs, so only other errors give
        // up.
        if (errno != EINTR) {
            std::fprintf(stderr, "Cannot wait for %s: %s\n", argv.front().c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    return statusOf(wait);
}

int Shell::invokeCapability()
{
    uint8_t buffer[UNLOCKCERT_INVOKE_BUFFER_SIZE] = {};
    const int result = unlockcert_invoke(capability, buffer);
    if (result != 0) {
        std::fprintf(out_, "debugCap authentication failed. status: %d\n", result);
        return 1;
    }
    return 0;
}

Shell::Outcome Shell::dispatch(const std::vector<std::string>& words)
{
    switch (decide(words)) {
        case Action::nothing:
            return {false, 1};
        case Action::exit:
            return {true, 0};
        case Action::console:
            // Words typed around the console command are dropped; the client gets no arguments.
            return {false, run({consoleClient})};
        case Action::capability:
            return {false, invokeCapability()};
        case Action::ipmitool:
            break;
    }
    // The tool gets every word in its typed order, leading options included.
    std::vector<std::string> argv{ipmitool};
    argv.insert(argv.end(), words.begin(), words.end());
    return {false, run(argv)};
}

int Shell::interactive(std::FILE* in)
{
    std::string line;
    line.reserve(maxLine + 1);
    for (;;) {
        std::fputs(prompt, out_);
        std::fflush(out_);
        const Read read = readLine(in, line);
        if (read == Read::end) {
            // The end of the input leaves as "exit" does.
            std::fputc('\n', out_);
            return 0;
        }
        if (read == Read::tooLong) {
            std::fprintf(out_, "Line too long: more than %zu characters, dropped\n", maxLine);
            continue;
        }
        const auto words = splitLine(line);
        if (!words) {
            std::fprintf(out_, "Max options exceeded\n");
            continue;
        }
        // Without this, an empty line would reach decide, which finds no command word and picks
        // the IPMI tool.
        if (words->empty()) {
            continue;
        }
        if (dispatch(*words).leave) {
            return 0;
        }
    }
}

int Shell::once(const std::string& command)
{
    if (command.size() > maxLine) {
        std::fprintf(out_, "Line too long: more than %zu characters, dropped\n", maxLine);
        return 1;
    }
    const auto words = splitLine(command);
    if (!words) {
        std::fprintf(out_, "Max options exceeded\n");
        return 1;
    }
    if (words->empty()) {
        return 0;
    }
    // There is no loop to leave here, so "exit" just yields status 0.
    return dispatch(*words).status;
}

} // namespace bmc::gatedshell
