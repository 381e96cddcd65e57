#pragma once

// Capturing what a program writes to one of its standard streams, as a
// test reads it.

#include "fileio/fileio.hpp"
#include "testing/wait.hpp"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

namespace bmc::testing {

// What a program writes to standard output or error while the object
// lives, readable at any time; at the end it is copied to the real stream,
// so that nothing (a failure message among it) is lost.
class CapturedOutput
{
public:
    explicit CapturedOutput(int fd) : fd_(fd)
    {
        flush();
        char name[] = "/tmp/thresh-capture-XXXXXX";
        file_ = ::mkstemp(name);
        ::unlink(name);
        saved_ = ::dup(fd_);
        ::dup2(file_, fd_);
    }
    ~CapturedOutput()
    {
        flush();
        ::dup2(saved_, fd_);
        const std::string captured = text();
        static_cast<void>(bmc::writeAll(fd_, captured));
        ::close(saved_);
        ::close(file_);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string text() const
    {
        flush();
        std::string out;
        char buffer[4096];
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

    std::size_t count(const std::string& what) const
    {
        const std::string t = text();
        std::size_t n = 0;
        for (auto at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    // Waits until `what` has been written at least `times` times.
    bool waitFor(const std::string& what, std::size_t times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        return bmc::testing::waitFor([&] { return count(what) >= times; }, limit);
    }

private:
    static void flush()
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        std::fflush(stderr);
    }

    int fd_;
    int file_ = -1;
    int saved_ = -1;
};

} // namespace bmc::testing
