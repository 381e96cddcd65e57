// DiscreteSensor on a private bus: states and SEL entries of a change, the
// starting values by sensor type, updateBitValue, outside writes and who may
// make them, and the sensor's D-Bus shape.

#include "dbus/connection.hpp"
#include "discrete/discrete_sensor.hpp"
#include "harness.hpp"
#include "sel_log_reader.hpp"
#include "testing/bus_client.hpp"
#include "testing/private_bus.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>

using namespace std::chrono_literals;
using Client = bmc::testing::BusClient;
using bmc::discrete::testing::Loop;
using bmc::discrete::testing::TempDir;
using bmc::testing::asNobody;
using bmc::testing::errorName;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr const char* service = "bmc.test.Discrete";
constexpr const char* valueIface = "xyz.openbmc_project.Sensor.Value";
constexpr const char* stateIface = "xyz.openbmc_project.Sensor.DiscreteState";
constexpr const char* propsIface = "xyz.openbmc_project.Sensor.Properties";
constexpr const char* assocIface = "xyz.openbmc_project.Association.Definitions";
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The smallest concrete sensor: built the way every sensor class builds
// itself, optionally storing a reading before its interfaces exist.
class TestSensor : public DiscreteSensor, public std::enable_shared_from_this<TestSensor>
{
public:
    // Order matters here. An early reading must arrive before createInterfaces, so that it takes
    // the path used when there is no bus object yet. The endpoint must be set before
    // createInterfaces too, to show up in the published association. setInitialProperties runs
    // last and may replace the early reading: type 5 ends at 0.0 after an early 3.0, while type 4
    // with event type 0x01 keeps it.
    TestSensor(const std::string& name, const std::string& path, int enabled,
               const DiscreteSensorProperties& properties, bmc::dbus::ObjectServer& server,
               uint8_t sensorType, std::optional<double> early = std::nullopt,
               const std::string& endpoint = "")
        : DiscreteSensor(name, path, enabled, properties), server_(server)
    {
        if (early) {
            updateValue(*early);
        }
        if (!endpoint.empty()) {
            associationEndpoint = endpoint;
        }
        createInterfaces(server_);
        setInitialProperties(sensorType);
    }
    // Runs only for a sensor whose constructor finished. If createInterfaces throws, just the base
    // class and members are destroyed.
    ~TestSensor() override { removeInterfaces(server_); }

private:
    // Held by reference and used again in the destructor, so the server has to outlive every
    // sensor built on it.
    bmc::dbus::ObjectServer& server_;
};

// Takes the reading mask first, then assertion and deassertion. The sensorType set here describes
// the sensor and ends up in its SEL records; the starting value follows the separate type handed
// to make().
DiscreteSensorProperties props(uint16_t readingMask, uint16_t assertionMask,
                               uint16_t deassertionMask, uint8_t eventType = 0x6F)
{
    DiscreteSensorProperties p;
    p.sensorType = 0x02;
    p.eventType = eventType;
    p.entityId = 0x07;
    p.entityInstance = 0x01;
    p.assertionMask = assertionMask;
    p.deassertionMask = deassertionMask;
    p.readingMask = readingMask;
    return p;
}

// One SEL entry in short: the offset and whether it is a deassertion.
struct Entry
{
    int offset;
    bool deassertion;
    bool operator==(const Entry&) const = default;
};

// Makes failed matches readable: GoogleTest prints {2, true} as D2 and {0, false} as A0.
std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    return os << (e.deassertion ? "D" : "A") << e.offset;
}

// The SEL log of the board root the test runs on.
std::vector<bmc::discrete::testing::SelEntry> selEntries()
{
    return bmc::discrete::testing::selEntries(std::getenv("BMC_SYSROOT"));
}

// Deleting the file empties the log. The result is ignored because there may be no file yet. It
// needs BMC_SYSROOT to be set, as the fixture does, because building a std::string from a null
// pointer is undefined.
void clearSel()
{
    std::remove((std::string(std::getenv("BMC_SYSROOT")) + "/var/log/ipmi_sel").c_str());
}

