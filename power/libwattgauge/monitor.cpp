/*
 * Samples CPU and DRAM power and the voltage regulators' outputs on a timer in the caller's event
 * loop, and keeps the latest values for readers on other threads. A start checks the board, fills
 * the regulator table and arms the timer. Each expiry either samples or, while the power library's
 * flag is clear, waits longer; both ways end in arming again, so at most one wait carries the
 * cycle on. Power values and regulator words have a mutex each, while the arm count and arm time
 * have none and belong to the loop's thread.
 */
#include "monitor.hpp"

#include "boardroot/boardroot.hpp"
#include "journal/journal.hpp"
#include "peci.h"
#include "pinmap/pinmap.hpp"
#include "powerpelma.h"
#include "quori2c.h"
#include "segmem.h"

#include <boost/asio/error.hpp>
#include <cmath>
#include <string>

namespace bmc::wattgauge {

namespace {

using namespace std::chrono_literals;

constexpr auto samplePeriod = 100ms;
constexpr auto powerdWait = 1s;
constexpr int powerdActiveSegment = 16;
constexpr int powerdActiveOffset = 656;

// A failed read counts as not active, so the monitor goes on waiting instead of sampling.
bool powerdActive()
{
    uint8_t flag = 0;
    return Quor_shm_memread(powerdActiveSegment, &flag, powerdActiveOffset, 1) == 0 && flag != 0;
}

} // namespace

boost::asio::execution_context::id MonitorTimer::id;

// The cast holds because use_service is called here with an io_context and nothing else.
MonitorTimer::MonitorTimer(boost::asio::execution_context& context)
    : service(context), timer_(std::make_unique<boost::asio::steady_timer>(
                            static_cast<boost::asio::io_context&>(context)))
{}

void MonitorTimer::shutdown()
{
    timer_.reset();
}

// An empty clock falls back to the steady clock. The clock times the energy arithmetic; the
// timer's own waits do not follow it.
PowerMonitor::PowerMonitor(VrTable table, Vout vout, Clock clock)
    : table_(table), vout_(vout),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{}

void PowerMonitor::obmcPowerMonitor(boost::asio::io_context& io)
{
    if (Quor_get_generation() <= 4) {
        return;
    }
    const int planar = BMC_ReadPin("PLANAR_TYPE");
    // Negative results must be caught before the mask below: -1 would turn into 65535 and be
    // looked up as a planar type.
    if (planar < 0) {
        wattsuite_logger(6, logSource, "%s Unable to read BMC PLANAR_TYPE \n", "parseVRdata");
        return;
    }
    if (ParseVrCfgData(static_cast<uint16_t>(planar & 0xFFFF), table_) != 0) {
        return;
    }
    wattsuite_logger(6, logSource, "%s able to Read the VRConfigfile \n", "parseVRdata");
    armPowerMonitorTimer(io);
}

void PowerMonitor::armPowerMonitorTimer(boost::asio::io_context& io)
{
    boost::asio::steady_timer* timer = boost::asio::use_service<MonitorTimer>(io).timer();
    if (timer == nullptr) {
        return; // the loop has ended
    }
    // Setting the expiry cancels a wait still pending on this timer. Counting first makes that
    // wait outdated: after a second start arms_ is 2, the cancelled handler carries 1, and stop
    // leaves the state alone.
    const uint64_t arm = ++arms_;
    lastArm_ = clock_();
    timer->expires_after(bmc::scaled(samplePeriod));
    // The weak pointer lets the monitor go while a wait is pending; the handler then does nothing.
    // The monitor must be owned by a shared_ptr, or the pointer is empty from the start.
    timer->async_wait([weak = weak_from_this(), &io, arm](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->onPowerMonitorTimer(io, error, arm);
        }
    });
    // Waiting is kept through a new arm, until an expiry finds the power library active.
    if (state_.load() == State::Idle || state_.load() == State::Stopped) {
        state_ = State::Sampling;
    }
}

void PowerMonitor::onPowerMonitorTimer(boost::asio::io_context& io,
                                       const boost::system::error_code& error, uint64_t arm)
{
    if (error) {
        stop(error, arm);
        return;
    }
    if (powerdActive()) {
        state_ = State::Sampling;
        // Sampling precedes the new arm, which resets lastArm_. Slow bus reads therefore lengthen
        // the cycle (20 ms of reads give about 120 ms) and never pile up.
        monCpuMemPwr();
        monCpuVR();
        rearm(io);
        return;
    }
    // The power library is not active yet: look again in a second, and keep
    // the loop free meanwhile.
    wattsuite_logger(5, 83, "%s:   Waiting for powerd to become active.\n", "operator()");
    state_ = State::Waiting;
    try {
        boost::asio::steady_timer* timer = boost::asio::use_service<MonitorTimer>(io).timer();
        if (timer == nullptr) {
            return;
        }
        timer->expires_after(bmc::scaled(powerdWait));
        // This wait keeps the current arm number, so its cancellation still stops the monitor
        // unless a newer start has raised the count.
        timer->async_wait(
            [weak = weak_from_this(), &io, arm](const boost::system::error_code& waitError) {
                if (auto self = weak.lock()) {
                    if (waitError) {
                        self->stop(waitError, arm);
                    } else {
                        self->rearm(io);
                    }
                }
            });
    } catch (const std::exception& e) {
        timerFailed(e);
    }
}

// Called from timer handlers, where an exception would otherwise leave through the caller's
// io_context run.
void PowerMonitor::rearm(boost::asio::io_context& io) noexcept
{
    try {
        armPowerMonitorTimer(io);
    } catch (const std::exception& e) {
        timerFailed(e);
    }
}

