// The scan of the event log files and the verdict on one line.

#include "fileio/fileio.hpp"
#include "lamp.hpp"
#include "registry/message_registry.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace bmc::wellnesslamp {

namespace {

using registry::RegistryTable;

const RegistryTable* registryNamed(std::string_view name)
{
    if (name == "Base") {
        return &registry::baseRegistry;
    }
    if (name == "OpenBMC") {
        return &registry::openbmcRegistry;
    }
    if (name == "Quor") {
        return &registry::vendorRegistry;
    }
    return nullptr;
}

// Hands the lines of an open file to `visit` from the last to the first,
// each as at most its first lineExamineBytes bytes, until `visit` returns
// false. A line ends at a newline; a last line without one is a line too.
// Only a window of the file and one line's head are held at a time.
class LinesFromEnd
{
public:
    static constexpr std::size_t windowSize = 64 * 1024;

    LinesFromEnd() : window_(windowSize), head_(lineExamineBytes) {}

    template <typename Visit>
    void visit(int fd, off_t size, Visit&& visit)
    {
        windowStart_ = 0;
        windowLength_ = 0;
        if (size <= 0 || !load(fd, size)) {
            return;
        }
        // The newline that ends the last line does not begin another one.
        off_t end = window_[windowLength_ - 1] == '\n' ? size - 1 : size;
        while (true) {
            off_t start = 0;
            if (!lineStart(fd, end, start)) {
                return;
            }
            const std::size_t length =
                std::min(static_cast<std::size_t>(end - start), lineExamineBytes);
            std::string_view line;
            if (start >= windowStart_ && start + static_cast<off_t>(length) <=
                                             windowStart_ + static_cast<off_t>(windowLength_)) {
                line = std::string_view(window_.data() + (start - windowStart_), length);
            } else if (bmc::readAt(fd, head_.data(), length, start) == 0) {
                line = std::string_view(head_.data(), length);
            } else {
                return;
            }
            if (!visit(line) || start == 0) {
                return;
            }
            end = start - 1; // the newline before this line ends the one before it
        }
    }

private:
    // Loads the window of the file that ends at `end`.
    bool load(int fd, off_t end)
    {
        const off_t start =
            end > static_cast<off_t>(windowSize) ? end - static_cast<off_t>(windowSize) : 0;
        const auto length = static_cast<std::size_t>(end - start);
        if (bmc::readAt(fd, window_.data(), length, start) != 0) {
            return false;
        }
        windowStart_ = start;
        windowLength_ = length;
        return true;
    }

    // The start of the line that ends at `end`: just after the last newline
    // before `end`, or 0.
    bool lineStart(int fd, off_t end, off_t& start)
    {
        off_t pos = end;
        while (pos > 0) {
            if (pos <= windowStart_ || pos > windowStart_ + static_cast<off_t>(windowLength_)) {
                if (!load(fd, pos)) {
                    return false;
                }
            }
            const auto before = static_cast<std::size_t>(pos - windowStart_);
            if (const void* nl = ::memrchr(window_.data(), '\n', before)) {
                start = windowStart_ + (static_cast<const char*>(nl) - window_.data()) + 1;
                return true;
            }
            pos = windowStart_;
        }
        start = 0;
        return true;
    }

    std::vector<char> window_;
    std::vector<char> head_;
    off_t windowStart_ = 0;
    std::size_t windowLength_ = 0;
};

// The number N of a name "redfish.N", if it is one.
std::optional<uint64_t> rotationNumber(std::string_view name)
{
    const std::string_view prefix = "redfish.";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(prefix.size());
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+') {
        return std::nullopt;
    }
    return n;
}

} // namespace

bool severityIsCritical(std::string_view severity)
{
    return severity == "Critical" || severity == "critical";
}

bool lineIsCritical(std::string_view line)
{
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return false;
    }
    const auto start = line.find_first_not_of(' ', space);
    if (start == std::string_view::npos) {
        return false;
    }
    // Fields are separated by runs of commas, so the first field, the
    // MessageId, ends at the first comma; a leading comma leaves it empty.
    const std::string_view message = line.substr(start);
    const std::string_view messageId = message.substr(0, message.find(','));

    // The MessageId's parts are split at every dot; empty parts count.
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < parts.size()) {
        const auto dot = messageId.find('.', pos);
        parts[count++] = messageId.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
        if (dot == std::string_view::npos) {
            break;
        }
        pos = dot + 1;
    }
    if (count < parts.size()) {
        return false;
    }
    const RegistryTable* table = registryNamed(parts[0]);
    if (table == nullptr) {
        return false;
    }
    const auto* end = table->data() + table->size();
    const auto* row = registry::findRegistryMessage(table->data(), end, parts[3]);
    return row != end && severityIsCritical(row->severity);
}

std::vector<std::string> eventLogFiles(const std::string& directory)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) {
        return {};
    }
    struct Entry
    {
        int rank; // 0 "redfish", 1 "redfish.N", 2 any other
        uint64_t number;
        std::string name;
    };
    std::vector<Entry> entries;
    while (const dirent* d = ::readdir(dir.get())) {
        const std::string_view name = d->d_name;
        if (!name.starts_with(logFilePrefix)) {
            continue;
        }
        if (name == logFilePrefix) {
            entries.push_back({0, 0, std::string(name)});
        } else if (const auto n = rotationNumber(name)) {
            entries.push_back({1, *n, std::string(name)});
        } else {
            entries.push_back({2, 0, std::string(name)});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.rank != b.rank) {
            return a.rank < b.rank;
        }
        if (a.rank == 1 && a.number != b.number) {
            return a.number < b.number;
        }
        return a.rank == 2 ? a.name > b.name : a.name < b.name;
    });
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const auto& e : entries) {
        paths.push_back(directory + "/" + e.name);
    }
    return paths;
}

bool scanLogsForCritical(const std::string& directory)
{
    LinesFromEnd lines;
    uint64_t lineBudget = 0;
    for (const auto& path : eventLogFiles(directory)) {
        if (lineBudget >= lineBudgetLimit) {
            break;
        }
        // Non-blocking, so that a FIFO under the name cannot hold the scan;
        // no link is followed, so /dev/zero cannot pose as a log.
        struct stat st
        {};
        Fd fd(bmc::openRegular(path, &st));
        if (!fd.valid()) {
            continue;
        }
        bool critical = false;
        lines.visit(fd.get(), st.st_size, [&](std::string_view line) {
            if (lineBudget >= lineBudgetLimit) {
                return false;
            }
            ++lineBudget;
            critical = lineIsCritical(line);
            return !critical;
        });
        if (critical) {
            return true;
        }
    }
    return false;
}

} // namespace bmc::wellnesslamp
