// Thresholds: reading them from configuration, the Schmitt trigger of the
// alarms with ThresholdAsserted, the capped assert log, and the write-back
// to the configuration manager.

#include "threshold_test_support.hpp"

#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace bmc::threshold;
using namespace bmc::threshold::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Unequal to everything, itself included, so results are checked for it with std::isnan. As a
// hysteresis it stands for none configured.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr ThresholdLevel warning = ThresholdLevel::warning;
constexpr ThresholdLevel critical = ThresholdLevel::critical;
constexpr ThresholdDirection high = ThresholdDirection::high;
constexpr ThresholdDirection low = ThresholdDirection::low;

// Severity and value are taken as ConfigValue so that a test can choose their stored type; there
// is no Hysteresis unless the caller adds one.
SensorConfigProperties threshold(ConfigValue severity, std::string direction, ConfigValue value)
{
    return {{"Severity", std::move(severity)},
            {"Direction", ConfigValue{std::move(direction)}},
            {"Value", std::move(value)}};
}

TEST(ReadThresholds, EntriesInInterfaceNameOrder)
{
    // Only this entry has a Hysteresis; the other three show that a missing one is read as NaN.
    auto withHysteresis = threshold(uint64_t{0}, "less than", 20.0);
    withHysteresis.emplace("Hysteresis", 2.0);
    // Five interfaces give four entries, since the first is not a threshold. The values have
    // different types on purpose: integers of several widths are converted to double, and true
    // becomes 1.
    const SensorConfigInterfaces interfaces{
        {"xyz.openbmc_project.Configuration.Probe", {{"Name", ConfigValue{std::string("p")}}}},
        {"xyz.openbmc_project.Configuration.Probe.Thresholds0", withHysteresis},
        {"xyz.openbmc_project.Configuration.Probe.Thresholds1",
         threshold(uint64_t{1}, "less than", int64_t{5})},
        {"xyz.openbmc_project.Configuration.Probe.Thresholds10",
         threshold(uint64_t{2}, "Less Than", uint8_t{90})},
        {"xyz.openbmc_project.Configuration.Probe.Thresholds2",
         threshold(int32_t{0}, "sideways", true)},
    };
    std::vector<ThresholdEntry> out;
    ASSERT_TRUE(readThresholdsFromConfig(interfaces, out));
    // Fatal, because the checks below index `out` up to the expected size.
    ASSERT_EQ(out.size(), 4u);
    struct Expected
    {
        ThresholdLevel level;
        ThresholdDirection direction;
        double value;
        bool defaultHysteresis;
    };
    // 0, 1, 10, 2: byte-wise order of the names. Severity 2 is critical;
    // any direction other than "less than" exactly is high.
    const std::vector<Expected> expected{{warning, low, 20, false},
                                         {critical, low, 5, true},
                                         {critical, high, 90, true},
                                         {warning, high, 1, true}};
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].level, expected[i].level) << i;
        EXPECT_EQ(out[i].direction, expected[i].direction) << i;
        EXPECT_EQ(out[i].value, expected[i].value) << i;
        EXPECT_EQ(std::isnan(out[i].hysteresis), expected[i].defaultHysteresis) << i;
    }
    EXPECT_EQ(out[0].hysteresis, 2.0);
}

TEST(ReadThresholds, MalformedAndWronglyTypedThresholds)
{
    // Thresholds1 has no Direction. Thresholds2 is complete, yet it is not read: a malformed
    // threshold ends the reading, unlike the refused ones in the next test.
    SensorConfigInterfaces interfaces{
        {"a.Thresholds0", threshold(uint64_t{0}, "greater than", 80.0)},
        {"a.Thresholds1", {{"Severity", uint64_t{0}}, {"Value", 1.0}}},
        {"a.Thresholds2", threshold(uint64_t{0}, "greater than", 70.0)},
    };
    std::vector<ThresholdEntry> out;
    {
        // Captures descriptor 2, standard error, for this block only, so the text is compared
        // before the block ends.
        CapturedOutput err(2);
        EXPECT_FALSE(readThresholdsFromConfig(interfaces, out));
        EXPECT_EQ(err.text(), "Malformed threshold on configuration interface a.Thresholds1\n");
    }
    ASSERT_EQ(out.size(), 1u) << "entries before the malformed one stay";

    // The property is there but is a string, and "80" is not parsed as a number. That is an
    // exception, where a missing property only gives false.
    SensorConfigInterfaces wrongType{
        {"a.Thresholds0", threshold(uint64_t{0}, "greater than", ConfigValue{std::string("80")})}};
    out.clear();
    EXPECT_THROW(readThresholdsFromConfig(wrongType, out), std::invalid_argument);
}

