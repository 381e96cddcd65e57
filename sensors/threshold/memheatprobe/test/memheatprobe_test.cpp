// memheatprobe's core on a private bus with the platform services faked and
// segment 14 behind the read seam.

#include "memheatprobe.hpp"
#include "threshold_daemon_test.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace bmc::threshold;
using namespace bmc::threshold::testing;
using ::testing::HasSubstr;
namespace mh = bmc::memheat;

const std::string dimm = mh::dimmConfigInterface;
const std::string configPath = "/xyz/openbmc_project/inventory/system/board/Board/DIMM_Temp";
const std::string cpu1 = std::string(mh::sensorPathPrefix) + "DIMM_Max_CPU1";
const std::string cpu2 = std::string(mh::sensorPathPrefix) + "DIMM_Max_CPU2";

// MaxCount is 300 so that it does not fit in 8 bits, which makes the narrowing visible in the log.
// Thresholds0 is a high warning at 80 and Thresholds1 a high critical at 90.
FakeInterfaces dimmConfiguration(bool withThresholds = true)
{
    FakeInterfaces out{{dimm,
                        {{"Name", ConfigValue{std::string("DIMM Temp")}},
                         {"MaxCount", ConfigValue{uint64_t{300}}}}}};
    if (withThresholds) {
        out[dimm + ".Thresholds0"] = thresholdProperties(0, "greater than", 80.0);
        out[dimm + ".Thresholds1"] = thresholdProperties(1, "greater than", 90.0);
    }
    return out;
}

// The configuration manager with the DIMM configuration and its
// thresholds at `configPath`, and the object mapper that finds it.
struct DimmConfigured
{
    // The body runs once both members exist, so the object is in place before a daemon can ask for
    // it. `em` is declared before `mapper`, which holds a pointer to it, and so is also destroyed
    // after it.
    DimmConfigured() { em.addObject(configPath, dimmConfiguration()); }

    FakeEntityManager em;
    FakeObjectMapper mapper{&em};
};

// Segment 14 as the platform library shows it.
class Segment
{
public:
    // The accessors all take the mutex, so a test can change bytes while the daemon is polling.
    void set(int offset, uint8_t value)
    {
        std::lock_guard lock(mutex_);
        bytes_.at(offset) = value;
    }
    void fail(bool f)
    {
        std::lock_guard lock(mutex_);
        failing_ = f;
    }
    int read(int segment, void* buffer, int offset, int length)
    {
        std::lock_guard lock(mutex_);
        // A refused read returns -1, whose low 8 bits are not 0, and leaves the buffer alone. It
        // is not counted either, so reads() tells successful reads only.
        if (failing_ || segment != mh::dimmSegment || offset < 0 ||
            offset + length > static_cast<int>(bytes_.size())) {
            return -1;
        }
        ++reads_;
        std::memcpy(buffer, bytes_.data() + offset, static_cast<std::size_t>(length));
        return 0;
    }
    int reads()
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    std::mutex mutex_;
    std::array<uint8_t, 4096> bytes_{};
    bool failing_ = false;
    int reads_ = 0;
};

// The DIMM presence service.
class FakeVokd
{
public:
    // The first mask's type is open, so that a test can publish one the daemon does not accept,
    // such as a string.
    template <typename T>
    FakeVokd(T mask1, uint64_t mask2) : bus_({mh::vokdService})
    {
        iface_ = bus_.server->addInterface(mh::vokdPath, mh::vokdInterface);
        iface_->registerProperty("DimmPresenceBitmask1", mask1, bmc::dbus::Perm::writableByAnyone);
        iface_->registerProperty("DimmPresenceBitmask2", mask2, bmc::dbus::Perm::writableByAnyone);
        // The properties are registered before the interface is initialized, and the loop starts
        // last, so the daemon cannot see a half-built object.
        iface_->initialize();
        bus_.start();
    }
    // The loop stops before the interface it serves goes.
    ~FakeVokd() { bus_.loop.stop(); }
    FakeVokd(const FakeVokd&) = delete;
    FakeVokd& operator=(const FakeVokd&) = delete;

    void setMask2(uint64_t v)
    {
        // The property is set on the loop that serves the interface, not on the test's thread. The
        // change is what sets off the daemon's vokd pass.
        bus_.loop.onLoop([&] { return iface_->setProperty("DimmPresenceBitmask2", v); });
    }

private:
    FakeBus bus_;
    std::shared_ptr<bmc::dbus::Interface> iface_;
};

class MemHeatProbeTest : public DaemonTest<mh::MemHeatProbeDaemon>
{
protected:
    // 500 ms polls -> 50 ms
    MemHeatProbeTest() : DaemonTest(mh::serviceName, mh::sensorPathPrefix, "0.1") {}

