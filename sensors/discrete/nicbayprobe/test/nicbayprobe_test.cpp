// nicbayprobe: the slot numbers of the configuration, the mask as the slot
// service gives it (read at start and after its restart, then followed from
// its signals, nobody else's), and the built daemon on a private bus.

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "harness.hpp"
#include "in_process.hpp"
#include "nicbayprobe.hpp"
#include "testing/bus_client.hpp"
#include "testing/capture.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using bmc::discrete::testing::DaemonProcess;
using bmc::discrete::testing::FakeConfigManager;
using bmc::discrete::testing::FakeProperties;
using bmc::discrete::testing::Loop;
using bmc::testing::waitFor;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* service = "xyz.openbmc_project.NicbayOCPSensor";
constexpr const char* configIface = "xyz.openbmc_project.Configuration.NicbayOCPSensor";
constexpr const char* slotIface = "xyz.openbmc_project.nicbay.Value";
constexpr const char* slotPath = "/xyz/openbmc_project/nicbay";
const std::string sensors = "/xyz/openbmc_project/sensors/nicbay/";
const std::string board = "/xyz/openbmc_project/inventory/system/board/Nicbay";

// The slot daemon as this daemon sees it: BitMask on its object, changed
// with PropertiesChanged. A mask of type T other than uint16_t stands for a
// slot service that publishes the wrong type.
template <typename T = uint16_t>
class SlotService
{
public:
    // `serving` false: the service owns its name but serves no mask until
    // serve(), so every Get of it fails.
    explicit SlotService(T mask = 0, bool serving = true)
    {
        loop.conn->requestName("xyz.openbmc_project.nicbay");
        server = std::make_unique<bmc::dbus::ObjectServer>(loop.conn);
        iface = server->addInterface(slotPath, slotIface);
        iface->registerProperty<T>("BitMask", mask, bmc::dbus::Perm::readOnly);
        if (serving) {
            iface->initialize();
        }
        loop.start();
    }
    void serve()
    {
        loop.onLoop([&] { return iface->initialize(); });
    }
    ~SlotService()
    {
        // The name is free once this returns: a successor may take it at
        // once.
        loop.onLoop([&] {
            iface.reset();
            server.reset();
            loop.conn->bus().releaseName("xyz.openbmc_project.nicbay");
            return 0;
        });
        loop.stop();
    }
    void set(T mask)
    {
        loop.onLoop([&] { return iface->setProperty("BitMask", mask); });
    }
    // PropertiesChanged from this service on another object or interface.
    void emitOn(const std::string& path, const std::string& interface, uint16_t mask)
    {
        loop.onLoop([&] {
            loop.conn->emitSignal(
                path, "org.freedesktop.DBus.Properties", "PropertiesChanged", interface,
                std::map<std::string, sdbus::Variant>{{"BitMask", sdbus::Variant(mask)}},
                std::vector<std::string>{});
            return 0;
        });
    }

    Loop loop;
    std::unique_ptr<bmc::dbus::ObjectServer> server;
    std::shared_ptr<bmc::dbus::Interface> iface;
};

// The configuration object with the slot numbers of both indexes (none for
// an index without an interface).
void publish(FakeConfigManager& config, const std::string& path,
             const std::vector<std::optional<FakeProperties>>& slots)
{
    config.addIndexed(path, configIface, "NicbayOCP", ".Properties", slots);
}

FakeProperties slot(uint64_t number)
{
    return {{"SLNumber", number}};
}

class NicbayProbeTest : public bmc::discrete::testing::SensorTest
{
protected:
    // 5 s polls in 50 ms.
    NicbayProbeTest() : SensorTest(service, sensors, "0.01") {}

    // Waits until the sensor is enabled and shows `expected`.
    bool shows(const std::string& name, double expected)
    {
        return bmc::discrete::testing::waitForSensor(
            [&] { return enabled(name) == 1 && value(name) == expected; });
    }
};

// The daemon's core in the test's own process.
class Factory : public NicbayProbeTest
{
protected:
    // Follows the mask (with `known`, until the slot service's mask is in,
    // as it is by the time the configuration has settled) and creates the
    // sensors from `path`; what it printed on both streams.
    std::string create(const std::string& path, bool known = true)
    {
        auto& daemon = in.renew();
        in.onLoop([&] {
            daemon.followMask(in.loop.conn);
            return 0;
        });
        if (known) {
            EXPECT_TRUE(waitFor([&] { return mask().has_value(); }));
        }
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        in.onLoop([&] {
            daemon.createSensors(in.loop.io, *in.server, *in.loop.conn, path);
            return 0;
        });
        const std::string out = ::testing::internal::GetCapturedStdout();
        return ::testing::internal::GetCapturedStderr() + out;
    }
    std::optional<uint16_t> mask()
    {
        return in.onLoop([&] { return in.daemon->mask()->value(); });
    }