// A threshold that could never assert, and a second one of a level and
// direction already configured (whose alarm would follow whichever of the
// two was checked last, a change at every poll), are refused with their
// reason; the others are read.
TEST(ReadThresholds, ThresholdsThatCannotWorkAreRefusedAndTheRestRead)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Takes the properties by value and gives back the extended copy.
    auto hysteresis = [](SensorConfigProperties p, double h) {
        p.emplace("Hysteresis", h);
        return p;
    };
    struct Case
    {
        const char* what;
        SensorConfigProperties refused;
        const char* reason;
    };
    // The first four are critical low, a pair that neither neighbour uses, so only the bad number
    // can be the reason. The last differs from Thresholds0 in its value, 70 against 50, and is
    // refused all the same.
    const std::vector<Case> cases{
        {"NaN value", threshold(uint64_t{1}, "less than", nan), "Value is not a finite number"},
        {"infinite value", threshold(uint64_t{1}, "less than", -inf),
         "Value is not a finite number"},
        {"NaN hysteresis", hysteresis(threshold(uint64_t{1}, "less than", 5.0), nan),
         "Hysteresis is not a finite number"},
        {"infinite hysteresis", hysteresis(threshold(uint64_t{1}, "less than", 5.0), inf),
         "Hysteresis is not a finite number"},
        {"same level and direction", threshold(uint64_t{0}, "greater than", 70.0),
         "its level and direction are those of p.Thresholds0"},
    };
    // The refused threshold lies between two good ones. The result is false, yet 50 and 90 are
    // both in `out`, which shows that reading went on after the refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SensorConfigInterfaces interfaces{
            {"p.Thresholds0", threshold(uint64_t{0}, "greater than", 50.0)},
            {"p.Thresholds1", c.refused},
            {"p.Thresholds2", threshold(uint64_t{1}, "greater than", 90.0)},
        };
        std::vector<ThresholdEntry> out;
        CapturedOutput err(2);
        EXPECT_FALSE(readThresholdsFromConfig(interfaces, out));
        // Compared whole, so a second message, for instance about a good threshold, would fail the
        // test too.
        EXPECT_EQ(err.text(), std::string("Threshold on configuration interface p.Thresholds1 "
                                          "refused: ") +
                                  c.reason + "\n");
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].value, 50.0);
        EXPECT_EQ(out[1].level, critical);
        EXPECT_EQ(out[1].value, 90.0);
    }
}

class ThresholdTest : public ::testing::Test
{
protected:
    // The counts belong to the process, not to a sensor, so those of an earlier test would
    // otherwise use up the cap of this one.
    void SetUp() override { assertLogCounts() = {}; }

    // Made before the test's body runs and destroyed after it, so it outlasts the daemons and
    // clients declared there.
    bmc::testing::PrivateBus bus;
};

struct Step
{
    double value;
    bool alarm;
};

// The steps are published in order to one sensor, and the expected alarm depends on those before:
// with high 80 and hysteresis 2, a reading of 79 gives true only because 80 came first.
struct TriggerCase
{
    const char* what;
    ThresholdEntry entry;
    std::vector<Step> steps;
};

