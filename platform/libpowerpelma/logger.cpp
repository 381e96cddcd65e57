// The power library's logger and its settings.

#include "fileio/fileio.hpp"
#include "powerpelma.h"
#include "simpower.hpp"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <unistd.h>

namespace {

// Sources run from 0 to 255, which fills four 64-bit words of enabledSources exactly.
constexpr int sourceCount = 256;
constexpr std::size_t messageLimit = 1024;

// At load only levels 1 and 2 pass, as a message is dropped when its level is greater than this
// value.
std::atomic<int> severity{2};
// One bit per source; `filtering` is false while no source was added.
std::array<std::atomic<uint64_t>, sourceCount / 64> enabledSources{};
std::atomic<bool> filtering{false};

bool validSource(int source)
{
    return source >= 0 && source < sourceCount;
}

bool sourceEnabled(int source)
{
    // A bad source is refused even while no filter is set, which also keeps the array index below
    // in bounds.
    if (!validSource(source)) {
        return false;
    }
    if (!filtering.load()) {
        return true;
    }
    // Source 66, for example, is bit 2 of word 1.
    const auto bit = uint64_t{1} << (source % 64);
    return (enabledSources[static_cast<std::size_t>(source / 64)].load() & bit) != 0;
}

const char* levelWord(int level)
{
    switch (level) {
        case 1:
            return "CRITICAL";
        case 2:
            return "ERROR";
        case 3:
            return "WARNING";
        case 4:
            return "INFO";
        case 5:
            return "DEBUG";
        default:
            return "TRACE";
    }
}

// Writes `line` with one write(2), so that lines of several threads do not
// mix.
void writeLine(std::string_view line)
{
    // A line lost on its way out has nowhere else to be told.
    static_cast<void>(bmc::writeAll(STDERR_FILENO, line));
}

} // namespace

extern "C" void wattsuite_logger(int level, int source, const char* format, ...)
{
    if (format == nullptr || level > severity.load() || !sourceEnabled(source)) {
        return;
    }
    char message[messageLimit];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 1023 characters plus the terminator; vsnprintf then returns the full
    // length, so only a negative value means failure.
    const int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    std::string_view text(message);
    // Callers may end their text with line breaks; they are dropped so that each message ends with
    // the single one added below.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    char head[48];
    std::snprintf(head, sizeof head, "%s[%d]: ", levelWord(level), source);
    std::string line;
    // No exception may leave a function called from C, so a message that finds no memory is
    // dropped.
    try {
        line.reserve(sizeof head + text.size() + 1);
        line.append(head).append(text).push_back('\n');
    } catch (...) {
        return;
    }
    writeLine(line);
}

extern "C" void updateSeverity(int level)
{
    severity.store(level);
    try {
        bmc::powerpelma::record("updateSeverity", {{"level", level}});
    } catch (...) {
    }
}

extern "C" void addLogSource(int source)
{
    if (!validSource(source)) {
        std::fprintf(stderr, "libpowerpelma: log source %d ignored (0-%d)\n", source,
                     sourceCount - 1);
        return;
    }
    // The bit is set before filtering is raised; the other way round, another thread could find
    // the filter on and this source still missing.
    enabledSources[static_cast<std::size_t>(source / 64)].fetch_or(uint64_t{1} << (source % 64));
    filtering.store(true);
    try {
        bmc::powerpelma::record("addLogSource", {{"source", source}});
    } catch (...) {
    }
}

extern "C" void clearLogSource(void)
{
    // Filtering goes off before the words are emptied, so a thread logging meanwhile is let
    // through instead of meeting a half-cleared mask.
    filtering.store(false);
    for (auto& word : enabledSources) {
        word.store(0);
    }
    try {
        bmc::powerpelma::record("clearLogSource");
    } catch (...) {
    }
}