    bmc::discrete::testing::InProcess<NicbayProbeDaemon> in{service};
};

TEST_F(Factory, SlotNumbersChooseTheBitAndBadOnesMakeNoSensor)
{
    struct Case
    {
        const char* name;
        std::optional<FakeProperties> first;
        bool made;
        uint8_t slotIndex;
        std::vector<const char*> printed;
    };
    const std::vector<Case> cases{
        {"slot_1", slot(1), true, 0, {"SLNumber :0\n", "Nicbay1_OCP_Pres : Enabled\n"}},
        {"slot_3", slot(3), true, 2, {"SLNumber :2\n"}},
        {"slot_12", slot(12), true, 11, {"SLNumber :11\n"}},
        {"slot_13", slot(13), false, 0, {"SLNumber :12\n", " Invalid Slimline line Slot12\n"}},
        {"slot_0_wraps",
         slot(0),
         false,
         0,
         {"SLNumber :18446744073709551615\n", " Invalid Slimline line Slot18446744073709551615\n"}},
        {"missing",
         FakeProperties{{"Name", std::string("x")}},
         false,
         0,
         {"xyz.openbmc_project.Configuration.NicbayOCPSensor.Properties0 skipped: SLNumber is "
          "missing\n"}},
        {"string",
         FakeProperties{{"SLNumber", std::string("3")}},
         false,
         0,
         {"Properties0 skipped: SLNumber has the wrong type (s, not t)\n"}},
        {"no_interface", std::nullopt, false, 0, {}},
    };
    SlotService<> slots(0x0FFF);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = board + std::to_string(n++);
        publish(config, path, {c.first, std::nullopt});
        const std::string printed = create(path);
        for (const char* p : c.printed) {
            EXPECT_THAT(printed, HasSubstr(p));
        }
        // Index 1 has no interface in every case, index 0 in the last.
        const std::string notConfigured = "ocp nicbay sensor Properties were not configured\n";
        const size_t first = printed.find(notConfigured);
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(printed.find(notConfigured, first + 1) != std::string::npos, !c.first);

        const auto& made = in.daemon->allSensors();
        ASSERT_EQ(made.size(), c.made ? 1u : 0u);
        if (c.made) {
            auto* sensor = dynamic_cast<NicbayOCPSensor*>(made.at("Nicbay1_OCP_Pres").get());
            ASSERT_NE(sensor, nullptr);
            EXPECT_EQ(sensor->slotIndex, c.slotIndex);
            EXPECT_EQ(sensor->sensorPath(), sensors + "Nicbay1_OCP_Pres");
            EXPECT_TRUE(shows("Nicbay1_OCP_Pres", 1.0)) << "every bit of 0x0FFF is set";
        }
        in.release();
        config.clear();
    }
}

TEST_F(Factory, EachSensorShowsItsOwnSlotsBit)
{
    SlotService<> slots(0x0004);
    publish(config, board, {slot(3), slot(1)});
    const std::string printed = create(board);
    EXPECT_THAT(printed, HasSubstr("Nicbay1_OCP_Pres : Enabled\nSLNumber :0\n"));
    EXPECT_THAT(printed, Not(HasSubstr("not configured")));
    EXPECT_TRUE(shows("Nicbay1_OCP_Pres", 1.0)) << "slot 3: bit 2";
    EXPECT_TRUE(shows("Nicbay2_OCP_Pres", 2.0)) << "slot 1: bit 0";

    slots.set(0x0001);
    EXPECT_TRUE(shows("Nicbay1_OCP_Pres", 2.0));
    EXPECT_TRUE(shows("Nicbay2_OCP_Pres", 1.0));
}

