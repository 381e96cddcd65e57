#pragma once

// An io_context run on a thread of its own, for tests that serve objects
// from a daemon-like loop while the test's thread plays the outside program.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace bmc::testing {

class LoopThread
{
public:
    LoopThread() = default;
    ~LoopThread() { stop(); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    void start()
    {
        io.restart();
        ended_ = false;
        thread_ = std::thread([this] {
            auto guard = boost::asio::make_work_guard(io);
            try {
                io.run();
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex_);
                escaped_ = e.what();
            }
            ended_ = true;
        });
    }

    void stop()
    {
        if (thread_.joinable()) {
            io.stop();
            thread_.join();
        }
    }

    // Waits for run() to return by itself (an exception left it, say).
    void join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // run() has returned.
    bool ended() const { return ended_; }

    // The text of an exception that ended run(), "" when none did.
    std::string escaped()
    {
        std::lock_guard lock(mutex_);
        return escaped_;
    }

    // Runs `fn` on the loop's thread and waits for its result; when the
    // loop does not run, on the caller's thread.
    template <typename F>
    auto onLoop(F fn) -> decltype(fn())
    {
        if (!thread_.joinable() || ended_) {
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
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::string escaped_;
};

} // namespace bmc::testing
