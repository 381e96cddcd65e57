// The threshold sensor object on a private bus: its D-Bus shape, the read
// gate, the publish delta, NaN readings, the outside writes and their
// checks, and the override behind the marker file.

#include "threshold/sensor_install.hpp"
#include "threshold_test_support.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace bmc::threshold;
using namespace bmc::threshold::testing;
using ::testing::HasSubstr;

// Stands for a reading without a value and, as the last field of a threshold, for a hysteresis
// that was not given. NaN is unequal to itself, so the tests check for it with std::isnan.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
const std::string valueIface = valueInterfaceName;

// Opens bmc.test.Sensors to callers that no other rule covers. Without it the bus could refuse a
// call itself, under the same AccessDenied name that the tests expect from the sensor's own
// checks.
const char* openPolicy = "<policy context=\"default\"><allow "
                         "send_destination=\"bmc.test.Sensors\"/></policy>";

// Holds only the bus. Each test makes its daemon itself, after any fake host or operating-system
// service, so the daemon finds those services running when it starts and is destroyed before them.
class SensorTest : public ::testing::Test
{
protected:
    bmc::testing::PrivateBus bus{{openPolicy}};
};

TEST_F(SensorTest, ShapeAfterInitialProperties)
{
    SensorDaemon d;
    // The third entry has a level outside the enumeration. The sensor must still be built and
    // serve the two valid thresholds.
    auto s = d.add("Probe 1",
                   {{ThresholdLevel::warning, ThresholdDirection::high, 80, nan},
                    {ThresholdLevel::critical, ThresholdDirection::low, 5, 0.0},
                    {static_cast<ThresholdLevel>(7), ThresholdDirection::high, 1, nan}},
                   ReadGate::always);
    d.loop.start();
    Client c;
    const auto p = SensorDaemon::path("Probe_1");
    // Reads as a variant because the callers care only about the error, not about the type of the
    // property.
    auto get = [&](const char* iface, const char* member) {
        return c.get<sdbus::Variant>(sensorService, p, iface, member);
    };
    EXPECT_EQ(c.get<std::string>(sensorService, p, valueInterfaceName, "Unit"),
              "xyz.openbmc_project.Sensor.Value.Unit.DegreesC");
    EXPECT_EQ(c.get<double>(sensorService, p, valueInterfaceName, "MaxValue"), 127.0);
    EXPECT_EQ(c.get<double>(sensorService, p, valueInterfaceName, "MinValue"), 0.0);
    EXPECT_TRUE(std::isnan(c.get<double>(sensorService, p, valueInterfaceName, "Value")));
    EXPECT_EQ(c.get<double>(sensorService, p, warningInterfaceName, "WarningHigh"), 80.0);
    EXPECT_EQ(c.get<bool>(sensorService, p, warningInterfaceName, "WarningAlarmHigh"), false);
    EXPECT_EQ(c.get<double>(sensorService, p, criticalInterfaceName, "CriticalLow"), 5.0);
    EXPECT_EQ(c.get<bool>(sensorService, p, criticalInterfaceName, "CriticalAlarmLow"), false);
    // The warning interface exists because of its high threshold, but the low side was not
    // configured, so the property is missing rather than present with a dummy value.
    EXPECT_EQ(errorName([&] { get(warningInterfaceName, "WarningLow"); }),
              "org.freedesktop.DBus.Error.UnknownProperty");
    EXPECT_EQ(c.get<bool>(sensorService, p, availabilityInterfaceName, "Available"), true);
    EXPECT_EQ(c.get<bool>(sensorService, p, operationalInterfaceName, "Functional"), true);
    EXPECT_NE(errorName([&] { get(valueMutabilityInterfaceName, "Mutable"); }), "")
        << "no value mutability interface unless asked for";
    auto assoc =
        c.get<std::vector<Association>>(sensorService, p, associationInterfaceName, "Associations");
    ASSERT_EQ(assoc.size(), 1u);
    EXPECT_EQ(std::get<0>(assoc[0]), "chassis");
    EXPECT_EQ(std::get<1>(assoc[0]), "all_sensors");
    EXPECT_EQ(std::get<2>(assoc[0]), "/xyz/openbmc_project/inventory/system/board/Board");

    // A missing hysteresis becomes 1 % of the range; an explicit 0 stays.
    d.loop.onLoop([&] {
        // The range is 127 - 0, and 1 % of it is 1.27. The publish delta is a ten-thousandth of
        // the same range, 0.0127.
        EXPECT_DOUBLE_EQ(s->thresholds[0].hysteresis, 1.27);
        EXPECT_EQ(s->thresholds[1].hysteresis, 0.0);
        EXPECT_DOUBLE_EQ(s->publishDelta, 0.0127);
        return 0;
    });
}

