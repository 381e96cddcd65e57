#pragma once

// The poll of a threshold sensor: after each reading the sensor arms its
// timer for the next one.

#include "boardroot/boardroot.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace bmc::threshold {

// Arms `timer` for `scaledPeriod` (already time-scaled); when it expires,
// `read` runs on the sensor `sensor` names, if it still exists. A cancelled
// wait (the sensor is going away) runs nothing; a timer that fails reads
// anyway.
template <typename S>
void armPoll(boost::asio::steady_timer& timer, std::chrono::nanoseconds scaledPeriod,
             std::weak_ptr<S> sensor, void (S::*read)())
{
    timer.expires_after(scaledPeriod);
    timer.async_wait([sensor = std::move(sensor), read](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) {
            return;
        }
        if (auto self = sensor.lock()) {
            (self.get()->*read)();
        }
    });
}

// armPoll for `period`, time-scaled now.
template <typename S, typename Rep, typename Ratio>
void schedulePoll(boost::asio::steady_timer& timer, std::chrono::duration<Rep, Ratio> period,
                  std::weak_ptr<S> sensor, void (S::*read)())
{
    armPoll(timer, bmc::scaled(period), std::move(sensor), read);
}

} // namespace bmc::threshold