TEST_F(Factory, TheMaskComesFromTheServiceItselfAtEveryStart)
{
    publish(config, board, {slot(3), slot(1)});

    // No slot service yet: nothing is known, the sensors stay unknown
    // (disabled, claiming no state).
    const std::string printed = create(board, false);
    EXPECT_THAT(printed, HasSubstr("Nicbay1_OCP_Pres : Disabled\n"));
    std::this_thread::sleep_for(bmc::scaled(12s)); // two polls and more
    for (const char* name : {"Nicbay1_OCP_Pres", "Nicbay2_OCP_Pres"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(enabled(name), 0);
        EXPECT_EQ(value(name), 0.0);
        EXPECT_EQ(asserted(name), 0);
    }
    EXPECT_EQ(mask(), std::nullopt);

    struct Step
    {
        const char* name;
        std::function<void()> act;
        uint16_t mask;
    };
    std::unique_ptr<SlotService<>> slots;
    const std::vector<Step> steps{
        // It comes with a mask and sends no signal for it: read with Get.
        {"service_starts", [&] { slots = std::make_unique<SlotService<>>(0x0004); }, 0x0004},
        {"signal", [&] { slots->set(0x0005); }, 0x0005},
        {"restart_with_another_mask",
         [&] {
             slots.reset();
             slots = std::make_unique<SlotService<>>(0x0001);
         },
         0x0001},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        ASSERT_TRUE(waitFor([&] { return mask() == step.mask; }));
        EXPECT_TRUE(shows("Nicbay1_OCP_Pres", (step.mask & 0x4) != 0 ? 1.0 : 2.0));
        EXPECT_TRUE(shows("Nicbay2_OCP_Pres", (step.mask & 0x1) != 0 ? 1.0 : 2.0));
    }
}

// The settle timer may fire before the slot service's Get reply is in: the
// sensors, made disabled then, show the mask in the loop turn it comes in,
// not at their next poll.
TEST_F(Factory, SensorsMadeBeforeTheMaskShowItWhenItComes)
{
    publish(config, board, {slot(3), slot(1)});
    const std::string printed = create(board, false);
    EXPECT_THAT(printed, HasSubstr("Nicbay1_OCP_Pres : Disabled\n"));

    ::testing::internal::CaptureStdout();
    SlotService<> slots(0x0001);
    // Read on the loop in one turn: once the mask is there, both sensors
    // already follow it (the start value 1.0 would still stand for slot 3
    // until a poll).
    struct Seen
    {
        bool known;
        double first, second;
    };
    auto seen = [&] {
        return in.onLoop([&] {
            const auto& made = in.daemon->allSensors();
            return Seen{in.daemon->mask()->value().has_value(),
                        made.at("Nicbay1_OCP_Pres")->currentValue(),
                        made.at("Nicbay2_OCP_Pres")->currentValue()};
        });
    };
    Seen now{};
    ASSERT_TRUE(waitFor([&] { return (now = seen()).known; }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(now.first, 2.0);
    EXPECT_EQ(now.second, 1.0);
    EXPECT_THAT(out, HasSubstr("Nicbay1_OCP_Pres : Enabled\n"));
    EXPECT_EQ(enabled("Nicbay1_OCP_Pres"), 1);
    EXPECT_EQ(enabled("Nicbay2_OCP_Pres"), 1);
}

// A slot service that is there but does not answer for its mask yet (slow
// to start, or too busy) is asked again until it does; the sensors stay
// unknown meanwhile.
TEST_F(Factory, AFailedMaskReadIsMadeAgainUntilItIsAnswered)
{
    SlotService<> slots(0x0004, false);
    publish(config, board, {slot(3)});
    bmc::testing::CapturedOutput err(2);
    const std::string printed = create(board, false);
    EXPECT_THAT(printed, HasSubstr("Nicbay1_OCP_Pres : Disabled\n"));
    EXPECT_TRUE(waitFor([&] {
        return (printed + err.text())
                   .find("BitMask cannot be read from xyz.openbmc_project.nicbay: ") !=
               std::string::npos;
    }));
    std::this_thread::sleep_for(bmc::scaled(12s)); // two more attempts and more
    EXPECT_EQ(mask(), std::nullopt);
    EXPECT_EQ(enabled("Nicbay1_OCP_Pres"), 0);
    EXPECT_EQ(value("Nicbay1_OCP_Pres"), 0.0);
    EXPECT_EQ(asserted("Nicbay1_OCP_Pres"), 0);

    // It answers now, still without a signal.
    slots.serve();
    ASSERT_TRUE(waitFor([&] { return mask() == 0x0004; }));
    EXPECT_TRUE(shows("Nicbay1_OCP_Pres", 1.0));
    EXPECT_EQ(asserted("Nicbay1_OCP_Pres"), 0x0001);
}

TEST_F(Factory, SignalsOfOthersAndOfOtherObjectsLeaveTheMask)
{
    SlotService<> slots(0x0004);
    publish(config, board, {slot(3)});
    create(board);
    ASSERT_TRUE(waitFor([&] { return mask() == 0x0004; }));

    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto forger = sdbus::createSystemBusConnection();
    auto forged = sdbus::createObject(*forger, slotPath);
    auto signal = forged->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
    signal << std::string(slotIface)
           << std::map<std::string, sdbus::Variant>{{"BitMask", sdbus::Variant(uint16_t{0})}}
           << std::vector<std::string>{};
    signal.send();
    slots.emitOn(std::string(slotPath) + "/sub", slotIface, 0);
    slots.emitOn(slotPath, std::string(slotIface) + ".Other", 0);
    // A mask of another type from the service itself: reported, ignored.
    slots.loop.onLoop([&] {
        slots.loop.conn->emitSignal(
            slotPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            std::string(slotIface),
            std::map<std::string, sdbus::Variant>{{"BitMask", sdbus::Variant(std::string("0"))}},
            std::vector<std::string>{});
        return 0;
    });
    // Then a real change: everything before it has been handled.
    slots.set(0x0014);
    ASSERT_TRUE(waitFor([&] { return mask() == 0x0014; }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only the real change was taken: every mask taken is printed.
    EXPECT_THAT(out, Not(HasSubstr("mask::0\n")));
    EXPECT_THAT(out, HasSubstr(" nicbayocp_global_precense_mask::20\n"));
    EXPECT_THAT(err, HasSubstr("BitMask signal of xyz.openbmc_project.nicbay ignored: BitMask "
                               "has the wrong type (s, not q)\n"));
    EXPECT_FALSE(in.loop.ended()) << in.loop.escaped();
    EXPECT_TRUE(shows("Nicbay1_OCP_Pres", 1.0));
}

TEST_F(Factory, AMaskOfAnotherTypeIsNeverTaken)
{
    SlotService<std::string> slots("4");
    publish(config, board, {slot(3)});
    bmc::testing::CapturedOutput err(2);
    const std::string printed = create(board, false);
    EXPECT_TRUE(waitFor([&] {
        return (printed + err.text())
                   .find("BitMask reply of xyz.openbmc_project.nicbay ignored: BitMask has the "
                         "wrong type (s, not q)\n") != std::string::npos;
    }));
    std::this_thread::sleep_for(bmc::scaled(12s)); // two polls and more
    EXPECT_EQ(mask(), std::nullopt);
    EXPECT_EQ(enabled("Nicbay1_OCP_Pres"), 0);
    EXPECT_FALSE(in.loop.ended()) << in.loop.escaped();
}

// The built daemon, started as the controller starts it.
class Daemon : public NicbayProbeTest
{
protected:
    void TearDown() override { built.finish(); }
    DaemonProcess& start() { return built.start({{"BMC_TIME_SCALE", "0.01"}}); }

    bmc::discrete::testing::BuiltDaemon built{"NICBAYPROBE"};
};

TEST_F(Daemon, ShowsTheCardsAndFollowsARestartOfTheSlotService)
{
    auto slots = std::make_unique<SlotService<>>(0x0014);
    publish(config, board, {slot(3), slot(5)});
    auto& daemon = start();
    EXPECT_TRUE(shows("Nicbay1_OCP_Pres", 1.0)) << daemon.output();
    EXPECT_TRUE(shows("Nicbay2_OCP_Pres", 1.0)) << daemon.output();

    slots.reset();
    slots = std::make_unique<SlotService<>>(0x0004);
    EXPECT_TRUE(shows("Nicbay2_OCP_Pres", 2.0)) << daemon.output();
    EXPECT_EQ(value("Nicbay1_OCP_Pres"), 1.0);
    EXPECT_EQ(daemon.waitExit(0ms), -1) << "still running";
}

TEST_F(Daemon, ANameItCannotHaveEndsItWithAFailure)
{
    auto squatter = sdbus::createSystemBusConnection(service);
    auto& daemon = start();
    EXPECT_EQ(daemon.waitExit(), 1);
    EXPECT_THAT(daemon.output(), HasSubstr("Exception Type:"));
}

} // namespace