std::vector<Entry> shortEntries()
{
    std::vector<Entry> out;
    for (const auto& e : selEntries()) {
        // Byte 13 holds the offset; the top bit of byte 12 marks a deassertion and the other seven
        // bits are the event type. A record with 0x83 and 0x02 there becomes {2, true}.
        out.push_back({e.record[13], (e.record[12] & 0x80) != 0});
    }
    return out;
}

// Runs the sensors on a loop with their own bus name and talks to them through a separate client.
// The constructor sets the log root, the name and the object manager before the loop starts. After
// that, sensors are built, fed and released through onLoop, while the tests read results over the
// bus.
class DiscreteSensorTest : public ::testing::Test
{
protected:
    DiscreteSensorTest()
    {
        ::setenv("BMC_SYSROOT", root.path().c_str(), 1);
        loop.conn->requestName(service);
        server = std::make_unique<bmc::dbus::ObjectServer>(loop.conn);
        server->addManager("/");
        loop.start();
        clearSel();
    }
    ~DiscreteSensorTest() override
    {
        // By now the test body has dropped its own pointers, so clearing the vector releases the
        // last references. It happens on the loop and before stop(), because ~TestSensor still
        // withdraws interfaces from the server.
        loop.onLoop([this] {
            sensors.clear();
            return 0;
        });
        loop.stop();
        ::unsetenv("BMC_SYSROOT");
    }

    // Builds the sensor on the loop and hands back a shared pointer; the fixture keeps a second
    // one, so a test that wants the sensor gone has to release both. An exception from the
    // constructor reaches the caller, and the sensor is then not stored, because push_back comes
    // after construction.
    std::shared_ptr<TestSensor> make(const std::string& name, int enabled,
                                     const DiscreteSensorProperties& p, uint8_t type,
                                     std::optional<double> early = std::nullopt,
                                     const std::string& endpoint = "")
    {
        return loop.onLoop([&] {
            auto s = std::make_shared<TestSensor>(
                name, "/xyz/openbmc_project/sensors/test/" + bmc::discrete::escapeName(name),
                enabled, p, *server, type, early, endpoint);
            sensors.push_back(s);
            return s;
        });
    }

    template <typename T>
    T get(const std::string& path, const std::string& iface, const std::string& member)
    {
        return client.get<T>(service, path, iface, member);
    }

    // A nobody's client is let through the bus, so the daemon's own check
    // is what refuses it.
    bmc::testing::PrivateBus bus{{"<policy context=\"default\"><allow "
                                  "send_destination=\"bmc.test.Discrete\"/></policy>"}};
    // Where the event log writes.
    TempDir root;
    // Declared after the bus and the root, so both exist when the loop's connection is made and
    // are still there when it goes. The client comes last and is destroyed first.
    Loop loop;
    std::unique_ptr<bmc::dbus::ObjectServer> server;
    // Declared after the server, so any sensor still held is destroyed before the server it refers
    // to.
    std::vector<std::shared_ptr<TestSensor>> sensors;
    Client client;
};