    // 664 is the first byte of CPU 1's slot and must not show up in a reading. The temperatures
    // are at 665, where 0x2D is 45, and at 667, where CPU 2 has 50.
    void SetUp() override
    {
        segment.set(664, 0x40);
        segment.set(665, 0x2D);
        segment.set(667, 50);
    }

    void start()
    {
        // Each poll goes through the lambda to `segment`, so a change made later in a test reaches
        // a daemon that is already running.
        startDaemon([this](int s, void* b, int o, int l) { return segment.read(s, b, o, l); });
    }

    Segment segment;
};

TEST_F(MemHeatProbeTest, TwoSensorsFromOneConfigurationObjectFollowTheirSlots)
{
    DimmConfigured config;
    auto host = fakeHost(hostRunning);
    // A first mask of 0 is the case that logs a second line with 1, which is checked below.
    FakeVokd vokd(uint64_t{0}, uint64_t{0xff});
    // Captured before the daemon starts, since the first pass already prints the lines checked
    // here.
    CapturedOutput stdOut(1);
    start();
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 2; }));

    Client c;
    // The watch is set up before the threshold is crossed, otherwise the signal could pass unseen.
    c.watch(std::string("type='signal',sender='") + mh::serviceName +
            "',member='ThresholdAsserted'");
    // The second byte of each slot is the temperature: 0x40 0x2D is 45.
    ASSERT_TRUE(waitFor([&] { return valueAt(c, cpu1) == 45.0; }));
    ASSERT_TRUE(waitFor([&] { return valueAt(c, cpu2) == 50.0; }));
    const std::string out = stdOut.text();
    EXPECT_THAT(out, HasSubstr("createSensors\n"));
    EXPECT_THAT(out, HasSubstr("dimmPresenceBitmask1 :: 0\ndimmPresenceBitmask1 :: 1\n"));
    EXPECT_THAT(out, HasSubstr("dimmPresenceBitmask2 :: 255\n"));
    EXPECT_THAT(out, HasSubstr("Path: " + configPath + "\n"));
    EXPECT_THAT(out, HasSubstr("Property: MaxCount Value: 44\n"));
    EXPECT_THAT(out, HasSubstr("Property: Name Value: DIMM Temp\n"));
    EXPECT_THAT(out, HasSubstr("DIMM_Max_CPU1 0 is created \n"));
    EXPECT_THAT(out, HasSubstr("DIMM_Max_CPU2 1 is created \n"));

    EXPECT_EQ(c.get<std::string>(mh::serviceName, cpu1, valueInterfaceName, "Unit"),
              mh::unitDegreesC);
    EXPECT_EQ(c.get<double>(mh::serviceName, cpu2, valueInterfaceName, "MaxValue"), 127.0);
    EXPECT_EQ(c.get<double>(mh::serviceName, cpu1, warningInterfaceName, "WarningHigh"), 80.0);
    EXPECT_EQ(c.get<double>(mh::serviceName, cpu1, criticalInterfaceName, "CriticalHigh"), 90.0);
    auto assoc = c.get<std::vector<Association>>(mh::serviceName, cpu1, associationInterfaceName,
                                                 "Associations");
    // The association points to the parent of the configuration object: the last part of the path,
    // DIMM_Temp, is cut off.
    ASSERT_EQ(assoc.size(), 1u);
    EXPECT_EQ(std::get<2>(assoc[0]), "/xyz/openbmc_project/inventory/system/board/Board");

    // Crossing the warning threshold raises its alarm; CPU 2 is untouched.
    segment.set(665, 85);
    ASSERT_TRUE(c.pumpUntil([&] { return c.count("ThresholdAsserted") >= 1; }));
    EXPECT_EQ(c.seen[0].path, cpu1);
    EXPECT_EQ(std::get<2>(c.seen[0].asserted), "WarningAlarmHigh");
    EXPECT_TRUE(c.get<bool>(mh::serviceName, cpu1, warningInterfaceName, "WarningAlarmHigh"));
    EXPECT_FALSE(c.get<bool>(mh::serviceName, cpu2, warningInterfaceName, "WarningAlarmHigh"));
    // A reading above the range is published as it is.
    segment.set(665, 200);
    ASSERT_TRUE(waitFor([&] { return valueAt(c, cpu1) == 200.0; }));
    EXPECT_TRUE(c.get<bool>(mh::serviceName, cpu1, criticalInterfaceName, "CriticalAlarmHigh"));
}