// Read on the loop, where the alarms are changed. `e` must be of a level the sensor was made with,
// as the other interface pointer is null. A property that has no value counts as false.
bool alarmOf(SensorDaemon& d, const std::shared_ptr<TestSensor>& s, const ThresholdEntry& e)
{
    return d.loop.onLoop([&] {
        auto iface = e.level == warning ? s->warningInterface : s->criticalInterface;
        const char* name = e.level == warning
                               ? (e.direction == high ? "WarningAlarmHigh" : "WarningAlarmLow")
                               : (e.direction == high ? "CriticalAlarmHigh" : "CriticalAlarmLow");
        return iface->getProperty<bool>(name).value_or(false);
    });
}

TEST_F(ThresholdTest, SchmittTriggerTables)
{
    // A high alarm is raised at its threshold and cleared only below threshold minus hysteresis:
    // for 80 and 2, 78 still holds and 77.9 clears. A low one mirrors this: for 10 and 1, 11 holds
    // and 11.1 clears. With hysteresis 0, 79.98 is already enough to clear. NaN leaves a raised
    // alarm raised.
    const std::vector<TriggerCase> cases{
        {"high 80, hysteresis 2",
         {warning, high, 80, 2},
         {{79.9, false}, {80, true}, {79, true}, {78, true}, {77.9, false}}},
        {"low 10, hysteresis 1",
         {critical, low, 10, 1},
         {{12, false}, {10, true}, {11, true}, {11.1, false}}},
        {"high 80, hysteresis 0", {critical, high, 80, 0}, {{80, true}, {79.98, false}}},
        {"NaN changes nothing", {warning, low, 10, 1}, {{9, true}, {nan, true}, {30, false}}},
    };
    SensorDaemon d;
    d.loop.start();
    int n = 0;
    for (const auto& c : cases) {
        // Each case has a sensor name of its own, because the daemon keeps the earlier sensors and
        // their object paths until the end.
        auto s = d.add("Trigger" + std::to_string(n++), {c.entry}, ReadGate::always);
        for (const auto& step : c.steps) {
            d.publish(s, step.value);
            EXPECT_EQ(alarmOf(d, s, s->thresholds[0]), step.alarm)
                << c.what << ", value " << step.value;
        }
    }
}

TEST_F(ThresholdTest, OneSignalPerCrossingWithItsArguments)
{
    SensorDaemon d;
    auto s = d.add("Crossing", {{critical, high, 90, 1}}, ReadGate::always);
    d.loop.start();
    Client c;
    watchSensorDaemon(c);
    // Makes sure that the client is receiving before the first reading, so that the first crossing
    // cannot be missed.
    ASSERT_TRUE(syncWith(d, c));
    // With 90 and hysteresis 1, 95 raises the alarm, 96 and 97 leave it, 80 is below 89 and clears
    // it, and 81 changes nothing: five readings, two signals.
    for (double v : {95.0, 96.0, 97.0, 80.0, 81.0}) {
        d.publish(s, v);
    }
    // After this marker no earlier signal can still be on its way, so a missing or extra one is a
    // real result and not a matter of timing.
    ASSERT_TRUE(syncWith(d, c));
    std::vector<std::tuple<std::string, std::string, std::string, bool, double>> signals;
    for (const auto& seen : c.seen) {
        if (seen.member == "ThresholdAsserted") {
            EXPECT_EQ(seen.interface, criticalInterfaceName);
            EXPECT_EQ(seen.path, SensorDaemon::path("Crossing"));
            signals.push_back(seen.asserted);
        }
    }
    // Checks number and order as well. The value is that of the reading that crossed, 95 and 80,
    // not the threshold.
    EXPECT_THAT(signals, ElementsAre(std::make_tuple("Crossing", criticalInterfaceName,
                                                     "CriticalAlarmHigh", true, 95.0),
                                     std::make_tuple("Crossing", criticalInterfaceName,
                                                     "CriticalAlarmHigh", false, 80.0)));
}