// Readings fed through updateValue, one step at a time: the SEL entries of
// each step and the states after it.
TEST_F(DiscreteSensorTest, ChangedOffsetsAreLoggedAndPublished)
{
    // One reading with its expected outcome. The deasserted states are offsets that were asserted
    // and then cleared: they stay listed over later readings until the offset is asserted again,
    // and an offset that was never asserted does not appear.
    struct Step
    {
        double value;
        std::vector<Entry> entries;
        uint16_t asserted;
        uint16_t deasserted;
    };
    struct Case
    {
        const char* name;
        DiscreteSensorProperties properties;
        uint8_t sensorType;
        std::vector<Step> steps;
    };
    // In the worked example 5.0 is binary 101, so offsets 0 and 2 are asserted and logged; 1.0
    // then clears bit 2, which gives D2 and a deasserted state of 0x0004. The second case shows
    // that the reading mask decides which states are held and the other two masks only what is
    // logged. 32769.0 is 0x8001, yet only offset 0 counts. Negative, huge and NaN readings clear
    // all states, and 2.9 is cut to 2. Type 37 starts asserted, so its first 0.0 already logs D0.
    const std::vector<Case> cases{
        {"worked_example",
         props(0x0007, 0x0005, 0x0005),
         0,
         {{5.0, {{0, false}, {2, false}}, 0x0005, 0x0000}, {1.0, {{2, true}}, 0x0001, 0x0004}}},
        {"outside_assertion_mask",
         props(0x0003, 0x0001, 0x0000),
         0,
         {{2.0, {}, 0x0002, 0x0000},
          {0.0, {}, 0x0000, 0x0002},
          {1.0, {{0, false}}, 0x0001, 0x0002}}},
        {"offset_15_never_logged",
         props(0xFFFF, 0xFFFF, 0xFFFF),
         0,
         {{32769.0, {{0, false}}, 0x0001, 0x0000}, {0.0, {{0, true}}, 0x0000, 0x0001}}},
        {"presence_starts_asserted",
         props(0x0001, 0x0001, 0x0001),
         37,
         {{0.0, {{0, true}}, 0x0000, 0x0001}, {1.0, {{0, false}}, 0x0001, 0x0000}}},
        {"unrepresentable_values_hold_no_state",
         props(0x00FF, 0x00FF, 0x00FF),
         0,
         {{3.0, {{0, false}, {1, false}}, 0x0003, 0x0000},
          {-1.0, {{0, true}, {1, true}}, 0x0000, 0x0003},
          {3.0, {{0, false}, {1, false}}, 0x0003, 0x0000},
          {1e300, {{0, true}, {1, true}}, 0x0000, 0x0003},
          {nan, {}, 0x0000, 0x0003},
          {5e9, {}, 0x0000, 0x0003},
          {2.9, {{1, false}}, 0x0002, 0x0001}}},
        {"same_reading_twice",
         props(0x0003, 0x0003, 0x0003),
         0,
         {{2.0, {{1, false}}, 0x0002, 0x0000}, {2.0, {}, 0x0002, 0x0000}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sensor for each case, under its own name and thus its own path, since earlier
        // sensors stay on the bus until the fixture ends.
        auto sensor = make(c.name, 1, c.properties, c.sensorType);
        const std::string path = sensor->sensorPath();
        int n = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            // Emptied before each step, so that the comparison below sees only the entries of this
            // reading.
            clearSel();
            loop.onLoop([&] {
                sensor->updateValue(step.value);
                return 0;
            });
            EXPECT_THAT(shortEntries(), ::testing::ElementsAreArray(step.entries));
            EXPECT_EQ(get<uint16_t>(path, stateIface, "Asserted"), step.asserted);
            EXPECT_EQ(get<uint16_t>(path, stateIface, "Deasserted"), step.deasserted);
            // Value carries the reading as it was given, neither masked nor cut: 2.9 stays 2.9
            // though the states are those of 2.
            const double published = get<double>(path, valueIface, "Value");
            // NaN compares unequal to itself, so EXPECT_EQ would fail even when the right value
            // was published.
            if (std::isnan(step.value)) {
                EXPECT_TRUE(std::isnan(published));
            } else {
                EXPECT_EQ(published, step.value);
            }
        }
    }
}

TEST_F(DiscreteSensorTest, SelRecordCarriesTheSensorsDescription)
{
    // Event type 0x03 and sensor type 0x1B differ from the defaults in props(), so the record can
    // only match if it takes them from the sensor's own properties.
    auto p = props(0x0007, 0x0005, 0x0005, 0x03);
    p.sensorType = 0x1B;
    p.entityId = 0x03;
    p.entityInstance = 0x02;
    auto sensor = make("Cable 1", 1, p, 0);
    loop.onLoop([&] {
        // 4.0 has just bit 2 set, so this asserts offset 2 and the 0.0 after it clears it again:
        // two entries in that order.
        sensor->updateValue(4.0);
        sensor->updateValue(0.0);
        return 0;
    });
    const auto entries = selEntries();
    ASSERT_EQ(entries.size(), 2u);
    // Byte 10 is the sensor type, byte 12 the event type and byte 13 the offset. The second record
    // differs only in byte 12, where 0x03 with the deassertion bit 0x80 gives 0x83.
    EXPECT_THAT(entries[0].record, ElementsAre(0x01, 0x00, 0x02, 0, 0, 0, 0, 0x20, 0x00, 0x00, 0x1B,
                                               0x01, 0x03, 0x02, 0xFF, 0xFF));
    EXPECT_THAT(entries[1].record, ElementsAre(0x01, 0x00, 0x02, 0, 0, 0, 0, 0x20, 0x00, 0x00, 0x1B,
                                               0x01, 0x83, 0x02, 0xFF, 0xFF));
    // The log names the sensor in its escaped form, with the space turned into an underscore, and
    // so matches the last part of the path.
    EXPECT_EQ(entries[0].name, "Cable_1");
    EXPECT_EQ(entries[0].path, "/xyz/openbmc_project/sensors/test/Cable_1");
}

TEST_F(DiscreteSensorTest, StartingValueFollowsTheSensorType)
{
    struct Case
    {
        uint8_t type;
        uint8_t eventType;
        uint16_t readingMask;
        // A reading stored before the interfaces exist; empty for none.
        std::optional<double> early;
        double value;
        uint16_t asserted;
    };
    // The starting value is published whole and only the asserted states pass through the reading
    // mask: type 37 with mask 0 still shows 1.0 but asserts nothing. Type 4 depends on the event
    // type too: 0x6F and 0x0B start at 1.0, whereas 0x01 keeps what is stored, either 0.0 or the
    // early 3.0, which gives 0x0003. Type 12 starts at 64.0, which is bit 6 and so 0x0040.
    const std::vector<Case> cases{
        {2, 0x03, 0x00FF, {}, 1.0, 0x0001},   {8, 0x6F, 0x00FF, {}, 1.0, 0x0001},
        {13, 0x6F, 0x00FF, {}, 1.0, 0x0001},  {27, 0x6F, 0x00FF, {}, 1.0, 0x0001},
        {37, 0x6F, 0x00FF, {}, 1.0, 0x0001},  {37, 0x6F, 0x0000, {}, 1.0, 0x0000},
        {4, 0x6F, 0x00FF, {}, 1.0, 0x0001},   {4, 0x0B, 0x00FF, {}, 1.0, 0x0001},
        {4, 0x01, 0x00FF, {}, 0.0, 0x0000},   {4, 0x01, 0x00FF, 3.0, 3.0, 0x0003},
        {7, 0x6F, 0x0080, {}, 128.0, 0x0080}, {7, 0x6F, 0x0000, {}, 128.0, 0x0000},
        {12, 0x6F, 0x00FF, {}, 64.0, 0x0040}, {41, 0x6F, 0x0007, {}, 4.0, 0x0004},
        {5, 0x6F, 0x00FF, 3.0, 0.0, 0x0000},  {42, 0x6F, 0x00FF, {}, 0.0, 0x0000},
        {209, 0x6F, 0x00FF, {}, 0.0, 0x0000}, {255, 0x6F, 0x00FF, {}, 0.0, 0x0000},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " event " + std::to_string(c.eventType) +
                     " mask " + std::to_string(c.readingMask));
        // The running number keeps the names apart, since several cases share a type and a sensor
        // cannot take a path in use.
        auto sensor = make("start" + std::to_string(n++), 1,
                           props(c.readingMask, 0xFFFF, 0xFFFF, c.eventType), c.type, c.early);
        EXPECT_EQ(get<double>(sensor->sensorPath(), valueIface, "Value"), c.value);
        EXPECT_EQ(get<uint16_t>(sensor->sensorPath(), stateIface, "Asserted"), c.asserted);
        EXPECT_EQ(get<uint16_t>(sensor->sensorPath(), stateIface, "Deasserted"), 0);
    }
    EXPECT_TRUE(selEntries().empty()) << "starting states are not logged";
}

