// liftcardprobe: the riser groups of the configuration, read once into the
// two sensors (unfitted, present, unreadable, not configured), and the
// built daemon on a private bus with a simulated board.

#include "harness.hpp"
#include "in_process.hpp"
#include "liftcardprobe.hpp"
#include "testing/bus_client.hpp"
#include "testing/capture.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pinmap/pinmap.hpp>
#include <sdbus-c++/sdbus-c++.h>

using namespace std::chrono_literals;
using bmc::discrete::testing::DaemonProcess;
using bmc::discrete::testing::FakeConfigManager;
using bmc::discrete::testing::FakeProperties;
using bmc::testing::waitFor;
using ::testing::HasSubstr;

namespace {

constexpr const char* service = "xyz.openbmc_project.LiftCardProbe";
constexpr const char* configIface = "xyz.openbmc_project.Configuration.LiftCardProbes";
constexpr const char* propsIface = "xyz.openbmc_project.Sensor.Properties";
const std::string sensors = "/xyz/openbmc_project/sensors/liftCardProbe/";
const std::string board = "/xyz/openbmc_project/inventory/system/board/LiftCards";

// The pin-num of MM_RISER1_TYPE in the map below, and it must stay equal to it: the failing case
// breaks the read by this number, not by the group's name.
constexpr int riser1Number = 1798;

// The board knows only these two groups, which is what makes NO_SUCH_GROUP unreadable in the
// unknown_group case.
constexpr const char* pinMap = R"([
  {"pin-name": "MM_RISER1_TYPE", "pin-control-type": "cpld", "pin-num": 1798, "byteAccess": 2},
  {"pin-name": "MM_RISER2_TYPE", "pin-control-type": "cpld", "pin-num": 1799, "byteAccess": 2}
])";

// A board root of its own, the process's path root while it lives.
class Board : public bmc::discrete::testing::BoardRoot
{
public:
    Board() : BoardRoot(pinMap) {}

    // ASSERT_EQ returns from this function only, so after a failed write the test is marked as
    // failed but its body runs on.
    void group(const char* name, int value) { ASSERT_EQ(BMC_WriteToGroup(name, value), 0) << name; }
};

FakeProperties group(const char* name)
{
    return {{"cpldGroup", std::string(name)}};
}

// Entry i of risers becomes the interface ending in .LiftCardProbe and i. An entry of nullopt
// leaves that interface out, as for a riser that is not configured.
void publish(FakeConfigManager& config, const std::string& path,
             const std::vector<std::optional<FakeProperties>>& risers)
{
    config.addIndexed(path, configIface, "LiftCards", ".LiftCardProbe", risers);
}

class LiftCardProbeTest : public bmc::discrete::testing::SensorTest
{
protected:
    LiftCardProbeTest() : SensorTest(service, sensors) {}
};

// Runs the daemon class inside the test process and calls its creation step directly, so that a
// test can look at allSensors() as well as at the bus.
class Factory : public LiftCardProbeTest
{
protected:
    // createSensorsOnce works once per daemon, so every call starts with a renewed one. Descriptor
    // 2 is captured while the sensors are made, and its text is returned for comparison with the
    // expected messages.
    std::string create(const std::string& path)
    {
        auto& daemon = in.renew();
        bmc::testing::CapturedOutput err(2);
        in.onLoop([&] {
            daemon.createSensorsOnce(*in.server, *in.loop.conn, path);
            return 0;
        });
        return err.text();
    }

    bmc::discrete::testing::InProcess<LiftCardProbeDaemon> in{service};
};

