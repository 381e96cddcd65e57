#pragma once

// A board of its own for each test: a fresh path root ($BMC_SYSROOT) in a
// private temporary directory, removed with the object, and helpers to run
// parts of a test in other processes.

#include "fileio/fileio.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace bmc::platformtest {

class TempBoard
{
public:
    TempBoard()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "board.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        root_ = pattern;
        if (const char* old = std::getenv("BMC_SYSROOT")) {
            previous_ = old;
        }
        ::setenv("BMC_SYSROOT", root_.c_str(), 1);
    }
    ~TempBoard()
    {
        if (previous_) {
            ::setenv("BMC_SYSROOT", previous_->c_str(), 1);
        } else {
            ::unsetenv("BMC_SYSROOT");
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempBoard(const TempBoard&) = delete;
    TempBoard& operator=(const TempBoard&) = delete;

    const std::string& root() const { return root_; }
    // `path` (absolute) on this board.
    std::string at(const std::string& path) const { return root_ + path; }

    // The file's bytes, "" when it cannot be read.
    std::string read(const std::string& path) const
    {
        return bmc::readTextFile(at(path)).value_or(std::string());
    }
    void write(const std::string& path, const std::string& content) const
    {
        const std::filesystem::path p = at(path);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

private:
    std::string root_;
    std::optional<std::string> previous_;
};

// Starts `body` in a child process; its result becomes the child's exit
// status.
inline pid_t startChild(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    return pid;
}

// Exit status of a child started by startChild, -1 when it did not exit.
inline int waitChild(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int inChild(const std::function<int()>& body)
{
    return waitChild(startChild(body));
}

} // namespace bmc::platformtest