TEST_F(DiscreteSensorTest, UpdateBitValueSetsAndClearsOneBit)
{
    // The battery type starts at 4.0.
    auto sensor = make("bits", 1, props(0x00FF, 0x00FF, 0x00FF), 41);
    const std::string path = sensor->sensorPath();
    struct Step
    {
        // Only zero or not zero matters. NaN is not zero and sets the bit, while -0.0 equals zero
        // and clears it.
        double bitValue;
        uint16_t bit;
        double expected;
        uint16_t asserted;
    };
    // A bit the sensor cannot hold (16 and up) is refused and changes
    // nothing: it would not survive the next update, and bit 31 would make
    // the value negative.
    const std::vector<Step> steps{
        {1.0, 1, 6.0, 0x06},  {0.0, 2, 2.0, 0x02},      {1.0, 32, 2.0, 0x02},
        {1.0, 40, 2.0, 0x02}, {0.0, 65535, 2.0, 0x02},  {1.0, 16, 2.0, 0x02},
        {1.0, 31, 2.0, 0x02}, {1.0, 15, 32770.0, 0x02}, // offset 15 is held, not asserted
        {0.0, 15, 2.0, 0x02}, {1.0, 0, 3.0, 0x03},      {nan, 3, 11.0, 0x0B},
        {0.0, 1, 9.0, 0x09},  {-0.0, 0, 8.0, 0x08},
    };
    // Each step starts from the value the last one left, so the table cannot be reordered. From
    // 4.0, setting bit 1 gives 6.0 and clearing bit 2 gives 2.0; later, setting bit 3 on 3.0 gives
    // 11.0.
    for (const auto& s : steps) {
        SCOPED_TRACE("bit " + std::to_string(s.bit) + " value " + std::to_string(s.bitValue));
        const std::string error = errorName([&] {
            client.call(service, path, valueIface, "updateBitValue",
                        [&](sdbus::MethodCall& m) { m << s.bitValue << s.bit; });
        });
        // An empty name means that the call succeeded. Clearing a bit that is out of range is
        // refused just as setting it is.
        EXPECT_EQ(error, s.bit >= 16 ? "org.freedesktop.DBus.Error.InvalidArgs" : "");
        EXPECT_EQ(get<double>(path, valueIface, "Value"), s.expected);
        EXPECT_EQ(get<uint16_t>(path, stateIface, "Asserted"), s.asserted);
    }
    // Although these calls came from outside, updateBitValue does not count as an override; only a
    // write to Value does.
    EXPECT_FALSE(sensor->isOverridden());
}