TEST_F(ThresholdTest, ProcessorDieNamesNeverRaiseTheirWarningHighAlarm)
{
    const std::vector<ThresholdEntry> all{{warning, high, 80, 1},
                                          {warning, low, 10, 1},
                                          {critical, high, 90, 1},
                                          {critical, low, 5, 1}};
    struct Case
    {
        const char* name;
        bool warningHighRaised;
    };
    SensorDaemon d;
    d.loop.start();
    // DTS_CPU1 shows that beginning with such a name is not enough for the exception.
    for (const Case& c : {Case{"DTS_CPU", false}, Case{"Die_CPU", false}, Case{"DTS_CPU1", true}}) {
        auto s = d.add(c.name, all, ReadGate::always);
        // 100 is above both high thresholds, so the critical alarm proves that the reading was
        // evaluated even where the warning stays off.
        d.publish(s, 100.0);
        EXPECT_EQ(alarmOf(d, s, all[0]), c.warningHighRaised) << c.name;
        EXPECT_TRUE(alarmOf(d, s, all[2])) << c.name;
        // 0 is below both low thresholds; the exception does not extend to the low alarms.
        d.publish(s, 0.0);
        EXPECT_TRUE(alarmOf(d, s, all[1])) << c.name;
        EXPECT_TRUE(alarmOf(d, s, all[3])) << c.name;
    }
}

TEST_F(ThresholdTest, AssertLogIsCappedPerDirectionAndItsCountStops)
{
    SensorDaemon d;
    auto s = d.add("Hot", {{warning, high, 80, 1}, {warning, low, 10, 1}}, ReadGate::always);
    d.loop.start();
    CapturedOutput err(2);
    // Readings 85 to 96 all lie above 80, so the alarm is raised once but a message is due at each
    // reading until the cap.
    for (int i = 0; i < 12; ++i) {
        d.publish(s, 85.0 + i);
    }
    // Readings 5.0 down to 3.9 all lie below 10. They get their own nine messages although the
    // high side has used up its share.
    for (int i = 0; i < 12; ++i) {
        d.publish(s, 5.0 - 0.1 * i);
    }
    EXPECT_EQ(err.count(" high threshold "), 9u);
    EXPECT_EQ(err.count(" low threshold "), 9u);
    EXPECT_THAT(err.text(),
                HasSubstr("Sensor Hot high threshold 80 assert: value 85 raw data nan\n"));
    // Twelve readings leave the count one above the limit; it does not go on with each further
    // reading.
    EXPECT_EQ(assertLogCounts().highAssertLogCount, assertLogLimit + 1);
    EXPECT_EQ(assertLogCounts().lowAssertLogCount, assertLogLimit + 1);
}

// The write-back: the configuration object of one sensor with three
// threshold sub-interfaces, as the configuration manager holds it.
class WriteBackTest : public ThresholdTest
{
protected:
    // The Severity of Thresholds2 is a word, which cannot be turned into a number. It stands for a
    // sub-interface that the write-back has to pass over without giving up on the others.
    static FakeInterfaces configuration()
    {
        const std::string base = sensorConfigInterface;
        return {
            {base, {{"Name", ConfigValue{std::string("Probe")}}}},
            {base + ".Thresholds0",
             {{"Severity", ConfigValue{uint64_t{0}}},
              {"Direction", ConfigValue{std::string("greater than")}},
              {"Value", ConfigValue{80.0}}}},
            {base + ".Thresholds1",
             {{"Severity", ConfigValue{uint64_t{1}}},
              {"Direction", ConfigValue{std::string("greater than")}},
              {"Value", ConfigValue{90.0}}}},
            {base + ".Thresholds2",
             {{"Severity", ConfigValue{std::string("zero")}},
              {"Direction", ConfigValue{std::string("greater than")}},
              {"Value", ConfigValue{85.0}}}},
        };
    }