// Every case has riser 1's group at 0 and riser 2's at 3, and varies only the configuration or
// whether riser 1 can be read. One riser's trouble must leave the other's sensor as it would have
// been.
TEST_F(Factory, EachRiserIsReadOnceFromItsOwnGroup)
{
    // In the expectations the asserted bits follow the value, not enabled: 4.0 goes with 0x0004
    // and 1.0 with 0x0001, also for an unreadable group whose enabled is 0.
    struct Sensor
    {
        uint8_t enabled;
        double value;
        uint16_t asserted;
    };
    // The map expected names exactly the sensors that must exist. The texts in printed must each
    // appear, but further output does not fail the case.
    struct Case
    {
        const char* name;
        std::vector<std::optional<FakeProperties>> risers;
        bool failRiser1;
        std::map<std::string, Sensor> expected;
        std::vector<const char*> printed;
    };
    const std::vector<Case> cases{
        {"unfitted_and_present",
         {group("MM_RISER1_TYPE"), group("MM_RISER2_TYPE")},
         false,
         {{"Riser1", {4, 4.0, 0x0004}}, {"Riser2", {1, 1.0, 0x0001}}},
         {}},
        {"group_read_fails",
         {group("MM_RISER1_TYPE"), group("MM_RISER2_TYPE")},
         true,
         {{"Riser1", {0, 1.0, 0x0001}}, {"Riser2", {1, 1.0, 0x0001}}},
         {"Riser1 group MM_RISER1_TYPE cannot be read: presence unknown\n"}},
        {"second_without_its_group",
         {group("MM_RISER1_TYPE"), FakeProperties{{"Name", std::string("x")}}},
         false,
         {{"Riser1", {4, 4.0, 0x0004}}},
         {"xyz.openbmc_project.Configuration.LiftCardProbes.LiftCardProbe1 skipped: cpldGroup "
          "is missing\n"}},
        {"group_of_another_type",
         {FakeProperties{{"cpldGroup", uint64_t{1798}}}, group("MM_RISER2_TYPE")},
         false,
         {{"Riser2", {1, 1.0, 0x0001}}},
         {"LiftCardProbe0 skipped: cpldGroup has the wrong type (t, not s)\n"}},
        {"first_not_configured",
         {std::nullopt, group("MM_RISER2_TYPE")},
         false,
         {{"Riser2", {1, 1.0, 0x0001}}},
         {"gpio Properties were not configured\n"}},
        {"unknown_group",
         {group("MM_RISER1_TYPE"), group("NO_SUCH_GROUP")},
         false,
         {{"Riser1", {4, 4.0, 0x0004}}, {"Riser2", {0, 1.0, 0x0001}}},
         {"Riser2 group NO_SUCH_GROUP cannot be read: presence unknown\n"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A board for each case, so that the read failure set in one does not carry over to the
        // next.
        Board hw;
        hw.group("MM_RISER1_TYPE", 0);
        // A value other than 1 shows that presence means any positive reading.
        hw.group("MM_RISER2_TYPE", 3);
        if (c.failRiser1) {
            // Comes after the writes, because group() asserts that each of them succeeded.
            hw.fail(riser1Number);
        }
        // A fresh object path for each case: LiftCards0, LiftCards1 and so on.
        const std::string path = board + std::to_string(n++);
        publish(config, path, c.risers);
        const std::string printed = create(path);
        for (const char* p : c.printed) {
            EXPECT_THAT(printed, HasSubstr(p));
        }
        // Catches a sensor that should not be there, such as one for a skipped riser; the loop
        // below looks up only the expected names.
        EXPECT_EQ(in.daemon->allSensors().size(), c.expected.size());
        for (const auto& [name, s] : c.expected) {
            SCOPED_TRACE(name);
            EXPECT_EQ(enabled(name), s.enabled);
            EXPECT_EQ(value(name), s.value);
            EXPECT_EQ(asserted(name), s.asserted);
        }
        // The daemon is let go while its board still exists, and the configuration is emptied for
        // the next case.
        in.release();
        config.clear();
    }
}

// The daemon fills one shared properties struct for both risers. This shows that each sensor keeps
// its own instance number and that riser 2's does not replace riser 1's.
TEST_F(Factory, EntityInstancesAreTheRiserNumbers)
{
    Board hw;
    hw.group("MM_RISER2_TYPE", 3);
    publish(config, board, {group("MM_RISER1_TYPE"), group("MM_RISER2_TYPE")});
    create(board);
    for (const auto& [name, instance] :
         std::map<std::string, uint8_t>{{"Riser1", 1}, {"Riser2", 2}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(client.get<uint8_t>(service, sensors + name, propsIface, "EntityInstance"),
                  instance);
        EXPECT_EQ(client.get<uint8_t>(service, sensors + name, propsIface, "SensorType"), 0x1B);
        EXPECT_EQ(client.get<uint16_t>(service, sensors + name, propsIface, "ReadingMask"), 0x000F);
    }
}

// Needs neither bus nor board, as groupOf works on a plain property map. The lengths 64 and 65 sit
// on both sides of the limit, and a reason is given exactly when no group is.
TEST(GroupName, AnOverlongOrEmptyNameIsRefused)
{
    for (const auto& [name, taken] :
         std::vector<std::pair<std::string, bool>>{{"MM_RISER1_TYPE", true},
                                                   {"", false},
                                                   {std::string(64, 'A'), true},
                                                   {std::string(65, 'A'), false}}) {
        SCOPED_TRACE(name.size());
        const auto choice = bmc::liftcardprobe::groupOf({{"cpldGroup", sdbus::Variant(name)}});
        EXPECT_EQ(choice.cpldGroup.has_value(), taken);
        EXPECT_EQ(choice.problem.empty(), taken) << choice.problem;
    }
}

// Runs the built program as a separate process; TearDown ends it before the fixture's members are
// destroyed.
class Daemon : public LiftCardProbeTest
{
protected:
    void TearDown() override { built.finish(); }
    DaemonProcess& start()
    {
        return built.start({{"BMC_SYSROOT", hw.path()}, {"BMC_TIME_SCALE", "0.05"}});
    }

    // Declared before the process that uses its path, so that it is destroyed after it.
    Board hw;
    bmc::discrete::testing::BuiltDaemon built{"LIFTCARDPROBE"};
};

TEST_F(Daemon, TheRisersAsTheBoardHadThemAtCreation)
{
    // Riser 1's group is left unwritten; on a fresh board it is expected to read 0, hence
    // unfitted.
    hw.group("MM_RISER2_TYPE", 3);
    publish(config, board, {group("MM_RISER1_TYPE"), group("MM_RISER2_TYPE")});
    auto& daemon = start();
    ASSERT_TRUE(bmc::discrete::testing::waitForSensor([&] {
        return value("Riser1") == 4.0 && value("Riser2") == 1.0;
    })) << daemon.output();
    EXPECT_EQ(enabled("Riser1"), 4);

    // Never read again: a later change of the board or the configuration
    // shows nothing new.
    hw.group("MM_RISER1_TYPE", 3);
    config.emitChanged(board, configIface);
    // Waiting for the timer line a second time gives the daemon the chance to act on the change.
    // Comparing at once could pass just because nothing had been handled yet.
    EXPECT_TRUE(daemon.waitOutput("timer is called\n", 2)) << daemon.output();
    EXPECT_EQ(value("Riser1"), 4.0);
    EXPECT_EQ(daemon.waitExit(0ms), -1) << "still running";
}

TEST_F(Daemon, ANameItCannotHaveEndsItWithAFailure)
{
    // The test owns the service name before the daemon starts, so the daemon cannot get it and
    // must exit with status 1 rather than run on without a name.
    auto squatter = sdbus::createSystemBusConnection(service);
    auto& daemon = start();
    EXPECT_EQ(daemon.waitExit(), 1);
    EXPECT_THAT(daemon.output(), HasSubstr("Exception Type:"));
}

} // namespace