// A sensor whose object path is already served cannot go on the bus: it is
// refused (replaceSensor throws and keeps no entry for it), and the sensor
// holding the path goes on publishing.
TEST_F(SensorTest, ASensorWhosePathIsTakenIsRefused)
{
    SensorDaemon d;
    auto first = d.add("Probe", {}, ReadGate::always);
    d.loop.start();
    // Starts empty, so an entry found later could only come from the refused sensor.
    std::map<std::string, std::shared_ptr<TestSensor>> held;
    const std::string refusal = d.loop.onLoop([&] {
        auto second = std::make_shared<TestSensor>("Probe", sensorConfigPath, sensorConfigInterface,
                                                   std::vector<ThresholdEntry>{}, d.conn, 127.0,
                                                   0.0, ReadGate::always);
        try {
            // The key "Probe 2" is new and only the object path is taken, so the refusal comes
            // from the bus and not from a duplicate key in the map.
            replaceSensor(held, "Probe 2", second, *d.server, SensorDaemon::path("Probe"), d.conn,
                          "xyz.openbmc_project.Sensor.Value.Unit.DegreesC");
        } catch (const NotOnBus& e) {
            // Caught on the loop thread and handed back as text, so the test thread can compare
            // it.
            return std::string(e.what());
        }
        return std::string("accepted");
    });
    EXPECT_EQ(refusal, SensorDaemon::path("Probe") + " is not on the bus");
    EXPECT_TRUE(held.empty());
    // The failed attempt must not have taken the first sensor's object or interfaces off the path.
    d.publish(first, 42.0);
    Client c;
    EXPECT_EQ(
        c.get<double>(sensorService, SensorDaemon::path("Probe"), valueInterfaceName, "Value"),
        42.0);
}

TEST_F(SensorTest, PublishDeltaBoundary)
{
    SensorDaemon d;
    // A range of 10000 gives a publish delta of exactly 1.
    auto s = d.add("Delta", {}, ReadGate::always, 10000.0, 0.0);
    d.loop.start();
    Client c;
    watchSensorDaemon(c);
    // Makes sure the watch is in place before the first reading, since a signal sent earlier would
    // be missed and the counts would be wrong.
    ASSERT_TRUE(syncWith(d, c));
    ASSERT_EQ(d.loop.onLoop([&] { return s->publishDelta; }), 1.0);

    d.publish(s, 100.0); // first reading: always published
    // The change must exceed the delta, and it is measured from the last published value, not the
    // last reading. From 100, both 101 and 99 differ by exactly 1 and are held back. The next
    // double above 101 differs by slightly more and goes out, although it lies about 2 from the
    // reading before it.
    d.publish(s, 101.0); // exactly the delta: not published
    d.publish(s, 99.0);
    d.publish(s, std::nextafter(101.0, 200.0)); // just beyond: published
    // Signals arrive asynchronously. After this round trip everything the readings caused has been
    // received and can be counted.
    ASSERT_TRUE(syncWith(d, c));
    std::vector<double> published;
    for (const auto& seen : c.seen) {
        if (seen.member == "PropertiesChanged" && seen.changed.count("Value")) {
            published.push_back(seen.changed.at("Value").get<double>());
        }
    }
    EXPECT_THAT(published, ::testing::ElementsAre(100.0, std::nextafter(101.0, 200.0)));
    // All four readings were checked, including the two that were not published, so an alarm does
    // not depend on the publish delta.
    EXPECT_EQ(d.loop.onLoop([&] { return s->checks; }), 4) << "checked on every reading";
}

