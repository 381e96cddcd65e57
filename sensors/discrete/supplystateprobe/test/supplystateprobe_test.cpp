// supplystateprobe: what a status word means for each kind of sensor, the
// supply count of the power daemon, the status words read through the
// segment read (failures included), and the built daemon created by the
// power daemon's signal before any configuration.

#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "harness.hpp"
#include "in_process.hpp"
#include "sel_log_reader.hpp"
#include "supplystateprobe.hpp"
#include "testing/bus_client.hpp"
#include "testing/capture.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <atomic>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <segmem.h>
#include <tuple>

using namespace std::chrono_literals;
using bmc::discrete::testing::DaemonProcess;
using bmc::discrete::testing::FakeConfigManager;
using bmc::discrete::testing::Loop;
using bmc::supplystateprobe::Kind;
using bmc::testing::waitFor;
using ::testing::HasSubstr;

namespace {

constexpr const char* service = "xyz.openbmc_project.SupplyStateProbe";
constexpr const char* configIface = "xyz.openbmc_project.Configuration.PSUStatus";
constexpr const char* propsIface = "xyz.openbmc_project.Sensor.Properties";
const std::string board = "/xyz/openbmc_project/inventory/system/board/PSUStatus";

// The search resumes one character after each hit, not after its end, so overlapping matches would
// be counted too. Callers use it to know how many copies of a message the daemon has already
// printed.
int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Supplies are numbered from 1 here, while the status words are indexed from 0. pathOf(2,
// Kind::status) gives ".../sensors/PSU2_discrete/PSU2_Status": the supply number appears in the
// directory and again in the sensor's own name.
std::string pathOf(unsigned n, Kind kind)
{
    return "/xyz/openbmc_project/sensors/PSU" + std::to_string(n) + "_discrete/" +
           bmc::supplystateprobe::sensorName(n, kind);
}

// Calls readingOf directly, with no bus and no polling, so a failure here points at the bit logic
// alone.
TEST(Reading, EachKindReadsItsBitsOfTheWord)
{
    struct Case
    {
        uint16_t word;
        Kind kind;
        uint8_t enabled;
        double value;
    };
    // 0x0009 sets bits 0 and 3: the supply is present and its power-good has failed, so status
    // shows 9.0, presence 1.0 and pgFail 2.0. 0x8001 must give 32769.0; read as a signed 16-bit
    // number it would be negative. The last row, 0x0008, shows that enabled and value are worked
    // out separately: without the present bit pgFail is disabled, yet its value is still 2.0.
    const std::vector<Case> cases{
        {0x0001, Kind::status, 1, 1.0},     {0x0001, Kind::presence, 1, 1.0},
        {0x0001, Kind::pgFail, 1, 1.0},     {0x0009, Kind::status, 1, 9.0},
        {0x0009, Kind::presence, 1, 1.0},   {0x0009, Kind::pgFail, 1, 2.0},
        {0x0000, Kind::status, 0, 0.0},     {0x0000, Kind::presence, 1, 2.0},
        {0x0000, Kind::pgFail, 0, 1.0},     {0x8001, Kind::status, 1, 32769.0},
        {0x8001, Kind::presence, 1, 1.0},   {0x8001, Kind::pgFail, 1, 1.0},
        {0xFFFF, Kind::status, 1, 65535.0}, {0x0008, Kind::pgFail, 0, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(bmc::supplystateprobe::sensorName(1, c.kind) + " word " +
                     std::to_string(c.word));
        const auto r = bmc::supplystateprobe::readingOf(c.kind, c.word);
        EXPECT_EQ(r.enabled, c.enabled);
        EXPECT_EQ(r.value, c.value);
    }
}

TEST(SupplyCount, TheWholeCountIsCheckedAndCappedAtTwo)
{
    struct Case
    {
        const char* name;
        std::optional<uint64_t> count;
        int supplies;
        bool note;
    };
    // The large counts catch a narrowing made before the comparison. 2^32+1 cut to 32 bits would
    // pass as 1, 2^31 would turn negative in an int, and the low 32 bits of 2^63 are 0. Each of
    // them must end as 2 supplies with a note.
    const std::vector<Case> cases{
        {"zero", 0, 0, false},
        {"one", 1, 1, false},
        {"two", 2, 2, false},
        {"three", 3, 2, true},
        {"2^32+1_is_not_1", (uint64_t{1} << 32) + 1, 2, true},
        {"2^31_is_not_negative", uint64_t{1} << 31, 2, true},
        {"2^63", uint64_t{1} << 63, 2, true},
        {"absent", std::nullopt, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Owner is there in each case, so "absent" means a reply that has other properties but no
        // PSUCount, not an empty reply.
        bmc::discrete::PropertyMap reply{{"Owner", sdbus::Variant(std::string("x"))}};
        if (c.count) {
            reply["PSUCount"] = sdbus::Variant(*c.count);
        }
        const auto got = bmc::supplystateprobe::supplyCount(reply);
        EXPECT_EQ(got.count, c.supplies);
        EXPECT_EQ(!got.note.empty(), c.note) << got.note;
        if (c.note) {
            EXPECT_EQ(got.note, "PSUCount " + std::to_string(*c.count) +
                                    " is above 2: only PSU1 and PSU2 have a status word");
        }
    }
    // The value 2 would be in range, so only the int32_t type can be the cause of the exception.
    bmc::discrete::PropertyMap wrong{{"PSUCount", sdbus::Variant(int32_t{2})}};
    EXPECT_THROW(bmc::supplystateprobe::supplyCount(wrong), std::runtime_error);
}

// The power daemon's object as this daemon reads it; `count` of a type T
// (nothing: no PSUCount at all).
class PowerService
{
public:
    // T is deduced from the optional, so callers write std::optional<uint64_t>(2); a plain 2 would
    // not match. The type matters because PSUCount is registered with it, and supplyCount accepts
    // only the unsigned 64-bit one.
    template <typename T>
    explicit PowerService(std::optional<T> count)
    {
        server = std::make_unique<bmc::dbus::ObjectServer>(loop.conn);
        iface = server->addInterface("/xyz/openbmc_project/powerd", "xyz.openbmc_project.powerd");
        iface->registerProperty<int32_t>("maxSlotNum", 6, bmc::dbus::Perm::writable);
        iface->registerProperty<std::string>("Owner", "", bmc::dbus::Perm::writable);
        if (count) {
            iface->registerProperty<T>("PSUCount", *count, bmc::dbus::Perm::writable);
        }
        iface->initialize();
        // The name is requested after the interface is initialized, so a daemon that acts on the
        // name's arrival finds the object already there.
        loop.conn->requestName("xyz.openbmc_project.powerd");
        loop.start();
    }
    ~PowerService()
    {
        // The name is free once this returns: a successor may take it at
        // once.
        loop.onLoop([&] {
            iface.reset();
            server.reset();
            loop.conn->bus().releaseName("xyz.openbmc_project.powerd");
            return 0;
        });
        // Stopped last, since the teardown above has to run on the loop.
        loop.stop();
    }
    // A Set of Owner: PropertiesChanged, as a client's write makes it.
    void change(const std::string& owner)
    {
        // The property is written on the loop rather than from the test's own thread, because the
        // loop is already serving the object.
        loop.onLoop([&] { return iface->setProperty("Owner", owner); });
    }

    // Declared first and so destroyed last: server is built on this loop's connection, and iface
    // comes from server.
    Loop loop;
    std::unique_ptr<bmc::dbus::ObjectServer> server;
    std::shared_ptr<bmc::dbus::Interface> iface;
};

// Status words as the segment read gives them, with failures on demand.
struct Segment
{
    // Offset 252 selects words[0] and 254 selects words[1], by (offset - 252) / 2. Another offset
    // or a length other than 2 returns 1 and leaves the buffer alone, as an ordered failure does.
    // Failed reads count in reads as well, which lets a test wait for a number of failed polls.
    int read(void* buffer, int offset, int length)
    {
        std::lock_guard lock(mutex);
        ++reads;
        if (failing || length != 2 || (offset != 252 && offset != 254)) {
            return 1;
        }
        const uint16_t word = words[(offset - 252) / 2];
        auto* bytes = static_cast<uint8_t*>(buffer);
        // Low byte first: 0x8001 is stored as 0x01, 0x80.
        bytes[0] = static_cast<uint8_t>(word & 0xFF);
        bytes[1] = static_cast<uint8_t>(word >> 8);
        return 0;
    }
    // Both words and the failure flag change under one lock, so a poll sees either the old state
    // or the new one, not a mixture. As fail defaults to false, a plain set() also ends an earlier
    // failure.
    void set(uint16_t first, uint16_t second, bool fail = false)
    {
        std::lock_guard lock(mutex);
        words[0] = first;
        words[1] = second;
        failing = fail;
    }
    int readCount()
    {
        std::lock_guard lock(mutex);
        return reads;
    }

    std::mutex mutex;
    uint16_t words[2] = {0, 0};
    bool failing = false;
    int reads = 0;
};

class SupplyStateProbeTest : public bmc::discrete::testing::SensorTest
{
protected:
    // 5 s polls in 50 ms.
    SupplyStateProbeTest() : SensorTest(service, "", "0.01") {}

    double value(unsigned n, Kind kind) { return valueAt(pathOf(n, kind)); }
    uint8_t enabled(unsigned n, Kind kind) { return enabledAt(pathOf(n, kind)); }
    // Enabled and value must both match in the same attempt, and attempts repeat because a new
    // word shows only after the next poll. Comparing doubles with == is exact here, as a 16-bit
    // word has an exact double.
    bool shows(unsigned n, Kind kind, uint8_t on, double expected)
    {
        return bmc::discrete::testing::waitForSensor(
            [&] { return enabled(n, kind) == on && value(n, kind) == expected; });
    }
};

// Runs the daemon object inside the test process, with Segment in place of shared memory, so that
// a test can change the words and make reads fail while the sensors poll.
class Factory : public SupplyStateProbeTest
{
protected:
    // A daemon reading `segment`, its sensors created; what it printed.
    std::string create(const std::string& path = "")
    {
        // ThreeSensorsForEachCountedSupply calls create() once for each case, so release() comes
        // before a new daemon is put in place. A PowerService has to exist by then: without the
        // power daemon on the bus, createSensorsOnce puts the creation off and the sensor map
        // stays empty.
        in.release();
        in.daemon = std::make_unique<SupplyStateProbeDaemon>(
            [this](void* b, int o, int l) { return segment.read(b, o, l); });
        // The capture begins just before the creation, so the returned text holds what the
        // creation printed and nothing from the setup.
        bmc::testing::CapturedOutput err(2);
        in.onLoop([&] {
            in.daemon->createSensorsOnce(in.loop.io, *in.server, *in.loop.conn, path);
            return 0;
        });
        return err.text();
    }
    std::size_t sensorCount() const { return in.daemon->allSensors().size(); }

    // Declared before in, so it is destroyed after it: the daemon's read function captures this
    // fixture and uses segment for as long as its sensors poll.
    Segment segment;
    bmc::discrete::testing::InProcess<SupplyStateProbeDaemon> in{service};
};

TEST_F(Factory, ThreeSensorsForEachCountedSupply)
{
    struct Case
    {
        const char* name;
        std::optional<uint64_t> count;
        std::size_t sensors;
        std::vector<const char*> printed;
    };
    // Three sensors for each supply: PSUCount 1 gives 3 and 2 gives 6. A larger count is capped at
    // 2 and also gives 6, but prints the note from supplyCount.
    const std::vector<Case> cases{
        {"zero", 0, 0, {}},
        {"one", 1, 3, {}},
        {"two", 2, 6, {}},
        {"three", 3, 6, {"PSUCount 3 is above 2: only PSU1 and PSU2 have a status word\n"}},
        {"2^32+1", (uint64_t{1} << 32) + 1, 6, {"PSUCount 4294967297 is above 2"}},
        {"2^63", uint64_t{1} << 63, 6, {"PSUCount 9223372036854775808 is above 2"}},
        {"absent", std::nullopt, 6, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop. Its destructor gives up the bus name, so the next case
        // can claim it with another count.
        PowerService power(c.count);
        const std::string printed = create();
        EXPECT_EQ(sensorCount(), c.sensors);
        for (const char* p : c.printed) {
            EXPECT_THAT(printed, HasSubstr(p));
        }
        // With a count of 0 there is no sensor path to ask. Elsewhere EntityInstance is the supply
        // number counted from 1, and PSU2 is asked only when six sensors exist.
        if (c.sensors > 0) {
            EXPECT_EQ(
                client.get<uint8_t>(service, pathOf(1, Kind::pgFail), propsIface, "EntityInstance"),
                1);
        }
        if (c.sensors == 6) {
            EXPECT_EQ(
                client.get<uint8_t>(service, pathOf(2, Kind::status), propsIface, "EntityInstance"),
                2);
        }
    }
}

TEST_F(Factory, TheWordsOfBothSuppliesDriveTheirSensors)
{
    PowerService power(std::optional<uint64_t>(2));
    // Set before the creation, so that the first poll already reads these words: PSU1 present,
    // PSU2 present with a power-good failure.
    segment.set(0x0001, 0x0009);
    create();
    struct Expect
    {
        unsigned n;
        Kind kind;
        uint8_t enabled;
        double value;
    };
    const std::vector<Expect> first{
        {1, Kind::status, 1, 1.0}, {1, Kind::presence, 1, 1.0}, {1, Kind::pgFail, 1, 1.0},
        {2, Kind::status, 1, 9.0}, {2, Kind::presence, 1, 1.0}, {2, Kind::pgFail, 1, 2.0},
    };
    for (const auto& e : first) {
        SCOPED_TRACE(bmc::supplystateprobe::sensorName(e.n, e.kind));
        EXPECT_TRUE(shows(e.n, e.kind, e.enabled, e.value));
    }

    // PSU1 leaves: its status and power-good sensors are disabled and keep
    // their last values; PSU2's word is read as unsigned.
    segment.set(0x0000, 0x8001);
    EXPECT_TRUE(shows(1, Kind::presence, 1, 2.0));
    // For the word 0 readingOf gives a status of 0.0, so the 1.0 expected here can only be the
    // value kept from before. For pgFail the kept value and the computed one are both 1.0.
    EXPECT_TRUE(shows(1, Kind::status, 0, 1.0));
    EXPECT_TRUE(shows(1, Kind::pgFail, 0, 1.0));
    EXPECT_TRUE(shows(2, Kind::status, 1, 32769.0));
    EXPECT_TRUE(shows(2, Kind::pgFail, 1, 1.0));
}

TEST_F(Factory, AFailedReadPublishesNothingAndANeverReadSupplyStaysDisabled)
{
    PowerService power(std::optional<uint64_t>(2));
    // The words say "present" while the reads fail, so the sensors have to stay at 0 because of
    // the failure and not because of what the segment holds.
    segment.set(0x0001, 0x0001, true);
    bmc::testing::CapturedOutput err(2);
    create();
    // Each of the six sensors reads by itself and reports each failure, so twelve messages amount
    // to two rounds of polls.
    ASSERT_TRUE(err.waitFor("Error reading shared memory for psu status\n", 12));
    for (unsigned n : {1u, 2u}) {
        for (Kind kind : {Kind::status, Kind::presence, Kind::pgFail}) {
            SCOPED_TRACE(bmc::supplystateprobe::sensorName(n, kind));
            EXPECT_EQ(enabled(n, kind), 0) << "never read: not known to be absent";
            EXPECT_EQ(value(n, kind), 0.0) << "nor to be present";
        }
    }

    // Each sensor reads on its own: wait for every one the failure below
    // must leave as it is.
    segment.set(0x0001, 0x0009);
    EXPECT_TRUE(shows(2, Kind::pgFail, 1, 2.0));
    EXPECT_TRUE(shows(1, Kind::status, 1, 1.0));
    EXPECT_TRUE(shows(1, Kind::presence, 1, 1.0));
    EXPECT_TRUE(shows(2, Kind::status, 1, 9.0));
    segment.set(0x0000, 0x0000, true);
    // Taken after the failure is switched on, so the twelve further reads, about two for each
    // sensor, all fail. The zero words behind them would turn presence to 2.0 and disable status
    // if they were taken.
    const auto reads = segment.readCount();
    ASSERT_TRUE(waitFor([&] { return segment.readCount() >= reads + 12; }));
    EXPECT_EQ(enabled(1, Kind::status), 1);
    EXPECT_EQ(value(1, Kind::presence), 1.0) << "a failed read is no absence";
    EXPECT_EQ(value(2, Kind::status), 9.0);
}

// The built daemon, started as the controller starts it, on a board root
// of its own (the status words in shared memory).
class Daemon : public SupplyStateProbeTest
{
protected:
    void TearDown() override { built.finish(); }
    // The process gets its own board root and the 0.01 time scale through its environment, so a 5
    // s poll comes every 50 ms as in the other tests. Shared memory, bus objects and configuration
    // that the daemon should find at startup have to be prepared before this call.
    DaemonProcess& start()
    {
        return built.start({{"BMC_SYSROOT", root.path()}, {"BMC_TIME_SCALE", "0.01"}});
    }
    // A path that is not served makes the read throw sdbus::Error, which is taken as "no such
    // sensor"; the value itself is not used.
    bool exists(const std::string& path)
    {
        try {
            valueAt(path);
            return true;
        } catch (const sdbus::Error&) {
            return false;
        }
    }
    // One write of four bytes covers both supplies, PSU1 at 252 and PSU2 at 254, each low byte
    // first: words(0x0001, 0x0009) writes 01 00 09 00.
    void words(uint16_t first, uint16_t second)
    {
        const uint8_t bytes[4] = {
            static_cast<uint8_t>(first & 0xFF), static_cast<uint8_t>(first >> 8),
            static_cast<uint8_t>(second & 0xFF), static_cast<uint8_t>(second >> 8)};
        // A failed ASSERT in a helper returns from the helper only; the calling test is marked as
        // failed but runs on.
        ASSERT_EQ(Quor_shm_memwrite(16, const_cast<uint8_t*>(bytes), 252, 4), 0);
    }

    bmc::discrete::testing::BoardRoot root;
    bmc::discrete::testing::BuiltDaemon built{"SUPPLYSTATEPROBE"};
};

TEST_F(Daemon, ThePowerDaemonsSignalCreatesTheSensorsBeforeAnyConfiguration)
{
    words(0x0001, 0x0009);
    PowerService power(std::optional<uint64_t>(2));
    auto& daemon = start();
    ASSERT_TRUE(waitFor([&] { return client.hasOwner(service); })) << daemon.output();
    // The daemon owns its name a moment before its power match is in: the
    // signal is sent again until it is taken.
    int changes = 0;
    // The counter gives Owner a new value in each attempt, so each one is a real change of the
    // property. The inner wait leaves the daemon 200 ms to settle and create its sensors before
    // the signal is sent again.
    ASSERT_TRUE(waitFor([&] {
        power.change(std::to_string(++changes));
        return waitFor([&] { return client.hasOwner(service) && exists(pathOf(1, Kind::status)); },
                       200ms);
    })) << daemon.output();
    EXPECT_TRUE(shows(2, Kind::pgFail, 1, 2.0)) << daemon.output();
    EXPECT_THAT(daemon.output(), HasSubstr("Properties were not configured\n"));
    // The status sensors keep the built-in description.
    const auto status = pathOf(1, Kind::status);
    EXPECT_EQ(client.get<uint8_t>(service, status, propsIface, "SensorType"), 0x08);
    EXPECT_EQ(client.get<uint16_t>(service, status, propsIface, "ReadingMask"), 0x034F);

    // The configuration that comes later changes nothing.
    config.addInterface(board, configIface, {{"Name", std::string("PSUStatus")}});
    // Both values differ from the built-in ones, 0x08 and 0x034F, so the SensorType read below
    // would be 0x09 if the late configuration were applied.
    config.addInterface(board, std::string(configIface) + ".Properties0",
                        {{"SensorType", uint64_t{0x09}}, {"ReadingMask", uint64_t{0x0001}}});
    config.emitChanged(board, configIface);
    EXPECT_TRUE(daemon.waitOutput("timer is called\nReturning from here \n")) << daemon.output();
    EXPECT_EQ(client.get<uint8_t>(service, status, propsIface, "SensorType"), 0x08);

    // Nor does another signal of the power daemon.
    const auto before = count(daemon.output(), "Returning from here \n");
    power.change("you");
    EXPECT_TRUE(daemon.waitOutput("Returning from here \n", before + 1)) << daemon.output();
    EXPECT_EQ(daemon.waitExit(0ms), -1) << "still running";
}

// The sensors start unknown: the first words read are their starting
// state, with no entry, whatever the supplies hold; only what changes
// after them is recorded, once.
TEST_F(Daemon, TheFirstWordsReadAreTheStartingStateAndOnlyChangesAreRecorded)
{
    // PSU2 starts with a power-good failure, so an entry written for the starting state would be
    // noticed.
    words(0x0001, 0x0009);
    PowerService power(std::optional<uint64_t>(2));
    config.addInterface(board, configIface, {{"Name", std::string("PSUStatus")}});
    auto& daemon = start();
    using Shown = std::tuple<unsigned, Kind, double>;
    for (const auto& [n, kind, v] :
         {Shown{1, Kind::status, 1.0}, Shown{1, Kind::pgFail, 1.0}, Shown{2, Kind::status, 9.0},
          Shown{2, Kind::presence, 1.0}, Shown{2, Kind::pgFail, 2.0}}) {
        EXPECT_TRUE(shows(n, kind, 1, v)) << daemon.output();
    }
    // The status sensor's asserted states are the word itself: 0x0009 means offsets 0 and 3.
    EXPECT_EQ(client.get<uint16_t>(service, pathOf(2, Kind::status),
                                   "xyz.openbmc_project.Sensor.DiscreteState", "Asserted"),
              0x0009);
    EXPECT_EQ(bmc::discrete::testing::selLines(root.path()), std::vector<std::string>{});

    // PSU2's power is good again: its status deasserts offset 3, its
    // power-good sensor asserts offset 0.
    words(0x0001, 0x0001);
    EXPECT_TRUE(shows(2, Kind::status, 1, 1.0)) << daemon.output();
    EXPECT_TRUE(shows(2, Kind::pgFail, 1, 1.0)) << daemon.output();
    ASSERT_TRUE(
        waitFor([&] { return bmc::discrete::testing::selEntries(root.path()).size() >= 2; }));
    std::map<std::string, std::pair<uint8_t, uint8_t>> recorded; // direction/type, offset
    for (const auto& e : bmc::discrete::testing::selEntries(root.path())) {
        // In an IPMI event record byte 12 holds the direction in bit 7 and the event type below
        // it, and byte 13 the offset. PSU2's status loses bit 3, a deassertion of type 0x6F: 0x80
        // + 0x6F = 0xEF, offset 3. Its power-good sensor goes from 2.0 to 1.0, an assertion of
        // type 0x03 at offset 0.
        recorded[e.name] = {e.record[12], e.record[13]};
    }
    EXPECT_EQ(recorded, (std::map<std::string, std::pair<uint8_t, uint8_t>>{
                            {"PSU2_Status", {0xEF, 3}}, {"PSU2_PG_FAIL", {0x03, 0}}}));
    // The map keeps one record for each name, so a second entry for the same sensor would not show
    // in it; the plain count does show it.
    EXPECT_EQ(bmc::discrete::testing::selEntries(root.path()).size(), 2u);
}

TEST_F(Daemon, APowerDaemonThatComesLaterIsWaitedFor)
{
    words(0x0001, 0x0001);
    config.addInterface(board, configIface, {{"Name", std::string("PSUStatus")}});
    auto& daemon = start();
    // Waiting for this message makes sure that the creation was tried without the power daemon.
    // Only then does PowerService appear, so the sensors below come from the delayed creation.
    EXPECT_TRUE(daemon.waitOutput("xyz.openbmc_project.powerd is not on the bus: the PSU sensors "
                                  "are created when it comes\n"))
        << daemon.output();
    PowerService power(std::optional<uint64_t>(1));
    EXPECT_TRUE(shows(1, Kind::presence, 1, 1.0)) << daemon.output();
    EXPECT_FALSE(exists(pathOf(2, Kind::status))) << "PSUCount 1";
    EXPECT_EQ(daemon.waitExit(0ms), -1) << "still running";
}

// Unlike an absent power daemon, which is waited for, one that owns its name but fails the call is
// fatal: readPsuCount throws sdbus::Error and the process ends with exit code 1.
TEST_F(Daemon, APowerDaemonThatAnswersWithAnErrorEndsItWithAFailure)
{
    // The name without the power object: GetAll fails.
    Loop squatter;
    squatter.conn->requestName("xyz.openbmc_project.powerd");
    squatter.start();
    config.addInterface(board, configIface, {{"Name", std::string("PSUStatus")}});
    auto& daemon = start();
    EXPECT_EQ(daemon.waitExit(), 1) << daemon.output();
    EXPECT_THAT(daemon.output(), HasSubstr("Exception Type:"));
}

} // namespace
