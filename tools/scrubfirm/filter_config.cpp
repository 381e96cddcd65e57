/*
 * Turns filter configuration text into three lists of entries, chosen by identifier and last
 * attribute. A file is read whole into memory and passed to the text parser, which finds each
 * entry's "]" first and has the entry read only within that bound. The entry reader files the
 * entry or logs why it is dropped, then returns where the search for the next "[" resumes. A
 * malformed entry therefore costs only itself, while a missing "]" or a lack of memory ends the
 * parse, with earlier entries left in the lists.
 */
#include "filter_config.hpp"

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "tulclient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace bmc::scrubfirm {

namespace {

constexpr auto npos = std::string_view::npos;

// `c` in text[from, to), or npos.
std::size_t findBefore(std::string_view text, char c, std::size_t from, std::size_t to)
{
    // The range can be empty or reversed: in "[]" the identifier would start one past the "]".
    if (from >= to) {
        return npos;
    }
    const std::size_t at = text.find(c, from);
    // npos is the largest value, so this one comparison covers both no hit and a hit at or beyond
    // `to`.
    return at < to ? at : npos;
}

void skipped(int entry, const char* why)
{
    TUL_Logger(24, 5, "Entry %d skipped - %s\n", entry, why);
}

// Reads the entry text[pos, close) (close: its "]") into `lists`, or logs
// why it is dropped. Returns where reading stopped, where the search for
// the next entry begins.
std::size_t readEntry(std::string_view text, std::size_t pos, std::size_t close, int count,
                      FilterLists& lists)
{
    // Skips the "[" and one more character. In "[ A:{ x,}]" the identifier starts at 2, the colon
    // is at 3, the brace at 4, attribute "x" at 6 and the closing "}" at 8.
    const std::size_t idStart = pos + 2;
    const std::size_t colon = findBefore(text, ':', idStart, close);
    if (colon == npos) {
        skipped(count, "missing identifier termination ");
        return close;
    }
    const std::size_t brace = colon + 1;
    if (brace >= close || text[brace] != '{') {
        skipped(count, "attribute start does not follow identifier terminator");
        // Resuming here and not at the "]" lets a "[" in the rest of this entry begin the next
        // one.
        return brace;
    }
    FilterEntry entry{std::string(text.substr(idStart, colon - idStart)), {}};
    const bool wildcard = entry.identifier == "*";
    if (brace + 1 < close && text[brace + 1] == '}') {
        if (wildcard) {
            skipped(count, "wildcard with no attributes");
        } else {
            lists.exclusionEntries.push_front(std::move(entry));
        }
        return brace + 2;
    }
    // With "{" directly before the "]", brace + 2 would pass `close`. Clamped, both searches fail
    // and the entry is dropped.
    std::size_t at = std::min(brace + 2, close);
    for (;;) {
        // A comma anywhere ahead wins over a nearer space, so "a b,}" yields the attribute "a b".
        std::size_t end = findBefore(text, ',', at, close);
        if (end == npos) {
            end = findBefore(text, ' ', at, close);
        }
        if (end == npos) {
            skipped(count, "attribute seperator or ending space missing");
            return close;
        }
        const std::string_view attribute = text.substr(at, end - at);
        // Attributes already collected are lost with the entry, which reaches a list only after
        // its closing "}".
        if (!wildcard && (attribute.starts_with('*') || attribute.starts_with("~*"))) {
            skipped(count, "attribute missing at least 1 character before wildcard");
            return end + 1;
        }
        if (wildcard && attribute.starts_with('~')) {
            skipped(count, "wildcard identifier with ~ attribute prefix");
            return end + 1;
        }
        entry.attributes.emplace_front(attribute);
        at = end + 1;
        // at <= close, and text[close] is the entry's "]".
        if (text[at] == '}') {
            break;
        }
    }
    if (wildcard) {
        lists.wildcardEntries.push_front(std::move(entry));
    } else if (entry.attributes.front().starts_with('~')) {
        // The loop stores an attribute before it can break, so front() is valid. It is the last
        // one written: "a,~b" goes to the reverse list, "~a,b" to the exclusions.
        lists.reverseEntries.push_front(std::move(entry));
    } else {
        lists.exclusionEntries.push_front(std::move(entry));
    }
    return at + 1;
}

} // namespace

// `lists` is not cleared; new entries go in front of those it already holds.
int parseFilterText(std::string_view text, FilterLists& lists)
{
    try {
        text = text.substr(0, text.find('\0'));
        std::size_t pos = 0;
        int count = 0;
        for (;;) {
            // Text without any "]", empty text included, is a syntax error, but text left over
            // after the last entry is ignored if it has no "[".
            const std::size_t close = text.find(']', pos);
            if (close == npos) {
                errno = EINVAL;
                return configSyntaxError;
            }
            ++count;
            std::size_t resume = close;
            // A distance of 128 is still accepted; 129 is dropped unread, though it keeps its
            // number in the log.
            if (close - pos > maxEntryLength) {
                skipped(count, "exceeds maximum length ");
            } else {
                resume = readEntry(text, pos, close, count, lists);
            }
            // Starting at least one past `pos` means the same "[" is never taken twice, so the
            // loop always advances.
            const std::size_t open = text.find('[', std::max(resume, pos + 1));
            if (open == npos) {
                return 0;
            }
            pos = open;
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return configResourceError;
    }
}

int parseFilterFile(const std::string& path, FilterLists& lists)
{
    const int fd = ::open(bmc::rooted(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved because the logging call may change errno before the caller sees it.
        const int error = errno;
        TUL_Logger(24, 5, "Configuration file not opened: %s - error: %s\n", path.c_str(),
                   std::strerror(error));
        errno = error;
        return configSyntaxError;
    }
    struct stat st
    {};
    int rc = 0;
    int error = 0;
    std::string text;
    if (::fstat(fd, &st) < 0) {
        error = errno;
        rc = configResourceError;
    } else {
        try {
            // An absurd size throws length_error instead of bad_alloc; catching std::exception
            // reports both as lack of memory.
            text.resize(static_cast<std::size_t>(st.st_size));
        } catch (const std::exception&) {
            error = ENOMEM;
            rc = configResourceError;
        }
    }
    if (rc == 0) {
        // A file that ends before its size is as unreadable as one that fails.
        const ssize_t n = bmc::readFull(fd, text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) < text.size()) {
            // A negative count carries the error number; a short read has none, so EIO stands in.
            error = n < 0 ? static_cast<int>(-n) : EIO;
            rc = configSyntaxError;
        }
    }
    ::close(fd);
    if (rc != 0) {
        // Set only after the close, which could overwrite it.
        errno = error;
        return rc;
    }
    rc = parseFilterText(text, lists);
    return rc;
}

} // namespace bmc::scrubfirm