TEST_F(SensorTest, TrustedNaNIsPublishedEveryTimeAndLeavesTheDecorations)
{
    SensorDaemon d;
    auto s = d.add("Nan", {}, ReadGate::always);
    d.loop.start();
    Client c;
    watchSensorDaemon(c);
    ASSERT_TRUE(syncWith(d, c));
    d.publish(s, 40.0);
    d.publish(s, nan);
    d.publish(s, nan);
    ASSERT_TRUE(syncWith(d, c));
    // One signal for 40 and one for each NaN. The repeated NaN is not suppressed, unlike a
    // repeated failed read.
    EXPECT_EQ(c.count("PropertiesChanged", "Value"), 3u);
    // A NaN that comes in as a reading is a valid result, so neither Available nor Functional
    // changes.
    EXPECT_EQ(c.count("PropertiesChanged", "Available"), 0u);
    EXPECT_EQ(c.count("PropertiesChanged", "Functional"), 0u);
    const auto p = SensorDaemon::path("Nan");
    EXPECT_TRUE(c.get<bool>(sensorService, p, availabilityInterfaceName, "Available"));
}

TEST_F(SensorTest, AFailedReadIsNaNAndNotFunctionalOnceUntilTheNextGoodOne)
{
    SensorDaemon d;
    auto s = d.add("Failing", {}, ReadGate::always);
    d.loop.start();
    Client c;
    watchSensorDaemon(c);
    ASSERT_TRUE(syncWith(d, c));
    const auto p = SensorDaemon::path("Failing");
    // Runs on the loop thread and returns when the call is done, so the bus reads that follow see
    // its effect.
    auto fail = [&] {
        d.loop.onLoop([&] {
            s->publishReadFailure();
            return 0;
        });
    };
    d.publish(s, 40.0);
    fail();
    EXPECT_TRUE(std::isnan(c.get<double>(sensorService, p, valueInterfaceName, "Value")));
    EXPECT_FALSE(c.get<bool>(sensorService, p, operationalInterfaceName, "Functional"));
    // A failure that persists is on the bus already: the polls that fail
    // after it send nothing.
    fail();
    fail();
    ASSERT_TRUE(syncWith(d, c));
    // The two Value signals are 40 and the first NaN, and Functional went to false once. The
    // second and third failure added nothing.
    EXPECT_EQ(c.count("PropertiesChanged", "Value"), 2u);
    EXPECT_EQ(c.count("PropertiesChanged", "Functional"), 1u);

    d.publish(s, 41.0);
    EXPECT_EQ(c.get<double>(sensorService, p, valueInterfaceName, "Value"), 41.0);
    EXPECT_TRUE(c.get<bool>(sensorService, p, operationalInterfaceName, "Functional"));
    // A new failure after a good reading is published again.
    fail();
    ASSERT_TRUE(syncWith(d, c));
    // Value went 40, NaN, 41, NaN, and Functional went false, true, false. The good reading ended
    // the failed state, which is why the next failure counts as new.
    EXPECT_EQ(c.count("PropertiesChanged", "Value"), 4u);
    EXPECT_EQ(c.count("PropertiesChanged", "Functional"), 3u);
}