// Two names that escape alike share one object path: the second sensor
// cannot go on the bus and its construction throws, so no daemon keeps (and
// polls) a sensor nobody sees; the first keeps its path and its readings.
TEST_F(DiscreteSensorTest, ASensorWhosePathIsTakenIsRefused)
{
    const std::string path = "/xyz/openbmc_project/sensors/test/Dup_Rail";
    // Type 2 starts at 1.0 and the second sensor's type 7 would start at 128.0, so the value read
    // below tells whose object is on the path.
    auto first = make("Dup Rail", 1, props(0x00FF, 0x0000, 0x0000), 2);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(make("Dup_Rail", 1, props(0x00FF, 0x0000, 0x0000), 7), bmc::discrete::NotOnBus);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("error initializing value interface\n"));
    EXPECT_EQ(get<double>(path, valueIface, "Value"), 1.0) << "the first sensor's start value";
    // A fresh reading must still reach the bus, which shows that the failed construction did not
    // take the first sensor's interfaces down with it.
    loop.onLoop([&] {
        first->updateValue(2.0);
        return 0;
    });
    EXPECT_EQ(get<double>(path, valueIface, "Value"), 2.0);
    EXPECT_EQ(get<uint16_t>(path, stateIface, "Asserted"), 0x0002);
}