void PowerMonitor::timerFailed(const std::exception& e) noexcept
{
    // A timer that cannot be set again ends the monitor like a failed wait.
    bmc::journal::log(LOG_ERR, std::string("monCpuMemPwr async_wait failed: ") + e.what());
    bmc::journal::log(LOG_INFO, "monCpuMemPwr timer canceled");
    state_ = State::Stopped;
}

void PowerMonitor::stop(const boost::system::error_code& error, uint64_t arm)
{
    if (error != boost::asio::error::operation_aborted) {
        bmc::journal::log(LOG_ERR, "monCpuMemPwr async_wait failed: " + error.message());
    }
    bmc::journal::log(LOG_INFO, "monCpuMemPwr timer canceled");
    // A wait replaced by a newer arm ends only itself.
    if (arm == arms_) {
        state_ = State::Stopped;
    }
}

void PowerMonitor::monCpuMemPwr()
{
    // With a clock that has not moved since the arm, neither counter is read and the earlier
    // powers stand.
    if (clock_() - lastArm_ <= std::chrono::steady_clock::duration::zero()) {
        wattsuite_logger(6, logSource, "%s:Critical error: timediff is 0 \n", "monCpuMemPwr");
        return;
    }
    sampleEnergy(PECI_PKG_INDEX_ENERGY_COUNTER);
    sampleEnergy(PECI_PKG_INDEX_DRAM_ENERGY_COUNTER);
}

void PowerMonitor::sampleEnergy(uint8_t index)
{
    const bool package = index == PECI_PKG_INDEX_ENERGY_COUNTER;
    uint8_t raw[4] = {};
    uint8_t cc = 0;
    const EPECIStatus status = peci_RdPkgConfig(cpuAddress, index, 0xFF, sizeof raw, raw, &cc);
    if (status != PECI_CC_SUCCESS || cc != PECI_DEV_CC_SUCCESS) {
        if (package) {
            wattsuite_logger(6, logSource, "%s:cpuPower: error,%d", "monCpuMemPwr", cc);
        } else {
            wattsuite_logger(6, logSource, "%s:memPower: error,%d", "monCpuMemPwr", cc);
        }
        // The counter's reference stays at the last good read, so the next one averages over the
        // gap: 327680 units in 200 ms are 20 J, or 100 W.
        return;
    }
    // Lowest byte first: 00 00 05 00 gives 327680. Widening before the shift keeps a high top byte
    // out of an int's sign bit.
    const uint32_t counter = static_cast<uint32_t>(raw[0]) | static_cast<uint32_t>(raw[1]) << 8 |
                             static_cast<uint32_t>(raw[2]) << 16 |
                             static_cast<uint32_t>(raw[3]) << 24;
    const auto watts = (package ? package_ : dram_).update(counter, clock_());
    if (watts) {
        const std::lock_guard lock(powerMutex_);
        (package ? cpuPower_ : memPower_) = *watts;
    }
}

void PowerMonitor::monCpuVR()
{
    for (std::size_t i = 0; i < table_.size(); ++i) {
        const VrI2cInfo vr = table_[i];
        const uint8_t command = vr.cmd;
        uint8_t reply[2] = {};
        const int rc = BMC_I2C_ReadWrite_RS(vr.bus, vr.address, 1, &command, sizeof reply, reply);
        if (rc != 0) {
            wattsuite_logger(6, logSource, "%s:i2c read error,%d\n", "monCpuVR", rc);
            // The failed regulator's word keeps its last reading, and the others are still read.
            continue;
        }
        {
            // Locked for each word, not across the bus read, so readers never wait for I2C but may
            // see new and old readings side by side.
            const std::lock_guard lock(vrMutex_);
            vout_[WATTGAUGE_VOUT_FIRST + i] = static_cast<uint16_t>(reply[0] | reply[1] << 8);
        }
        wattsuite_logger(6, logSource, "%s: Populating data for cpuVr-%u", "monCpuVR",
                         static_cast<unsigned>(i + 1));
    }
}

unsigned wholeWatts(float watts)
{
    // Converting a float outside unsigned's range is undefined, hence the bound of 2^32. Valid
    // values are cut, not rounded: 99.9 gives 99.
    if (!std::isfinite(watts) || watts < 0.0f || watts >= 4294967296.0f) {
        return 0;
    }
    return static_cast<unsigned>(watts);
}

float PowerMonitor::cpuPower() const
{
    const std::lock_guard lock(powerMutex_);
    return cpuPower_;
}

float PowerMonitor::memPower() const
{
    const std::lock_guard lock(powerMutex_);
    return memPower_;
}

unsigned PowerMonitor::readCpuPwr() const
{
    return wholeWatts(cpuPower());
}

unsigned PowerMonitor::readMemPwr() const
{
    return wholeWatts(memPower());
}

void PowerMonitor::readCpuVr(int16_t* data) const
{
    if (data == nullptr) {
        wattsuite_logger(2, logSource, "%s: no buffer given, nothing copied\n", "readCpuVr");
        return;
    }
    {
        const std::lock_guard lock(vrMutex_);
        for (std::size_t i = 0; i < WATTGAUGE_VR_COUNT; ++i) {
            // The 16 bits are kept as they are, so a word of 0xFFFF arrives as -1.
            data[WATTGAUGE_CPU_VR_FIRST + i] =
                static_cast<int16_t>(vout_[WATTGAUGE_VOUT_FIRST + i]);
        }
    }
    // Logged after the lock is released, so that the logger does not hold up the sampling thread.
    for (unsigned i = 1; i <= WATTGAUGE_VR_COUNT; ++i) {
        wattsuite_logger(6, logSource, "%s: Populating data for VCOREVR%u out of %u ...",
                         "readCpuVr", i, static_cast<unsigned>(WATTGAUGE_VR_COUNT));
    }
}

} // namespace bmc::wattgauge