// A source that fails all along shows the same once the host is on,
// whether the sensor first read it with the host off (a host off/on cycle,
// a daemon started before the host state was known) or on.
TEST_F(SensorTest, AFailedReadShowsTheSameWhateverCameBefore)
{
    auto host = fakeHost(hostOff);
    SensorDaemon d;
    // Gated on the host, so a read that fails while the host is off makes the sensor unavailable
    // as well as not functional.
    auto s = d.add("Broken", {}, ReadGate::hostOn);
    d.loop.start();
    Client c;
    const auto p = SensorDaemon::path("Broken");
    auto fail = [&] {
        d.loop.onLoop([&] {
            s->publishReadFailure();
            return 0;
        });
    };
    fail();
    EXPECT_FALSE(c.get<bool>(sensorService, p, availabilityInterfaceName, "Available"));
    EXPECT_FALSE(c.get<bool>(sensorService, p, operationalInterfaceName, "Functional"));

    host->set(hostRunning);
    // The new state comes by signal, and running counts as on only after the scaled start delay,
    // so the test has to wait for it.
    ASSERT_TRUE(waitFor([&] { return d.hostOn(); }));
    // The first poll has to bring Available back although the read fails. The second finds the
    // failure already published and must leave all three properties as they are.
    for (int poll = 0; poll < 2; ++poll) {
        fail();
        EXPECT_TRUE(std::isnan(c.get<double>(sensorService, p, valueInterfaceName, "Value")));
        EXPECT_FALSE(c.get<bool>(sensorService, p, operationalInterfaceName, "Functional"));
        EXPECT_TRUE(c.get<bool>(sensorService, p, availabilityInterfaceName, "Available"));
    }
}

TEST_F(SensorTest, HostOffPublishesNaNOnEveryPollWithoutThresholdChecks)
{
    auto host = fakeHost(hostOff);
    SensorDaemon d;
    // The reading of 5 used below lies under this low limit of 10, so a single threshold check
    // would raise the alarm and be noticed.
    auto s = d.add("Off", {{ThresholdLevel::warning, ThresholdDirection::low, 10, nan}},
                   ReadGate::hostOn);
    d.loop.start();
    Client c;
    watchSensorDaemon(c);
    ASSERT_TRUE(syncWith(d, c));
    constexpr int polls = 5;
    for (int i = 0; i < polls; ++i) {
        d.publish(s, 5.0);
    }
    ASSERT_TRUE(syncWith(d, c));
    // The first unavailable reading publishes NaN twice: once from the
    // nested reading of the Available setter and once itself.
    EXPECT_EQ(c.count("PropertiesChanged", "Value"), static_cast<std::size_t>(polls + 1));
    // Available changes on the first poll only, while NaN is sent again on all five. That gives
    // one Available signal and six for Value.
    EXPECT_EQ(c.count("PropertiesChanged", "Available"), 1u);
    EXPECT_EQ(c.count("ThresholdAsserted"), 0u);
    EXPECT_EQ(d.loop.onLoop([&] { return s->checks; }), 0);
    const auto p = SensorDaemon::path("Off");
    EXPECT_FALSE(c.get<bool>(sensorService, p, availabilityInterfaceName, "Available"));
    EXPECT_TRUE(std::isnan(c.get<double>(sensorService, p, valueInterfaceName, "Value")));
}

TEST_F(SensorTest, AfterPostGateWaitsForPostAsWellAsPower)
{
    auto host = fakeHost(hostRunning);
    auto os = fakeOs("Inactive");
    SensorDaemon d;
    auto s = d.add("Post", {}, ReadGate::hostOnAfterPost);
    d.loop.start();
    // With the host known to be on, only the unfinished POST can still hold the sensor back.
    ASSERT_TRUE(waitFor([&] { return d.hostOn(); }));
    Client c;
    const auto p = SensorDaemon::path("Post");
    d.publish(s, 30.0);
    EXPECT_FALSE(c.get<bool>(sensorService, p, availabilityInterfaceName, "Available"));
    // POST counts as complete for a state that does not end in ".Inactive" and is not "Inactive",
    // so the short name is enough here.
    os->set("Standby");
    // The change of state publishes nothing by itself. The reading is repeated until one arrives
    // after the daemon has seen the signal.
    ASSERT_TRUE(waitFor([&] {
        d.publish(s, 30.0);
        return c.get<double>(sensorService, p, valueInterfaceName, "Value") == 30.0;
    }));
    EXPECT_TRUE(c.get<bool>(sensorService, p, availabilityInterfaceName, "Available"));
}