TEST_F(DiscreteSensorTest, BeforeItsInterfacesASensorStoresValuesWhole)
{
    // Calls neither createInterfaces nor setInitialProperties, so the sensor stays in the state it
    // has before it goes on the bus.
    class Bare : public DiscreteSensor
    {
    public:
        using DiscreteSensor::DiscreteSensor;
    };
    Bare bare("early bird", "/xyz/openbmc_project/sensors/test/early", 1,
              props(0x00FF, 0x0001, 0x0000));
    ::testing::internal::CaptureStderr();
    // Without interfaces the bit number is ignored and 3.0 is stored as the whole value, rather
    // than bit 7 being set.
    bare.updateBitValue(3.0, 7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "early_bird : setting initial value before dbus object is created\n");
    EXPECT_EQ(bare.currentValue(), 3.0);
    // 3.0 has bits 0 and 1 set and the assertion mask 0x0001 leaves bit 0. The 6.0 below has bit 0
    // clear, so nothing remains.
    EXPECT_EQ(bare.asserted(), 0x0001) << "masked with the assertion mask";
    bare.updateValue(6.0);
    EXPECT_EQ(bare.currentValue(), 6.0);
    EXPECT_EQ(bare.asserted(), 0x0000);
    EXPECT_TRUE(selEntries().empty());
}

TEST_F(DiscreteSensorTest, AnOutsideWriteOverridesTheSensorForGood)
{
    struct Case
    {
        const char* name;
        double firstSet; // the sensor starts at 0.0
    };
    // Writing the value the sensor already has must override it as well, so the check cannot rest
    // on Value having changed.
    for (const auto& c : {Case{"override_new_value", 3.0}, Case{"override_same_value", 0.0}}) {
        SCOPED_TRACE(c.name);
        clearSel();
        auto sensor = make(c.name, 1, props(0x0003, 0x0003, 0x0003), 0);
        const std::string path = sensor->sensorPath();
        client.set(service, path, valueIface, "Value", c.firstSet);
        EXPECT_TRUE(sensor->isOverridden());

        // Both ways of updating are tried. If they still worked, 2.0 would be stored and bit 2
        // would then raise it to 6.0.
        loop.onLoop([&] {
            sensor->updateValue(2.0);
            return 0;
        });
        client.call(service, path, valueIface, "updateBitValue",
                    [](sdbus::MethodCall& m) { m << 1.0 << uint16_t{2}; });
        EXPECT_EQ(get<double>(path, valueIface, "Value"), c.firstSet)
            << "the sensor's own updates stop";

        // Outside writes still change the value and log.
        clearSel();
        client.set(service, path, valueIface, "Value", 1.0);
        EXPECT_EQ(get<double>(path, valueIface, "Value"), 1.0);
        EXPECT_EQ(get<uint16_t>(path, stateIface, "Asserted"), 0x0001);
        // Only the presence of an entry is checked, because the two cases differ: going from 3.0
        // to 1.0 clears bit 1, and going from 0.0 to 1.0 sets bit 0.
        EXPECT_FALSE(shortEntries().empty());
    }
}

TEST_F(DiscreteSensorTest, OnlyRootAndTheDaemonMayChangeASensor)
{
    auto sensor = make("guarded", 1, props(0x0003, 0x0003, 0x0003), 0);
    const std::string path = sensor->sensorPath();
    // asNobody reports 13 for a refused change, both for the property and for the method, and 0
    // for the read below, which stays open to all users.
    EXPECT_EQ(asNobody([&](Client& c) { c.set(service, path, valueIface, "Value", 3.0); }), 13);
    EXPECT_EQ(asNobody([&](Client& c) {
                  c.call(service, path, valueIface, "updateBitValue",
                         [](sdbus::MethodCall& m) { m << 1.0 << uint16_t{0}; });
              }),
              13);
    EXPECT_EQ(asNobody([&](Client& c) { c.get<double>(service, path, valueIface, "Value"); }), 0);
    // A refused call must leave no trace: the value is unchanged, the sensor still follows its own
    // readings and nothing is logged.
    EXPECT_EQ(get<double>(path, valueIface, "Value"), 0.0);
    EXPECT_FALSE(sensor->isOverridden());
    EXPECT_TRUE(selEntries().empty());
}

