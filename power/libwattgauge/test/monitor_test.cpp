// The monitor: when it starts, the energy counters through a clock of the
// test's own, the regulators, the wait for the power library, the end of
// its timer, and readers on other threads.

#include "board.hpp"
#include "monitor.hpp"
#include "peci.h"
#include "powerpelma.h"
#include "testing/capture.hpp"

#include <array>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using bmc::testing::CapturedOutput;
using bmc::wattgauge::PowerMonitor;
using bmc::wattgauge::test::MonitorBoard;
using bmc::wattgauge::test::vrReading;

// Same value as cpuAddress in monitor.hpp. In the simulator calls below, counter 3 at this address
// feeds the package power and counter 4 the DRAM power.
constexpr uint8_t cpu = 0x30;

// A steady clock that moves only when the test moves it.
struct TestClock
{
    // An hour past the epoch, so a step can set the clock back without going below zero, and the
    // first time differs from a default-constructed time point.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    PowerMonitor::Clock clock()
    {
        // The returned function refers to this object, so a TestClock must stay where it is and
        // outlive the monitor that uses it.
        return [this] { return now; };
    }
};

// A monitor on arrays of its own, as the library's is on the exported ones.
struct Monitor
{
    // The monitor gets views of these arrays. They are declared before it so that they are
    // constructed first and destroyed last, and a copy of this struct would still point at the
    // original's arrays.
    std::array<VrI2cInfo, WATTGAUGE_VR_COUNT> table{};
    std::array<uint16_t, WATTGAUGE_VOUT_WORDS> vout{};
    std::shared_ptr<PowerMonitor> monitor;

    // PowerMonitor derives from enable_shared_from_this, and shared_from_this() throws on an
    // object that no shared_ptr owns, hence make_shared rather than a plain member.
    explicit Monitor(PowerMonitor::Clock clock = {})
        : monitor(std::make_shared<PowerMonitor>(bmc::wattgauge::VrTable(table),
                                                 PowerMonitor::Vout(vout), std::move(clock)))
    {}
    PowerMonitor* operator->() { return monitor.get(); }
};

// Runs `io` until `done` holds; false when it does not within the limit.
template <typename Done>
bool runUntil(boost::asio::io_context& io, Done done, std::chrono::seconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running a handler. It is evaluated between handlers on the loop's own thread, which is why
    // the tests can read vout in it without a lock.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        io.run_for(5ms);
        // When the loop runs out of work it is left stopped, and the next run_for would return at
        // once without running anything; restart() clears that.
        io.restart();
    }
    return true;
}

class MonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Level 6 lets through the messages the tests count. It is set again before each test
        // because the reader test lowers it and does not put it back.
        updateSeverity(6);
        ::setenv("BMC_TIME_SCALE", "0.01", 1);
    }
    void TearDown() override { ::unsetenv("BMC_TIME_SCALE"); }
};

