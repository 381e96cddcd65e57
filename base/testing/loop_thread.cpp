/*
 * Runs the io_context on a thread made by start() and reaped by stop() or join(). One of these
 * must come between two starts, since assigning to a joinable std::thread ends the program.
 */
#include "testing/loop_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <exception>

namespace bmc::testing {

LoopThread::~LoopThread()
{
    stop();
}

void LoopThread::start()
{
    io.restart();
    // Set before the thread exists, so that onLoop() posts its work right after start().
    running_ = true;
    thread_ = std::thread([this] {
        auto guard = boost::asio::make_work_guard(io);
        try {
            io.run();
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            escaped_ = e.what();
        }
        running_ = false;
    });
}

void LoopThread::stop()
{
    if (thread_.joinable()) {
        io.stop();
        thread_.join();
    }
}

void LoopThread::join()
{
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string LoopThread::escaped() const
{
    std::lock_guard lock(mutex_);
    return escaped_;
}

} // namespace bmc::testing
