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

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace discrete {

class PollTimer
{
public:
    // `period` as the sensor's own code gives it; every wait is that period
    // times the board's time scale.
    PollTimer(boost::asio::io_context& io, std::chrono::nanoseconds period);
    ~PollTimer();
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    // Arms the next poll: one period from now, `sensor->pollSensor()` runs
    // if the sensor still exists. A wait that is still pending is replaced.
    template <typename Sensor>
    void rearm(const std::weak_ptr<Sensor>& sensor)
    {
        arm([sensor] {
            if (auto alive = sensor.lock()) {
                alive->pollSensor();
            }
        });
    }

    // Ends the chain: a pending wait, and one whose expiry is already on its
    // way to the loop, polls no more.
    void cancel() noexcept;

    // The unscaled period.
    std::chrono::nanoseconds period() const { return period_; }
    // A poll is armed and has not run yet.
    bool pending() const { return state_->pending; }

private:
    // Shared with the waits, which may complete after the timer is gone.
    struct State
    {
        // Counts the arms and cancels: a completion of an older wait does
        // nothing.
        uint64_t generation = 0;
        bool pending = false;
    };

    void arm(std::function<void()> poll);

    boost::asio::steady_timer timer_;
    std::chrono::nanoseconds period_;
    std::shared_ptr<State> state_;
};

} // namespace discrete