// Each refused case breaks one condition and leaves the others good, so the state and the message
// point to that condition alone.
TEST_F(MonitorTest, StartsOnlyWithGenerationPlanarTypeAndTable)
{
    struct Case
    {
        const char* what;
        int generation;
        bool pinFails;
        std::string table;
        bool started;
        const char* message;
    } cases[] = {
        {"generation 4", 4, false, MonitorBoard::table(12), false, nullptr},
        {"planar type unreadable", 5, true, MonitorBoard::table(12), false,
         "parseVRdata Unable to read BMC PLANAR_TYPE"},
        {"no record for the planar type", 5, false, MonitorBoard::table(12, 3), false,
         "ParseVrCfgData:platform_Id: 3 is not equal to planar_id :5"},
        {"address without digits", 5, false,
         R"([{"planarId": 5, "vri2cCfg": [{"bus": 4, "address": "x", "cmd": "8b"}]}])", false,
         "parsing config file: "},
        {"generation 5 with its record", 5, false, MonitorBoard::table(12), true,
         "parseVRdata able to Read the VRConfigfile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MonitorBoard board;
        // Replaces the generation 5 that the board's constructor has just written.
        board.settings({{"generation", c.generation}});
        board.vrTable(c.table);
        if (c.pinFails) {
            // Pin 17 is where the board's pin map puts MM_PLANAR_TYPE.
            board.failCpldPin(17);
        }
        boost::asio::io_context io;
        Monitor m;
        CapturedOutput err(STDERR_FILENO);
        // The loop is never run here, so what follows sees the start alone: a monitor that started
        // is already Sampling before its first tick, and both powers are still 0.
        m->obmcPowerMonitor(io);
        EXPECT_EQ(boost::asio::has_service<bmc::wattgauge::MonitorTimer>(io), c.started)
            << "a timer exactly when the monitor starts";
        EXPECT_EQ(m->state(),
                  c.started ? PowerMonitor::State::Sampling : PowerMonitor::State::Idle);
        if (c.message != nullptr) {
            EXPECT_EQ(err.count(c.message), 1u) << err.text();
        } else {
            EXPECT_EQ(err.text(), "");
        }
        EXPECT_EQ(m->readCpuPwr(), 0u);
        EXPECT_EQ(m->readMemPwr(), 0u);
    }
}

// The steps build on one another: each starts from the counters, clock and last good readings the
// previous one left. The numbers fit 16384 counter units to the joule, so 512 units are 0.03125 J,
// and over 100 ms that is 0.3125 W.
TEST_F(MonitorTest, PowerFromTheEnergyCountersOverTheMeasuredTime)
{
    struct Step
    {
        const char* what;
        std::chrono::milliseconds advance; // the clock, from the arm to the sample
        uint32_t package;
        uint32_t dram;
        int packageFail; // 1 times out, else the completion code (0: good)
        float cpuWatts;
        float memWatts;
        // The first row sits 256 below 2^32 and the second at 256, a difference of 512 modulo
        // 2^32. The rows with a standing or backward clock carry 999999, which must not become a
        // new base: the later DRAM rows still come out at 10 W from the count before them.
        const char* message;
    } steps[] = {
        {"the first read seeds", 100ms, 4294967040u, 1000, 0, 0, 0, nullptr},
        {"a wrap: 512 units in 100 ms", 100ms, 256, 1000 + 16384, 0, 0.3125f, 10.0f, nullptr},
        {"the clock did not move", 0ms, 999999, 999999, 0, 0.3125f, 10.0f,
         "monCpuMemPwr:Critical error: timediff is 0"},
        {"the clock went back", -50ms, 999999, 999999, 0, 0.3125f, 10.0f,
         "monCpuMemPwr:Critical error: timediff is 0"},
        {"a timed-out read keeps the last value", 150ms, 5000, 1000 + 2 * 16384, 1, 0.3125f, 10.0f,
         "monCpuMemPwr:cpuPower: error,0"},
        {"the next good read covers both periods", 100ms, 256 + 2 * 32768, 1000 + 3 * 16384, 0,
         20.0f, 10.0f, nullptr},
        {"a refused answer keeps the last value", 100ms, 12345, 1000 + 4 * 16384, 0x80, 20.0f,
         10.0f, "monCpuMemPwr:cpuPower: error,128"},
        {"a long gap", 100 * 24h, 256 + 2 * 32768 + 16384 * 864, 1000 + 5 * 16384, 0, 0.0001f,
         10.0f, nullptr},
    };
    MonitorBoard board;
    TestClock clock;
    Monitor m(clock.clock());
    boost::asio::io_context io;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // The steps set absolute counts. Power is the difference from the last good read: after
        // the timed-out step the package has gained 65536 units, 4 J, over 200 ms, which gives 20
        // W.
        ASSERT_EQ(peci_sim_set_counter(cpu, 3, s.package, 0), 0);
        ASSERT_EQ(peci_sim_set_counter(cpu, 4, s.dram, 0), 0);
        // Set in each step, so a failure from the step before is lifted. A value of 1 becomes a
        // timeout with code 0, and another value is passed on as the completion code. The DRAM
        // counter keeps answering throughout.
        ASSERT_EQ(peci_sim_fail(cpu, 3, s.packageFail == 1, s.packageFail == 1 ? 0 : s.packageFail),
                  0);
        // The DRAM counter's long gap is a plain 100 ms for it.
        m->armPowerMonitorTimer(io);
        // Moved after the arm, because a sample is refused when no time has passed since it. The
        // -50 ms and 150 ms steps together put the clock 100 ms past the last good read, so the
        // DRAM's 16384 units make 10 W, not the 6.7 W that 150 ms would give.
        clock.now += s.advance;
        CapturedOutput err(STDERR_FILENO);
        m->monCpuMemPwr();
        EXPECT_FLOAT_EQ(m->cpuPower(), s.cpuWatts);
        // The reader drops the fraction: 0.3125 W reads as 0 and 20 W as 20.
        EXPECT_EQ(m->readCpuPwr(), static_cast<unsigned>(s.cpuWatts));
        if (std::string(s.what) != "a long gap") {
            EXPECT_FLOAT_EQ(m->memPower(), s.memWatts);
        }
        if (s.message != nullptr) {
            EXPECT_EQ(err.count(s.message), 1u) << err.text();
        } else {
            EXPECT_EQ(err.count("error"), 0u) << err.text();
        }
    }
}

