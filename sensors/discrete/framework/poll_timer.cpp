#include "discrete/poll_timer.hpp"

#include "boardroot/boardroot.hpp"
#include "lineout/lineout.hpp"

namespace discrete {

PollTimer::PollTimer(boost::asio::io_context& io, std::chrono::nanoseconds period)
    : timer_(io), period_(period), state_(std::make_shared<State>())
{}

PollTimer::~PollTimer()
{
    cancel();
}

void PollTimer::cancel() noexcept
{
    ++state_->generation;
    state_->pending = false;
    try {
        timer_.cancel();
    } catch (const std::exception& e) {
        bmc::err() << "Cannot cancel a poll timer: " << e.what() << "\n";
    }
}

void PollTimer::arm(std::function<void()> poll)
{
    const uint64_t armed = ++state_->generation;
    state_->pending = true;
    timer_.expires_after(bmc::scaled(period_));
    timer_.async_wait(
        [state = state_, armed, poll = std::move(poll)](const boost::system::error_code& error) {
            if (error == boost::asio::error::operation_aborted || armed != state->generation) {
                return;
            }
            state->pending = false;
            poll();
        });
}

} // namespace discrete