TEST_F(DiscreteSensorTest, ADisabledSensorIgnoresItsOwnUpdates)
{
    auto sensor = make("disabled", 0, props(0x0003, 0x0003, 0x0003), 0);
    const std::string path = sensor->sensorPath();
    EXPECT_EQ(get<uint8_t>(path, stateIface, "Enabled"), 0);
    // Updates to a disabled sensor are dropped, not kept for later, so the value has to be sent
    // again once it is enabled.
    loop.onLoop([&] {
        sensor->updateValue(1.0);
        sensor->updateBitValue(1.0, 1);
        return 0;
    });
    EXPECT_EQ(get<double>(path, valueIface, "Value"), 0.0);

    loop.onLoop([&] {
        sensor->setEnabled(1);
        sensor->updateValue(1.0);
        return 0;
    });
    EXPECT_EQ(get<uint8_t>(path, stateIface, "Enabled"), 1);
    EXPECT_EQ(get<double>(path, valueIface, "Value"), 1.0);
    // A single entry, A0, comes from the update after enabling. An A1 here would mean that the
    // dropped updateBitValue had taken effect after all.
    EXPECT_THAT(shortEntries(), ElementsAre(Entry{0, false}));
}

TEST_F(DiscreteSensorTest, BusShape)
{
    // Set up before the sensor is built, or its signals could pass unseen.
    client.watch("type='signal',sender='bmc.test.Discrete',member='InterfacesAdded'");
    auto sensor = make("Shape", 1, props(0x0003, 0x0001, 0x0002), 37);
    const std::string path = sensor->sensorPath();

    // Each interface is announced in a signal of its own, so one sensor gives four.
    ASSERT_TRUE(client.pumpUntil([&] { return client.seen.size() >= 4; }));
    std::vector<std::string> added;
    for (const auto& s : client.seen) {
        EXPECT_EQ(s.detail, path);
        // Fatal, because the next line indexes the vector.
        ASSERT_EQ(s.interfaces.size(), 1u);
        added.push_back(s.interfaces[0]);
    }
    EXPECT_THAT(added, ElementsAre(valueIface, propsIface, stateIface, assocIface));

    const std::string xml = client.introspect(service, path);
    for (const char* expected : {
             "<property name=\"MaxValue\" type=\"d\" access=\"read\"",
             "<property name=\"MinValue\" type=\"d\" access=\"read\"",
             "<property name=\"Value\" type=\"d\" access=\"readwrite\"",
             "<property name=\"SensorType\" type=\"y\" access=\"read\"",
             "<property name=\"EventType\" type=\"y\" access=\"read\"",
             "<property name=\"EntityId\" type=\"y\" access=\"read\"",
             "<property name=\"EntityInstance\" type=\"y\" access=\"read\"",
             "<property name=\"AssertionMask\" type=\"q\" access=\"read\"",
             "<property name=\"DeassertionMask\" type=\"q\" access=\"read\"",
             "<property name=\"ReadingMask\" type=\"q\" access=\"read\"",
             "<property name=\"Enabled\" type=\"y\" access=\"read\"",
             "<property name=\"Asserted\" type=\"q\" access=\"read\"",
             "<property name=\"Deasserted\" type=\"q\" access=\"read\"",
             "<property name=\"AssertedAlarm\" type=\"b\" access=\"read\"",
             "<property name=\"DeassertedAlarm\" type=\"b\" access=\"read\"",
             "<property name=\"Associations\" type=\"a(sss)\" access=\"read\"",
         }) {
        EXPECT_THAT(xml, HasSubstr(expected));
    }
    // Pins the argument order, value first and then bit, while leaving the white space of the
    // introspection text open.
    EXPECT_THAT(xml, ::testing::ContainsRegex("<method name=\"updateBitValue\">\\s*"
                                              "<arg type=\"d\" direction=\"in\"/>\\s*"
                                              "<arg type=\"q\" direction=\"in\"/>\\s*"
                                              "</method>"));

    using Assoc = std::vector<sdbus::Struct<std::string, std::string, std::string>>;
    auto assoc = get<Assoc>(path, assocIface, "Associations");
    ASSERT_EQ(assoc.size(), 1u);
    EXPECT_EQ(std::get<0>(assoc[0]), "chassis");
    EXPECT_EQ(std::get<1>(assoc[0]), "all_sensors");
    // With no endpoint given, the sensor is associated with the parent of its own path.
    EXPECT_EQ(std::get<2>(assoc[0]), "/xyz/openbmc_project/sensors/test");
    EXPECT_EQ(get<uint16_t>(path, propsIface, "DeassertionMask"), 0x0002);
    EXPECT_EQ(get<uint8_t>(path, propsIface, "EntityId"), 0x07);

    // A sensor class may associate its sensor with another inventory object.
    const std::string baseboard = "/xyz/openbmc_project/inventory/system/board/Baseboard_FRU";
    auto rot = make("ROT", 1, props(0x00FF, 0x00FF, 0x00FF), 209, std::nullopt, baseboard);
    EXPECT_EQ(std::get<2>(get<Assoc>(rot->sensorPath(), assocIface, "Associations").at(0)),
              baseboard);

    // Released, the sensor withdraws its interfaces in the same order.
    client.seen.clear();
    client.watch("type='signal',sender='bmc.test.Discrete',member='InterfacesRemoved'");
    // The vector and both local pointers have to go, all of them on the loop, for the destructors
    // to run there and withdraw the interfaces.
    loop.onLoop([&] {
        sensors.clear();
        sensor.reset();
        rot.reset();
        return 0;
    });
    // Two sensors with four interfaces each make eight signals. They share one list, so the loop
    // below picks out those of the first sensor by path.
    ASSERT_TRUE(client.pumpUntil([&] { return client.seen.size() >= 8; }));
    std::vector<std::string> removed;
    for (const auto& s : client.seen) {
        if (s.detail == path) {
            removed.push_back(s.interfaces.at(0));
        }
    }
    EXPECT_THAT(removed, ElementsAre(valueIface, propsIface, stateIface, assocIface));
}

