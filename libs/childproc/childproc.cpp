#include "childproc/childproc.hpp"

#include "boardroot/boardroot.hpp"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace bmc {

pid_t spawnChild(const std::vector<std::string>& argv,
                 const std::function<void(int error)>& onExecFailure)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Everything the child needs is made before the fork.
    const std::string program = rooted(argv.front());
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    ::execv(program.c_str(), args.data());
    const int error = errno;
    if (onExecFailure) {
        onExecFailure(error);
    }
    ::_exit(execFailedStatus);
}

ChildEnd describeEnd(int status)
{
    if (WIFEXITED(status)) {
        return {ChildEnd::Kind::exited, WEXITSTATUS(status)};
    }
    if (WIFSIGNALED(status)) {
        return {WCOREDUMP(status) ? ChildEnd::Kind::coreDumped : ChildEnd::Kind::killed,
                WTERMSIG(status)};
    }
    if (WIFSTOPPED(status)) {
        return {ChildEnd::Kind::stopped, WSTOPSIG(status)};
    }
    return {ChildEnd::Kind::unknown, status};
}

ChildReaper::ChildReaper(boost::asio::io_context& io) : signals_(io, SIGCHLD)
{
    wait();
}

ChildReaper::~ChildReaper()
{
    boost::system::error_code ignored;
    signals_.cancel(ignored);
}

void ChildReaper::watch(pid_t pid, Handler done)
{
    children_[pid] = std::move(done);
    // The child may have ended before it was handed over and its signal
    // been taken already by an earlier reap.
    reap();
}

void ChildReaper::wait()
{
    signals_.async_wait([this](const boost::system::error_code& error, int) { onSignal(error); });
}

void ChildReaper::onSignal(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    wait();
    reap();
}

void ChildReaper::reap()
{
    for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        pid_t got = 0;
        do {
            got = ::waitpid(it->first, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            ++it;
            continue;
        }
        // Reaped, or no such child any more (ECHILD): either way it is over.
        if (got < 0) {
            status = -1;
        }
        const pid_t pid = it->first;
        auto done = std::move(it->second);
        it = children_.erase(it);
        if (done) {
            done(pid, status);
        }
        // The handler may have handed over new children: start again.
        it = children_.begin();
    }
}

} // namespace bmc