TEST_F(MemHeatProbeTest, AFailedSegmentReadIsNaNAndNotFunctional)
{
    DimmConfigured config;
    auto host = fakeHost(hostRunning);
    FakeVokd vokd(uint64_t{1}, uint64_t{1});
    start();
    Client c;
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 2 && valueAt(c, cpu1) == 45.0; }));
    // The sensor is known to read 45 before the failure is switched on, so the NaN must come from
    // the failed read and not from a sensor that has no reading yet.
    segment.fail(true);
    ASSERT_TRUE(waitFor([&] { return std::isnan(valueAt(c, cpu1)); }));
    EXPECT_FALSE(c.get<bool>(mh::serviceName, cpu1, operationalInterfaceName, "Functional"));
    // No new creation pass is needed to recover: the failed reads kept scheduling the next one.
    segment.fail(false);
    ASSERT_TRUE(waitFor([&] { return valueAt(c, cpu1) == 45.0; }));
    EXPECT_TRUE(c.get<bool>(mh::serviceName, cpu1, operationalInterfaceName, "Functional"));
}

TEST_F(MemHeatProbeTest, HostOffMakesBothSensorsUnavailableWhileTheReadsGoOn)
{
    DimmConfigured config;
    auto host = fakeHost(hostOff);
    FakeVokd vokd(uint64_t{1}, uint64_t{1});
    start();
    Client c;
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 2; }));
    const int reads = segment.reads();
    // Both sensors share the counter, so six more reads are about three polls of each. This proves
    // that polling goes on while the host is off, before the published values are checked.
    ASSERT_TRUE(waitFor([&] { return segment.reads() >= reads + 6; }));
    for (const auto& p : {cpu1, cpu2}) {
        EXPECT_FALSE(c.get<bool>(mh::serviceName, p, availabilityInterfaceName, "Available"));
        EXPECT_TRUE(std::isnan(valueAt(c, p)));
    }
    // The sensors stay in place while the host is off, so a value of 50 returns with one of the
    // next polls.
    host->set(hostRunning);
    ASSERT_TRUE(waitFor([&] { return valueAt(c, cpu2) == 50.0; }));
    EXPECT_TRUE(c.get<bool>(mh::serviceName, cpu2, availabilityInterfaceName, "Available"));
}

TEST_F(MemHeatProbeTest, LaterPassesSkipTheSensorsAlreadyThere)
{
    FakeEntityManager em;
    em.addObject(configPath, dimmConfiguration());
    // The second object would create the same two names, but without thresholds. If it replaced
    // the first object's sensors, the WarningHigh check at the end would fail.
    em.addObject(configPath + "2", dimmConfiguration(false));
    FakeObjectMapper mapper(&em);
    auto host = fakeHost(hostRunning);
    FakeVokd vokd(uint64_t{3}, uint64_t{0});
    start();
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 2; }));
    Client c;
    c.watch(std::string("type='signal',sender='") + mh::serviceName +
            "',interface='org.freedesktop.DBus.ObjectManager'");

    // Capturing starts after the first pass, which also logs skips for the second object; those
    // must not count below.
    CapturedOutput stdOut(1);
    // Two separate triggers, a configuration change and a vokd property change, each lead to a
    // pass of their own.
    em.emitChanged(configPath, dimm + ".Thresholds0");
    vokd.setMask2(7);
    EXPECT_TRUE(stdOut.waitFor("EM timer is called\n"));
    EXPECT_TRUE(stdOut.waitFor("VOKD timer is called\n"));
    EXPECT_TRUE(stdOut.waitFor("dimmPresenceBitmask2 :: 7\n"));
    // Two passes, each seeing both configuration objects.
    EXPECT_TRUE(stdOut.waitFor("Skipped: DIMM_Max_CPU1 is already created\n", 4));
    EXPECT_TRUE(stdOut.waitFor("Skipped: DIMM_Max_CPU2 is already created\n", 4));
    c.pump(50ms);
    // The short pump gives a late signal time to arrive. No InterfacesAdded means that no sensor
    // was created again or exported anew.
    EXPECT_EQ(c.count("InterfacesAdded"), 0u);
    EXPECT_EQ(c.get<double>(mh::serviceName, cpu1, warningInterfaceName, "WarningHigh"), 80.0)
        << "the first object's sensors stay as they were";
}

