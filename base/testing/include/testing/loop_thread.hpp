#pragma once

// The daemon's side of a test: an asio io_context run on a thread of its
// own, as a daemon's main runs it, that the test's thread hands work to.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace bmc::testing {

class LoopThread
{
public:
    LoopThread() = default;
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs the loop until stop(), or until an exception leaves one of its
    // handlers; it may be started again after it has stopped.
    void start();
    void stop();
    // Waits until run() has returned by itself (see escaped()).
    void join();
    // run() has returned since the last start().
    bool ended() const { return thread_.joinable() && !running_; }
    // What the exception that ended run() said, if one did.
    std::string escaped() const;

    // Runs `fn` on the loop's thread and waits for its result; while the
    // loop does not run, on the caller's thread.
    template <typename F>
    auto onLoop(F fn) -> decltype(fn())
    {
        if (!running_) {
            return fn();
        }
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        boost::asio::post(io, [&task] { task(); });
        return result.get();
    }

    boost::asio::io_context io;

private:
    std::thread thread_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    std::string escaped_;
};

} // namespace bmc::testing
