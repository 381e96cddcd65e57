#pragma once

// What the backplane library's tests share: the log's lines captured from
// standard error, children whose standard error is kept, and a sleep that
// only notes what it was asked for.

#include "bplog.hpp"
#include "bpmem.hpp"

#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bmc::bptest {

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The lines that match `pattern` (ECMAScript, the whole line).
inline std::vector<std::string> matching(const std::string& text, const std::string& pattern)
{
    const std::regex re(pattern);
    std::vector<std::string> out;
    for (const auto& line : lines(text)) {
        if (std::regex_match(line, re)) {
            out.push_back(line);
        }
    }
    return out;
}

// The text after "<stamp> <LEVEL> <function>.<line>: " of each log line at
// `level` (any stamp).
inline std::vector<std::string> texts(const std::string& text, const std::string& level)
{
    const std::regex re("^[-0-9:.]+ " + level + " [A-Za-z_0-9~]+\\.[0-9]+: (.*)$");
    std::vector<std::string> out;
    for (const auto& line : lines(text)) {
        std::smatch m;
        if (std::regex_match(line, m, re)) {
            out.push_back(m[1]);
        }
    }
    return out;
}

struct ChildResult
{
    int status = 0; // exit status, or minus the signal
    std::string stderrText;
};

// Runs `body` in a child whose standard error is kept; its result is the
// exit status.
inline ChildResult inChild(const std::function<int()>& body)
{
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        std::abort();
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        ::dup2(pipefd[1], 2);
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(rc);
    }
    ::close(pipefd[1]);
    ChildResult r;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) != 0;) {
        if (n > 0) {
            r.stderrText.append(buf, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return r;
}

// A sleep that notes each request in milliseconds and returns at once.
inline std::vector<long>& sleeps()
{
    static std::vector<long> s;
    return s;
}

inline int notedSleep(clockid_t, int, const timespec* t, timespec*)
{
    sleeps().push_back(t->tv_sec * 1000 + t->tv_nsec / 1000000);
    return 0;
}

// Sets an environment variable for the scope (null: unsets it).
class Env
{
public:
    Env(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            old_ = old;
            had_ = true;
        }
        set(value);
    }
    ~Env() { set(had_ ? old_.c_str() : nullptr); }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

private:
    void set(const char* value)
    {
        if (value != nullptr) {
            ::setenv(name_.c_str(), value, 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::string old_;
    bool had_ = false;
};

} // namespace bmc::bptest