    // The sensor's thresholds as a daemon would read them from configuration(): warning high 80
    // and critical high 90, with a warning low 3 added by hand that no sub-interface describes.
    std::vector<ThresholdEntry> entries()
    {
        SensorConfigInterfaces interfaces;
        for (const auto& [iface, props] : configuration()) {
            if (iface.find("Thresholds2") != std::string::npos) {
                continue; // its Severity cannot be read; keep the sensor simple
            }
            for (const auto& [k, v] : props) {
                // Unpacks the outer variant; it would throw on a FakeObjectPath, which
                // configuration() does not use.
                interfaces[iface][k] = std::get<ConfigValue>(v);
            }
        }
        std::vector<ThresholdEntry> out;
        EXPECT_TRUE(readThresholdsFromConfig(interfaces, out));
        // The third sub-interface is counted, so the write-back asks for it.
        out.push_back({warning, low, 3, nan});
        return out;
    }
};

TEST_F(WriteBackTest, ANewThresholdReachesTheMatchingSubInterfaceOnly)
{
    FakeEntityManager em;
    // Served under the path that SensorDaemon::add gives a sensor by default, which is how the
    // write-back finds it.
    em.addObject(sensorConfigPath, configuration());
    SensorDaemon d;
    auto s = d.add("Probe", entries(), ReadGate::always);
    d.loop.start();
    Client c;
    const auto p = SensorDaemon::path("Probe");

    CapturedOutput err(2);
    c.set(sensorService, p, warningInterfaceName, "WarningHigh", 75.0);
    // The write-back goes on after the client's Set has been answered, so its arrival is waited
    // for. Waiting here, before the next Set, also fixes the order of the entries checked below.
    ASSERT_TRUE(waitFor([&] { return !em.sets().empty(); }));
    c.set(sensorService, p, criticalInterfaceName, "CriticalHigh", 95.0);
    ASSERT_TRUE(waitFor([&] { return em.sets().size() >= 2; }));
    // A low threshold has no matching sub-interface: nothing is written.
    c.set(sensorService, p, warningInterfaceName, "WarningLow", 2.0);
    const std::string log = err.text();

    const auto sets = em.sets();
    ASSERT_EQ(sets.size(), 2u);
    // Matched by level and direction: the warning high 75 goes to Thresholds0, the critical high
    // 95 to Thresholds1.
    EXPECT_EQ(sets[0].interface, std::string(sensorConfigInterface) + ".Thresholds0");
    EXPECT_EQ(sets[0].property, "Value");
    EXPECT_EQ(sets[0].value, 75.0);
    EXPECT_EQ(sets[1].interface, std::string(sensorConfigInterface) + ".Thresholds1");
    EXPECT_EQ(sets[1].value, 95.0);
    EXPECT_THAT(log, HasSubstr("Thresholds2 not updated: Cannot translate type"));
    EXPECT_EQ(c.get<double>(sensorService, p, warningInterfaceName, "WarningLow"), 2.0)
        << "a write that reaches no configuration still holds on the sensor";
}

TEST_F(WriteBackTest, AFailedWriteBackKeepsTheNewThreshold)
{
    // No configuration manager at all: every GetAll fails, silently.
    SensorDaemon d;
    auto s = d.add("Probe", entries(), ReadGate::always);
    d.loop.start();
    Client c;
    const auto p = SensorDaemon::path("Probe");
    // Nobody owns the configuration manager's name on this bus, so the client's Set must succeed
    // without it.
    c.set(sensorService, p, warningInterfaceName, "WarningHigh", 70.0);
    EXPECT_EQ(c.get<double>(sensorService, p, warningInterfaceName, "WarningHigh"), 70.0);
    // The sensor may go while replies are still due; they never touch it.
    d.loop.onLoop([&] {
        // The list and `s` are the two owners known to the test, and both let go on the loop, so
        // the sensor is not taken down while the loop thread is handling a message for it.
        d.sensors.clear();
        s.reset();
        return 0;
    });
    Client other;
    // An error shows that the property left the bus with its sensor. The call also makes a round
    // trip through the daemon's loop, which is therefore still serving before the last check.
    EXPECT_NE(errorName([&] {
                  other.get<double>(sensorService, p, warningInterfaceName, "WarningHigh");
              }),
              "");
    EXPECT_EQ(d.loop.escaped(), "");
}

} // namespace