TEST_F(MemHeatProbeTest, AnAbsentOrOddPresenceServiceDoesNotStopTheSensors)
{
    FakeEntityManager em;
    em.addObject(configPath, dimmConfiguration(false));
    FakeObjectMapper mapper(&em);
    auto host = fakeHost(hostRunning);
    {
        // No vokd service exists in this part, so GetAll fails. The capture has its own scope, so
        // that it ends before the second one begins.
        CapturedOutput err(2);
        start();
        ASSERT_TRUE(waitFor([&] { return sensorCount() == 2; }));
        EXPECT_EQ(err.count("Cannot read the DIMM presence masks"), 1u);
    }
    Client c;
    // Without thresholds: no threshold interfaces.
    EXPECT_NE(errorName([&] {
                  c.get<double>(mh::serviceName, cpu1, warningInterfaceName, "WarningHigh");
              }),
              "");
    stop();

    // The daemon is started a second time, now with a first mask that is text. The call succeeds,
    // but the value is not a uint64_t, so the message is about the type.
    FakeVokd vokd(std::string("all"), uint64_t{2});
    CapturedOutput err(2);
    start();
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 2; }));
    EXPECT_EQ(err.count("DimmPresenceBitmask1 is not an unsigned 64-bit number"), 1u);
}

TEST_F(MemHeatProbeTest, ABadConfigurationObjectIsSkippedAndTheDaemonGoesOn)
{
    FakeEntityManager em;
    auto bad = dimmConfiguration();
    // Three objects fail at different conversions in createFromObject: MaxCount as text, a
    // threshold Value as text, and Name as a list. Each fails before the loop that creates
    // sensors, which is why the count stays 0.
    bad[dimm]["MaxCount"] = ConfigValue{std::string("two")};
    em.addObject(configPath, bad);
    auto badThreshold = dimmConfiguration();
    badThreshold[dimm + ".Thresholds0"]["Value"] = ConfigValue{std::string("80")};
    em.addObject(configPath + "B", badThreshold);
    auto badName = dimmConfiguration();
    badName[dimm]["Name"] = ConfigValue{std::vector<std::string>{"DIMM", "Temp"}};
    em.addObject(configPath + "N", badName);
    FakeObjectMapper mapper(&em);
    auto host = fakeHost(hostRunning);
    FakeVokd vokd(uint64_t{1}, uint64_t{1});
    CapturedOutput err(2);
    CapturedOutput out(1);
    start();
    // The suffix and the colon after the path tell the three messages apart, and the order of the
    // waits does not matter, as each looks for its own text.
    ASSERT_TRUE(err.waitFor("Skipped configuration " + configPath + "N: Cannot translate type"));
    ASSERT_TRUE(err.waitFor("Skipped configuration " + configPath + "B: Cannot translate type"));
    ASSERT_TRUE(err.waitFor("Skipped configuration " + configPath + ": Cannot translate type"));
    EXPECT_EQ(sensorCount(), 0u);

    // The valid object arrives later and triggers another pass. That pass meets the three bad
    // objects again and must still get to this one.
    em.addObject(configPath + "C", dimmConfiguration());
    em.emitChanged(configPath + "C", dimm);
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 2; }));
    // An empty text means that no exception got out of the daemon's loop.
    EXPECT_EQ(loop.escaped(), "");
    // The Name that could not be converted left no unfinished line behind.
    std::cout << std::flush;
    EXPECT_GE(out.count("Property: Name Value: DIMM Temp\n"), 1u);
    // The counts are equal only if every line that begins with the property name also ends with
    // the full value. A line cut short by the failing conversion would raise the first count
    // alone.
    EXPECT_EQ(out.count("Property: Name"), out.count("Property: Name Value: DIMM Temp\n"));
}

TEST_F(MemHeatProbeTest, OutsideWritesOfValueNeedPrivilegeAndTheMarker)
{
    DimmConfigured config;
    auto host = fakeHost(hostRunning);
    FakeVokd vokd(uint64_t{1}, uint64_t{1});
    start();
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 2; }));
    Client c;
    // Value belongs to the sensor, so a write by this client is refused with AccessDenied.
    EXPECT_EQ(errorName([&] { c.set(mh::serviceName, cpu1, valueInterfaceName, "Value", 10.0); }),
              "org.freedesktop.DBus.Error.AccessDenied");
    // Writing a threshold goes back to the configuration manager.
    c.set(mh::serviceName, cpu2, criticalInterfaceName, "CriticalHigh", 99.0);
    ASSERT_TRUE(waitFor([&] { return !config.em.sets().empty(); }));
    EXPECT_EQ(config.em.sets()[0].interface, dimm + ".Thresholds1");
    // The value is checked in the fake service's own store too, which shows that 99 arrived as a
    // double and replaced the 90 configured before.
    EXPECT_EQ(std::get<double>(std::get<ConfigValue>(
                  *config.em.property(configPath, dimm + ".Thresholds1", "Value"))),
              99.0);
}

} // namespace
