// Fuzz target: the event log as the monitor reads it. The bytes are the
// file "redfish" of a log directory of the target's own; the scan reads it
// from its end, and its verdict must be what the newest 1000 lines, each by
// its first 4096 bytes, give when the same bytes are split from their
// start. The whole input is also judged as one line.

#include "fuzz_input.hpp"
#include "lamp.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

using bmc::fuzz::check;
using namespace bmc::wellnesslamp;

namespace {

// A directory of the target's own, removed when the process ends; in
// memory where the machine has /dev/shm.
class LogDir
{
public:
    LogDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        struct stat st
        {};
        std::string base = tmp != nullptr && *tmp != '\0'                        ? tmp
                           : ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                                                                                 : "/tmp";
        std::string tmpl = base + "/wellnesslamp-fuzz-XXXXXX";
        check(::mkdtemp(tmpl.data()) != nullptr);
        path = tmpl;
    }
    ~LogDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

bool newestLinesCritical(std::string_view text)
{
    std::deque<std::string_view> newest;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        newest.push_back(text.substr(0, nl).substr(0, lineExamineBytes));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (newest.size() > lineBudgetLimit) {
            newest.pop_front();
        }
    }
    for (const auto& line : newest) {
        if (lineIsCritical(line)) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const LogDir dir;
    const std::string path = dir.path + "/redfish";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(scanLogsForCritical(dir.path) == newestLinesCritical(text));
    (void)lineIsCritical(text);
    return 0;
}
