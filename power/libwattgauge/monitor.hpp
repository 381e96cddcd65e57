#pragma once

// The power monitor: its start on the caller's event loop, the sampling
// timer and the values the readers take.

#include "energy.hpp"
#include "vrconfig.hpp"
#include "wattgauge.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace bmc::wattgauge {

inline constexpr int logSource = 100;
inline constexpr uint8_t cpuAddress = 0x30;

// The monitor's timer, a service of the io_context it waits on: the
// io_context shuts its services down (newest first) before it goes, so the
// timer never outlives the loop it belongs to, whatever holds the monitor.
class MonitorTimer : public boost::asio::execution_context::service
{
public:
    using key_type = MonitorTimer;
    static boost::asio::execution_context::id id;

    explicit MonitorTimer(boost::asio::execution_context& context);

    // Null once the io_context has shut down.
    boost::asio::steady_timer* timer() { return timer_.get(); }

private:
    void shutdown() override;

    std::unique_ptr<boost::asio::steady_timer> timer_;
};

class PowerMonitor : public std::enable_shared_from_this<PowerMonitor>
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Vout = std::span<uint16_t, WATTGAUGE_VOUT_WORDS>;

    enum class State
    {
        Idle,     // not started, or nothing to monitor
        Waiting,  // for the power library to become active
        Sampling, // a sample every 100 ms
        Stopped,  // after a timer error
    };

    // The monitor fills `table` from the regulator table and keeps the
    // regulator readings in `vout`; `clock` (the steady clock when empty)
    // times the energy counters' reads.
    PowerMonitor(VrTable table, Vout vout, Clock clock = {});
    PowerMonitor(const PowerMonitor&) = delete;
    PowerMonitor& operator=(const PowerMonitor&) = delete;

    // Generation, planar type and regulator table; then the first arm.
    void obmcPowerMonitor(boost::asio::io_context& io);

    // One sample every 100 ms from now (a wait in progress is replaced).
    void armPowerMonitorTimer(boost::asio::io_context& io);
    void onPowerMonitorTimer(boost::asio::io_context& io, const boost::system::error_code& error,
                             uint64_t arm);

    // One sample of the package and DRAM power, and of the twelve
    // regulators.
    void monCpuMemPwr();
    void monCpuVR();

    // Any thread.
    unsigned readCpuPwr() const;
    unsigned readMemPwr() const;
    void readCpuVr(int16_t* data) const;
    float cpuPower() const;
    float memPower() const;
    State state() const { return state_.load(); }
    // Arms so far; a wait's handler ends the monitor only for the latest.
    uint64_t arms() const { return arms_; }

private:
    void sampleEnergy(uint8_t index);
    // armPowerMonitorTimer from a handler: a failure ends the monitor
    // instead of leaving the loop.
    void rearm(boost::asio::io_context& io) noexcept;
    void timerFailed(const std::exception& e) noexcept;
    void stop(const boost::system::error_code& error, uint64_t arm);

    VrTable table_;
    Vout vout_;
    Clock clock_;
    std::atomic<State> state_{State::Idle};

    // The loop thread's own.
    std::chrono::steady_clock::time_point lastArm_{};
    uint64_t arms_ = 0;
    EnergyCounter package_;
    EnergyCounter dram_;

    mutable std::mutex powerMutex_;
    float cpuPower_ = 0;
    float memPower_ = 0;
    mutable std::mutex vrMutex_;
};

// The process's monitor, on the exported i2cInfo and subSysMemVout. Never
// destroyed while the process runs.
PowerMonitor& processMonitor();

// A power in whole watts when it is a finite number an unsigned int holds,
// else 0.
unsigned wholeWatts(float watts);

} // namespace bmc::wattgauge