// SEL entries and the state changes of one change come before the change
// of Value, for the sensor's own reading and for an outside write alike.
TEST_F(DiscreteSensorTest, StatesAndSelEntriesComeBeforeTheValue)
{
    // Type 37 starts at 1.0. Going to 2.0 clears bit 0 and sets bit 1, and going back does the
    // reverse, so each change logs two entries and alters Asserted, Deasserted and Value together.
    auto sensor = make("order", 1, props(0x0003, 0x0003, 0x0003), 37);
    const std::string path = sensor->sensorPath();
    client.watch("type='signal',sender='bmc.test.Discrete',member='PropertiesChanged'");
    // Notes how many SEL entries the log holds when a signal is handled, so that the count can be
    // tied to that signal afterwards.
    client.onSignal = [this](sdbus::Message&, bmc::testing::Signal& s) {
        s.note = std::to_string(bmc::discrete::testing::selEntries(root.path()).size());
    };

    struct Change
    {
        const char* how;
        double value;
        size_t entries;
    };
    // The sensor's own reading has to come first: the outside write overrides the sensor, and
    // later readings of its own would be ignored.
    for (const auto& change : {Change{"own reading", 2.0, 2}, Change{"outside write", 1.0, 2}}) {
        SCOPED_TRACE(change.how);
        client.seen.clear();
        clearSel();
        if (std::string(change.how) == "own reading") {
            loop.onLoop([&] {
                sensor->updateValue(change.value);
                return 0;
            });
        } else {
            client.set(service, path, valueIface, "Value", change.value);
        }
        ASSERT_TRUE(client.pumpUntil([&] { return client.seen.size() >= 3; }));
        std::vector<std::string> order;
        for (const auto& s : client.seen) {
            // Each property is announced in its own signal, which is what makes the order visible.
            ASSERT_EQ(s.changed.size(), 1u);
            order.push_back(s.changed.begin()->first);
        }
        EXPECT_THAT(order, ElementsAre("Asserted", "Deasserted", "Value"));
        EXPECT_EQ(client.seen[2].note, std::to_string(change.entries))
            << "the SEL entries were written before Value changed";
        EXPECT_EQ(client.seen[2].changed.at("Value").get<double>(), change.value);
    }
}

} // namespace