// 4294967040 is the largest float below 2^32 and 4294967296 is 2^32 itself, the first that an
// unsigned int cannot hold. Converting such a value, a negative whole number, infinity or NaN
// directly would be undefined behaviour, so these have to be caught before the cast.
TEST(MonitorReaders, PowersThatAreNoWholeWattsReadAsZero)
{
    EXPECT_EQ(bmc::wattgauge::wholeWatts(0.3125f), 0u);
    EXPECT_EQ(bmc::wattgauge::wholeWatts(125.9f), 125u);
    EXPECT_EQ(bmc::wattgauge::wholeWatts(4294967040.0f), 4294967040u);
    EXPECT_EQ(bmc::wattgauge::wholeWatts(4294967296.0f), 0u);
    EXPECT_EQ(bmc::wattgauge::wholeWatts(-1.0f), 0u);
    EXPECT_EQ(bmc::wattgauge::wholeWatts(std::numeric_limits<float>::infinity()), 0u);
    EXPECT_EQ(bmc::wattgauge::wholeWatts(std::numeric_limits<float>::quiet_NaN()), 0u);
}

TEST_F(MonitorTest, RegulatorsAreReadEveryTickAndKeepTheirLastGoodReading)
{
    MonitorBoard board;
    board.vrTable(MonitorBoard::table(3));
    board.regulators();
    board.powerdActive(true);
    boost::asio::io_context io;
    Monitor m;
    {
        CapturedOutput err(STDERR_FILENO);
        m->obmcPowerMonitor(io);
        // Three configured regulators answer; the nine unconfigured records
        // are read all the same, at address 0, where nothing answers.
        ASSERT_TRUE(runUntil(io, [&] { return err.count("monCpuVR:i2c read error,-6") >= 18; }));
        // The configured regulators come first in the table, so by the second round's errors
        // regulator 3 has been read twice. A regulator whose read fails gets no such line, as the
        // zero count for cpuVr-4 shows.
        EXPECT_GE(err.count("monCpuVR: Populating data for cpuVr-3"), 2u);
        EXPECT_EQ(err.count("monCpuVR: Populating data for cpuVr-4"), 0u);
    }
    for (std::size_t i = 0; i < WATTGAUGE_VOUT_WORDS; ++i) {
        // Regulator i has word 8 + i, so the three readings 0x0180, 0x0191 and 0x01a2 are in words
        // 8 to 10 and the rest stay 0.
        EXPECT_EQ(m.vout[i], i >= 8 && i < 11 ? vrReading(i - 8) : 0) << "word " << i;
    }

    // Regulator 1 falls silent: its word keeps what it read last.
    board.regulator(1, false);
    {
        CapturedOutput err(STDERR_FILENO);
        // Ten reads now fail in each round, the nine unconfigured ones and regulator 1, so 20
        // errors again cover two rounds.
        ASSERT_TRUE(runUntil(io, [&] { return err.count("monCpuVR:i2c read error,-6") >= 20; }));
    }
    EXPECT_EQ(m.vout[9], vrReading(1));

    std::array<int16_t, 101> out{};
    // Marks elements the reader leaves alone: 0 to 88 must still be -1, while the twelve from 89
    // on are written, with 0 for a regulator never read.
    out.fill(-1);
    CapturedOutput err(STDERR_FILENO);
    m->readCpuVr(out.data());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int16_t expected = i < 89 ? -1 : i < 92 ? static_cast<int16_t>(vrReading(i - 89)) : 0;
        EXPECT_EQ(out[i], expected) << "element " << i;
    }
    EXPECT_EQ(err.count("readCpuVr: Populating data for VCOREVR12 out of 12 ..."), 1u);
    m->readCpuVr(nullptr);
    EXPECT_EQ(err.count("readCpuVr: no buffer given, nothing copied"), 1u);
}

TEST_F(MonitorTest, WaitsForThePowerLibraryWithoutHoldingTheLoop)
{
    MonitorBoard board;
    board.vrTable(MonitorBoard::table(12));
    board.regulators();
    boost::asio::io_context io;
    Monitor m;
    m->obmcPowerMonitor(io);
    {
        CapturedOutput err(STDERR_FILENO);
        // Two such lines show that the check is repeated by the timer and not made just once.
        ASSERT_TRUE(runUntil(io, [&] {
            return err.count("operator():   Waiting for powerd to become active.") >= 2;
        }));
        EXPECT_EQ(m->state(), PowerMonitor::State::Waiting);
        EXPECT_EQ(err.count("Populating data"), 0u) << "nothing is sampled meanwhile";
    }
    // The loop runs other work while the monitor waits.
    bool ran = false;
    boost::asio::post(io, [&] { ran = true; });
    ASSERT_TRUE(runUntil(io, [&] { return ran; }));

    board.powerdActive(true);
    // Word 19 belongs to the twelfth regulator, the last one read in a round, so word 8 is filled
    // by then too.
    ASSERT_TRUE(runUntil(io, [&] { return m.vout[19] != 0; }));
    EXPECT_EQ(m->state(), PowerMonitor::State::Sampling);
    EXPECT_EQ(m.vout[8], vrReading(0));
}