TEST_F(SensorTest, AvailableWrittenFalseByAClient)
{
    auto host = fakeHost(hostRunning);
    SensorDaemon d;
    auto s = d.add("Avail", {}, ReadGate::hostOn);
    d.loop.start();
    ASSERT_TRUE(waitFor([&] { return d.hostOn(); }));
    Client c;
    const auto p = SensorDaemon::path("Avail");
    // A first good reading makes the sensor available, so that the writes below have something to
    // change.
    d.publish(s, 30.0);

    EXPECT_EQ(asNobody([&](Client& n) {
                  n.set(sensorService, p, availabilityInterfaceName, "Available", false);
              }),
              "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_TRUE(c.get<bool>(sensorService, p, availabilityInterfaceName, "Available"));

    // An accepted false also turns Value into NaN, so clients do not see an old reading on a
    // sensor marked unavailable.
    c.set(sensorService, p, availabilityInterfaceName, "Available", false);
    EXPECT_FALSE(c.get<bool>(sensorService, p, availabilityInterfaceName, "Available"));
    EXPECT_TRUE(std::isnan(c.get<double>(sensorService, p, valueInterfaceName, "Value")));

    // The write lasts only until the next reading that passes the gate. That reading sets
    // Available back to true, and 30 is published although it equals the last good value.
    d.publish(s, 30.0);
    EXPECT_EQ(c.get<double>(sensorService, p, valueInterfaceName, "Value"), 30.0);
    EXPECT_TRUE(c.get<bool>(sensorService, p, availabilityInterfaceName, "Available"));
}

// Adds a directory of its own that stands in for the system root, so the tests can create and
// remove the marker file without touching the real one.
class OverrideTest : public SensorTest
{
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time out of each other's
        // directory.
        root =
            std::filesystem::temp_directory_path() / ("thresh-root-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "usr/local/etc");
        // Set before the test body creates its daemon. The variable is restored when the fixture
        // is destroyed, which is after TearDown() has removed the directory.
        env.emplace("BMC_SYSROOT", root.string());
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void setMarker(bool present)
    {
        // The right-hand path has to stay relative: joining an absolute path would drop root and
        // point at the real file system.
        const auto marker = root / "usr/local/etc/xrev_fw";
        if (present) {
            // The temporary stream is closed at the end of the statement, so the file exists when
            // the function returns.
            std::ofstream(marker).put('\n');
        } else {
            // Removing a file that is not there is no error, so the marker can be cleared at any
            // time.
            std::filesystem::remove(marker);
        }
    }

    std::filesystem::path root;
    // Optional because the value is known only once SetUp() has built the path.
    std::optional<ScopedEnv> env;
};

TEST_F(OverrideTest, WithoutTheMarkerAnOutsideValueIsRefused)
{
    SensorDaemon d;
    auto s = d.add("Fixed", {}, ReadGate::always);
    d.loop.start();
    Client c;
    const auto p = SensorDaemon::path("Fixed");
    CapturedOutput err(2);
    EXPECT_EQ(errorName([&] { c.set(sensorService, p, valueIface, "Value", 12.0); }),
              "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(err.count("Sensor Fixed: Not allowed to set property value.\n"), 1u);
    // The refused value was not stored: Value is still the NaN it had before any reading.
    EXPECT_TRUE(std::isnan(c.get<double>(sensorService, p, valueIface, "Value")));
    d.publish(s, 20.0);
    EXPECT_EQ(c.get<double>(sensorService, p, valueIface, "Value"), 20.0) << "not overridden";
}

TEST_F(OverrideTest, WithTheMarkerAnOutsideValueFreezesTheSensor)
{
    auto host = fakeHost(hostRunning);
    SensorDaemon d;
    auto s = d.add("Frozen", {{ThresholdLevel::critical, ThresholdDirection::high, 90, nan}},
                   ReadGate::hostOn);
    d.loop.start();
    ASSERT_TRUE(waitFor([&] { return d.hostOn(); }));
    Client c;
    const auto p = SensorDaemon::path("Frozen");
    // Created after the daemon has started, which works because the marker is looked for at the
    // time of each write.
    setMarker(true);

    EXPECT_EQ(asNobody([&](Client& n) { n.set(sensorService, p, valueIface, "Value", 1.0); }),
              "org.freedesktop.DBus.Error.AccessDenied")
        << "the marker does not open Value to every caller";

    // 95 is above the limit of 90, so the alarm asserted below can only come from a check made
    // during this write.
    c.set(sensorService, p, valueIface, "Value", 95.0);
    EXPECT_EQ(c.get<double>(sensorService, p, valueIface, "Value"), 95.0);
    EXPECT_TRUE(c.get<bool>(sensorService, p, criticalInterfaceName, "CriticalAlarmHigh"))
        << "an accepted write is checked against the thresholds";

    // The test need not wait for the signal. Whether the daemon sees the host as on or off when
    // the reading arrives, the override must win over both the new 20 and the NaN of a host that
    // is off.
    host->set(hostOff);
    d.publish(s, 20.0);
    EXPECT_EQ(c.get<double>(sensorService, p, valueIface, "Value"), 95.0);

    setMarker(false);
    EXPECT_EQ(errorName([&] { c.set(sensorService, p, valueIface, "Value", 50.0); }),
              "org.freedesktop.DBus.Error.AccessDenied")
        << "every write is tested against the marker again";
    // The marker decides only whether a write is accepted. A sensor once overridden keeps ignoring
    // its readings.
    d.publish(s, 20.0);
    EXPECT_EQ(c.get<double>(sensorService, p, valueIface, "Value"), 95.0)
        << "removing the marker does not end the override";
}

TEST_F(SensorTest, ThresholdWritesAreCheckedAndForceTheNextPublish)
{
    SensorDaemon d;
    auto s = d.add("Limits", {{ThresholdLevel::warning, ThresholdDirection::high, 80, nan}},
                   ReadGate::always);
    d.loop.start();
    Client c;
    const auto p = SensorDaemon::path("Limits");
    d.publish(s, 60.0);

    // Both are valid doubles on the bus, so the refusal has to come from the sensor's own check
    // that a limit is finite.
    for (double bad : {nan, std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(
            errorName([&] { c.set(sensorService, p, warningInterfaceName, "WarningHigh", bad); }),
            "org.freedesktop.DBus.Error.InvalidArgs");
    }
    EXPECT_EQ(asNobody([&](Client& n) {
                  n.set(sensorService, p, warningInterfaceName, "WarningHigh", 50.0);
              }),
              "org.freedesktop.DBus.Error.AccessDenied");
    // None of the three refused writes has changed the limit.
    EXPECT_EQ(c.get<double>(sensorService, p, warningInterfaceName, "WarningHigh"), 80.0);

    // Below the last reading of 60, so a check at the time of the write would raise the alarm at
    // once.
    c.set(sensorService, p, warningInterfaceName, "WarningHigh", 55.0);
    EXPECT_EQ(c.get<double>(sensorService, p, warningInterfaceName, "WarningHigh"), 55.0);
    // The write reaches the entry that the checks use, not only the property on the bus.
    EXPECT_EQ(d.loop.onLoop([&] { return s->thresholds[0].value; }), 55.0);
    EXPECT_FALSE(c.get<bool>(sensorService, p, warningInterfaceName, "WarningAlarmHigh"))
        << "no check at the write itself";

    // A reading within the publish delta of the last one is published all
    // the same after a threshold write.
    d.publish(s, 60.005);
    // The default range of 127 gives a delta of 0.0127. The step from 60 to 60.005 is smaller and
    // would normally be held back.
    EXPECT_EQ(c.get<double>(sensorService, p, valueInterfaceName, "Value"), 60.005);
    EXPECT_TRUE(c.get<bool>(sensorService, p, warningInterfaceName, "WarningAlarmHigh"));
    d.publish(s, 60.01);
    // The write forces one publish only. The step from 60.005 to 60.01 is again below the delta,
    // so the bus keeps the earlier value.
    EXPECT_EQ(c.get<double>(sensorService, p, valueInterfaceName, "Value"), 60.005);
}

} // namespace
