/*
 * Builds each diagnostic as one complete line and writes it to standard error with a flush, so
 * that it is out before the process goes on or ends.
 */
#include "diag.hpp"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace bmc::gateflasher {

namespace {

std::string oneLine(std::string text)
{
    for (char& c : text) {
        // Compared unsigned: as a negative char, a UTF-8 byte such as 0xC3 would count as below
        // 0x20 and be blanked.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            c = ' ';
        }
    }
    return text;
}

void write(const char* kind, const Tag& tag, const std::string& message)
{
    const std::string line =
        format("%s: %s.%u: ", kind, tag.name, tag.line) + oneLine(message) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace

void logFail(Tag tag, const std::string& message)
{
    write("CPLDIMG_DBG_FAIL", tag, message);
}

void logInfo(Tag tag, const std::string& message)
{
    write("CPLDIMG_DBG_INFO", tag, message);
}

void logPlain(const std::string& message)
{
    const std::string line = oneLine(message) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The first vsnprintf uses up args, so the second pass needs its own copy. For "Job %s" with
    // "J1" the first gives 6, and the buffer gets 7 for the zero byte.
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out;
    if (size > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), fmt, again);
        out.assign(buffer.data(), static_cast<std::size_t>(size));
    }
    va_end(again);
    return out;
}

} // namespace bmc::gateflasher