TEST_F(MonitorTest, ATimerErrorStopsTheMonitorAndAReplacedWaitEndsOnlyItself)
{
    MonitorBoard board;
    board.vrTable(MonitorBoard::table(1));
    boost::asio::io_context io;
    Monitor m;
    m->obmcPowerMonitor(io);
    {
        // Arming again replaces the wait in progress: the replaced one ends
        // as cancelled, the monitor goes on.
        CapturedOutput err(STDERR_FILENO);
        // The loop has not run yet, so the first wait is still pending and completes with the
        // cancelled error, carrying an older arm number than the new one.
        m->armPowerMonitorTimer(io);
        ASSERT_TRUE(runUntil(io, [&] { return err.count("monCpuMemPwr timer canceled") == 1; }));
        EXPECT_EQ(err.count("async_wait failed"), 0u);
        EXPECT_NE(m->state(), PowerMonitor::State::Stopped);
    }
    m->armPowerMonitorTimer(io);
    CapturedOutput err(STDERR_FILENO);
    // Called directly with the latest arm number, since an error from an older arm would not stop
    // the monitor. The loop is not run after the arm above, so the counts below come from this
    // call alone.
    m->onPowerMonitorTimer(io, boost::asio::error::fault, m->arms());
    EXPECT_EQ(err.count("monCpuMemPwr async_wait failed: Bad address"), 1u) << err.text();
    EXPECT_EQ(err.count("monCpuMemPwr timer canceled"), 1u);
    EXPECT_EQ(m->state(), PowerMonitor::State::Stopped);
}

TEST_F(MonitorTest, TheTimerEndsWithItsLoopAndANewLoopCanBeMonitored)
{
    MonitorBoard board;
    board.vrTable(MonitorBoard::table(12));
    board.regulators();
    board.powerdActive(true);
    Monitor m;
    {
        boost::asio::io_context io;
        m->obmcPowerMonitor(io);
        ASSERT_TRUE(runUntil(io, [&] { return m.vout[8] != 0; }));
    } // the pending wait goes with its io_context; the monitor outlives both
    // Cleared so that a reading in word 19 can only come from the second loop.
    m.vout.fill(0);
    boost::asio::io_context again;
    m->obmcPowerMonitor(again);
    ASSERT_TRUE(runUntil(again, [&] { return m.vout[19] != 0; }));
}

TEST_F(MonitorTest, ReadersOnOtherThreadsWhileSampling)
{
    MonitorBoard board;
    board.vrTable(MonitorBoard::table(12));
    board.regulators();
    board.powerdActive(true);
    ASSERT_EQ(peci_sim_set_counter(cpu, 3, 0, 150.0), 0);
    ASSERT_EQ(peci_sim_set_counter(cpu, 4, 0, 20.0), 0);
    updateSeverity(2); // the readers' own lines would fill the log
    boost::asio::io_context io;
    Monitor m;
    std::atomic<bool> done{false};
    std::atomic<unsigned> sawPower{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    // The readers start before the monitor, so they also overlap its start and the first samples.
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            std::array<int16_t, 101> out{};
            while (!done) {
                sawPower = std::max(sawPower.load(), m->readCpuPwr() + m->readMemPwr());
                m->readCpuVr(out.data());
                for (std::size_t i = 0; i < WATTGAUGE_VR_COUNT; ++i) {
                    const auto v = static_cast<uint16_t>(out[89 + i]);
                    // A word is either 0, not read yet, or the regulator's one constant reading. A
                    // half-written 0x0180, such as 0x0100 or 0x0080, would count as torn.
                    if (v != 0 && v != vrReading(i)) {
                        ++torn;
                    }
                }
            }
        });
    }
    m->obmcPowerMonitor(io);
    // EXPECT and not ASSERT: an early return would destroy joinable threads, which ends the
    // process, so the flag and the joins below must be reached on failure too.
    EXPECT_TRUE(runUntil(io, [&] { return sawPower > 0 && m.vout[19] != 0; }));
    done = true;
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
