#pragma once

// Programs a daemon starts and waits for without blocking its loop.
//
// spawnChild() starts a program by its absolute path (placed under the path
// root) with an argument vector: no shell, no search path, the daemon's own
// environment. ChildReaper watches SIGCHLD on the loop and reaps each child
// it was given by its pid, never another process's child, handing the wait
// status to that child's own handler.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bmc {

// The status a child that could not be executed ends with.
inline constexpr int execFailedStatus = 127;

// Starts `argv[0]`, an absolute path, with `argv`. In the child, a failed
// exec runs `onExecFailure` with the error number (it may log, nothing more)
// and ends with _exit(execFailedStatus). Returns the child's pid, or -1 with
// errno set when no child could be made (an empty vector: EINVAL).
pid_t spawnChild(const std::vector<std::string>& argv,
                 const std::function<void(int error)>& onExecFailure = {});

// How a child ended, read from its wait status.
struct ChildEnd
{
    enum class Kind
    {
        exited,     // value: the exit status, 0 to 255
        killed,     // value: the signal
        coreDumped, // value: the signal
        stopped,    // value: the signal
        unknown,    // value: the raw status
    };
    Kind kind;
    int value;
};
ChildEnd describeEnd(int status);

class ChildReaper
{
public:
    using Handler = std::function<void(pid_t pid, int status)>;

    // Starts watching SIGCHLD at once, so that a child that ends before it
    // is handed over is still seen.
    explicit ChildReaper(boost::asio::io_context& io);
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // `done` runs on the loop once `pid` has ended and been reaped. It may
    // start and hand over further children.
    void watch(pid_t pid, Handler done);
    // Children handed over and not reaped yet.
    std::size_t pending() const { return children_.size(); }

private:
    void wait();
    void onSignal(const boost::system::error_code& error);
    void reap();

    boost::asio::signal_set signals_;
    std::map<pid_t, Handler> children_;
};

} // namespace bmc
