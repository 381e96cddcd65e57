#pragma once

// The poll timer of a polled sensor. A sensor polls once when it is made
// (its factory calls pollSensor), and each poll ends by re-arming the
// timer, so the period runs from the end of one poll to the start of the
// next. The wait holds only a weak reference to its sensor: a sensor that
// is gone is never polled, and a wait that was cancelled (cancel(), or the
// timer destroyed with its sensor) ends the chain. Any other outcome of the
// wait, an error included, polls again.
//
//     class MySensor : public DiscreteSensor, public std::enable_shared_from_this<MySensor>
//     {
//         ...
//         void pollSensor() override
//         {
//             updateValue(read());
//             waitTimer.rearm(weak_from_this());
//         }
//         discrete::PollTimer waitTimer{io, std::chrono::seconds(5)};
//     };
//
// The polls of one event loop share their wake-ups. The polls armed by one
// handler of the loop (a round of due polls, or a pass that makes sensors
// and polls each of them once) are one group per period, due one period
// after the last of them was armed, so a group keeps polling at one wake-up
// however long its polls take. Groups due within a hundredth of a period of
// each other join, the earlier one waiting for the later. A poll never runs
// before one period after the end of its last; it runs later by at most
// what the polls armed after it in the same handler took, plus that
// hundredth.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace bmc::discrete {

class PollTimer
{
public:
    // `period` as the sensor's own code gives it; every wait is that period
    // times the board's time scale (read once, here).
    PollTimer(boost::asio::io_context& io, std::chrono::nanoseconds period);
    ~PollTimer();
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    // Arms the next poll: one period from now, `sensor->pollSensor()` runs
    // if the sensor still exists. A wait that is still pending is replaced.
    template <typename Sensor>
    void rearm(const std::weak_ptr<Sensor>& sensor)
    {
        state_->sensor = sensor;
        state_->poll = [](void* s) { static_cast<Sensor*>(s)->pollSensor(); };
        arm();
    }

    // Ends the chain: a pending wait, and one whose expiry is already on its
    // way to the loop, polls no more.
    void cancel() noexcept;

    // The unscaled period.
    std::chrono::nanoseconds period() const { return period_; }
    // A poll is armed and has not run yet.
    bool pending() const { return state_->pending; }

    // Shared with the loop's waits, which may complete after the timer is
    // gone.
    struct State
    {
        // Counts the arms and cancels: a completion of an older wait does
        // nothing.
        uint64_t generation = 0;
        bool pending = false;
        std::weak_ptr<void> sensor;
        void (*poll)(void*) = nullptr;
    };

private:
    void arm();

    class Scheduler;
    Scheduler& scheduler_;
    std::chrono::nanoseconds period_;
    std::chrono::nanoseconds scaled_;
    std::shared_ptr<State> state_;
};

} // namespace bmc::discrete
