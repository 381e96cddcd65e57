// Pin events from the simulated GPIO controller and the simulated CPLD.
// Event threads are detached and live as long as their process, so every
// case runs in a child process of its own.

#include "bmcgpio/gpio.hpp"
#include "bmcgpio/sim.hpp"
#include "gatectl.h"
#include "helpers.hpp"
#include "pinmap/pinmap.hpp"
#include "testing/wait.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using bmc::pinmap::test::failCpldRegister;
using bmc::pinmap::test::inChild;
using bmc::pinmap::test::ownOutput;
using bmc::pinmap::test::setCpldRegister;
using bmc::pinmap::test::TempRoot;
using bmc::testing::waitFor;

// What the callbacks of a child have been called with, per callback.
struct Calls
{
    std::mutex mutex;
    std::vector<std::pair<int, int>> seen;

    void add(int pin, int edge)
    {
        std::lock_guard lock{mutex};
        seen.emplace_back(pin, edge);
    }
    std::vector<std::pair<int, int>> sorted()
    {
        std::lock_guard lock{mutex};
        auto copy = seen;
        std::sort(copy.begin(), copy.end());
        return copy;
    }
    std::size_t count()
    {
        std::lock_guard lock{mutex};
        return seen.size();
    }
};
Calls first;
Calls second;
void toFirst(int pin, int edge)
{
    first.add(pin, edge);
}
void toSecond(int pin, int edge)
{
    second.add(pin, edge);
}

// After the expected calls arrived, a short settling time shows that no
// further ones follow.
void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool requestedForEdges(unsigned chip, unsigned offset)
{
    return !bmc::gpio::openLine(chip, offset)->consumer().empty();
}

const char* eventMap = R"([
    {"pin-name": "FM_FALLING", "pin-control-type": "gpio", "pin-num": 33, "event-type": 4},
    {"pin-name": "FM_RISING", "pin-control-type": "gpio", "pin-num": 34, "event-type": 5},
    {"pin-name": "FM_BOTH", "pin-control-type": "gpio", "pin-num": 35},
    {"pin-name": "FM_OUTPUT", "pin-control-type": "gpio", "pin-num": 36, "event-type": 3},
    {"pin-name": "FM_NO_CHIP", "pin-control-type": "gpio", "pin-num": 256},
    {"pin-name": "FM_WRAPPING", "pin-control-type": "gpio", "pin-num": 65537},
    {"pin-name": "PSU1_PRES_N", "pin-control-type": "cpld", "pin-num": 254},
    {"pin-name": "SPI_THING", "pin-control-type": "spi", "pin-num": 1}
])";

TEST(GpioPinEvents, EventTypeChoosesTheEdges)
{
    struct Case
    {
        const char* pin;
        unsigned offset; // on chip 1
        std::vector<std::pair<int, int>> expected;
    };
    const std::vector<Case> cases{
        {"FM_FALLING", 1, {{33, 1}, {33, 1}}},
        {"FM_RISING", 2, {{34, 0}, {34, 0}, {34, 0}}},
        {"FM_BOTH", 3, {{35, 0}, {35, 0}, {35, 0}, {35, 1}, {35, 1}}},
    };
    for (const auto& c : cases) {
        TempRoot root;
        root.writePinMap(eventMap);
        const auto child = inChild(root.dir(), [&c] {
            ASSERT_EQ(BMC_RegisterPinEvent(c.pin, toFirst), 0);
            ASSERT_TRUE(waitFor([&c] { return requestedForEdges(1, c.offset); }));
            for (const int level : {1, 0, 1, 0, 1}) {
                bmc::gpio::sim::drive(1, c.offset, level);
            }
            EXPECT_TRUE(waitFor([&c] { return first.count() >= c.expected.size(); }));
            settle();
            EXPECT_EQ(first.sorted(), c.expected);
        });
        EXPECT_CHILD_OK(child) << c.pin;
    }
}

TEST(GpioPinEvents, RegistrationRefusals)
{
    TempRoot root;
    root.writePinMap(eventMap);
    const auto child = inChild(root.dir(), [] {
        EXPECT_EQ(BMC_RegisterPinEvent("NO_SUCH_PIN", toFirst), -1);
        EXPECT_EQ(BMC_RegisterPinEvent("SPI_THING", toFirst), -1);
        EXPECT_EQ(BMC_RegisterPinEvent("FM_BOTH", nullptr), -1);
        EXPECT_EQ(GPIO_ISR_registerCallback(257, 6, toFirst, 0, 1), -1);
        EXPECT_EQ(CPLD_ISR_registerCallback(1, 6, nullptr, 0, 1), -1);
        for (const int selector : {0, 2}) {
            EXPECT_EQ(CPLD_ISR_registerCallback(selector, 6, toFirst, 0, 1), -1);
        }
        // Only edge requests deliver events: an output request would drive
        // the line and then wait for ever.
        EXPECT_EQ(BMC_RegisterPinEvent("FM_OUTPUT", toFirst), -1);
        for (const uint8_t type : {0, 1, 2, 3, 7}) {
            EXPECT_EQ(GPIO_ISR_registerCallback(36, type, toFirst, 0, 1), -1) << int(type);
        }
        // A number that does not fit 16 bits must not wrap onto line 1.
        EXPECT_EQ(BMC_RegisterPinEvent("FM_WRAPPING", toFirst), -1);
        EXPECT_EQ(bmc::gpio::openLine(1, 4)->consumer(), "");
        EXPECT_EQ(bmc::gpio::openLine(0, 1)->consumer(), "");
    });
    EXPECT_CHILD_OK(child);
    EXPECT_EQ(child.out, "error in geting pin handle\nInvalid function callback\n"
                         "Invalid function callback\n");
}

TEST(GpioPinEvents, LineFailuresEndTheWatch)
{
    TempRoot root;
    root.writePinMap(eventMap);
    const auto child = inChild(root.dir(), [] {
        // 256 is beyond the chips: registered, then the watch gives up.
        EXPECT_EQ(BMC_RegisterPinEvent("FM_NO_CHIP", toFirst), 0);
        EXPECT_TRUE(waitFor([] {
            return ownOutput().find("Failed to acquire GPIO context\n") != std::string::npos;
        }));
        // A line held by someone else cannot be requested for events.
        auto held = bmc::gpio::openLine(1, 3);
        ASSERT_EQ(held->request(bmc::gpio::RequestType::Input, 0, 0, "other"), 0);
        EXPECT_EQ(BMC_RegisterPinEvent("FM_BOTH", toFirst), 0);
        EXPECT_TRUE(waitFor([] {
            return ownOutput().find("Failed to configure CPLD GPIO\n") != std::string::npos;
        }));
        EXPECT_EQ(first.count(), 0U);
    });
    EXPECT_CHILD_OK(child);
}

// The CPLD's interrupt line is GPIO 1; its interrupt status is read from the
// raw registers, register 17 bit 0x01 being the latched power interrupt.
constexpr unsigned irqChip = 0;
constexpr unsigned irqLine = 1;

bool powerLatchSet()
{
    uint8_t value = 0;
    return cpld_read(&value, 17) == 0 && (value & 0x01) != 0;
}

class CpldPinEvents : public ::testing::Test
{
protected:
    CpldPinEvents() { root.writePinMap(eventMap); }
    TempRoot root;
};

TEST_F(CpldPinEvents, StatusAtStartAndOnFallingEdges)
{
    setCpldRegister(root, 17, 0x01);
    const auto child = inChild(root.dir(), [this] {
        ASSERT_EQ(BMC_RegisterPinEvent("PSU1_PRES_N", toFirst), 0);
        // At start the pending interrupt is reported with edge 0 and cleared.
        EXPECT_TRUE(waitFor([] { return first.count() == 1; }));
        EXPECT_FALSE(powerLatchSet());
        ASSERT_TRUE(waitFor([] { return requestedForEdges(irqChip, irqLine); }));

        // A rising edge reads nothing and calls nothing.
        setCpldRegister(root, 17, 0x01);
        bmc::gpio::sim::drive(irqChip, irqLine, 1);
        settle();
        EXPECT_TRUE(powerLatchSet());
        EXPECT_EQ(first.count(), 1U);

        // A falling edge reads the status: callback with pin 1, edge 1.
        bmc::gpio::sim::drive(irqChip, irqLine, 0);
        EXPECT_TRUE(waitFor([] { return first.count() == 2; }));
        EXPECT_FALSE(powerLatchSet());

        // An interrupt that is not a power or button one calls nothing.
        setCpldRegister(root, 43, 0x10);
        bmc::gpio::sim::drive(irqChip, irqLine, 1);
        bmc::gpio::sim::drive(irqChip, irqLine, 0);
        EXPECT_TRUE(waitFor([] {
            uint8_t value = 0;
            return cpld_read(&value, 43) == 0 && (value & 0x10) == 0;
        }));
        // The button bit (register 119 bit 0x40) is not latched.
        setCpldRegister(root, 119, 0x40);
        bmc::gpio::sim::drive(irqChip, irqLine, 1);
        bmc::gpio::sim::drive(irqChip, irqLine, 0);
        EXPECT_TRUE(waitFor([] { return first.count() == 3; }));
        settle();
        EXPECT_EQ(first.sorted(), (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {1, 1}}));
    });
    EXPECT_CHILD_OK(child);
}

TEST_F(CpldPinEvents, EveryRegistrationGetsTheInterrupt)
{
    // Register 43 bit 0x10 latches an interrupt that calls nothing: once it
    // is cleared, the watch has made its first reading.
    setCpldRegister(root, 43, 0x10);
    const auto child = inChild(root.dir(), [this] {
        ASSERT_EQ(BMC_RegsiterCPLD_ISRCallback(6, toFirst, 0, 1), 0);
        ASSERT_TRUE(waitFor([] {
            uint8_t value = 0xff;
            return cpld_read(&value, 43) == 0 && (value & 0x10) == 0;
        }));
        // The second registration gets a start-up reading of its own.
        setCpldRegister(root, 43, 0x10);
        ASSERT_EQ(BMC_RegsiterCPLD_ISRCallback(6, toSecond, 0, 1), 0);
        ASSERT_TRUE(waitFor([] {
            uint8_t value = 0xff;
            return cpld_read(&value, 43) == 0 && (value & 0x10) == 0;
        }));
        ASSERT_TRUE(waitFor([] { return requestedForEdges(irqChip, irqLine); }));

        setCpldRegister(root, 17, 0x01);
        bmc::gpio::sim::drive(irqChip, irqLine, 1);
        bmc::gpio::sim::drive(irqChip, irqLine, 0);
        EXPECT_TRUE(waitFor([] { return first.count() == 1 && second.count() == 1; }));
        settle();
        EXPECT_EQ(first.sorted(), (std::vector<std::pair<int, int>>{{1, 1}}));
        EXPECT_EQ(second.sorted(), (std::vector<std::pair<int, int>>{{1, 1}}));
        EXPECT_FALSE(powerLatchSet());
    });
    EXPECT_CHILD_OK(child);
    EXPECT_EQ(child.out, "");
}

Calls third;
void toThird(int pin, int edge)
{
    third.add(pin, edge);
}

bool interruptCleared(int address, uint8_t bit)
{
    uint8_t value = 0xff;
    return cpld_read(&value, address) == 0 && (value & bit) == 0;
}

// Registrations that join the running watch get their start-up call too,
// and an interrupt latched meanwhile still reaches the earlier ones.
TEST_F(CpldPinEvents, LateRegistrationsGetTheirStartUpCall)
{
    setCpldRegister(root, 43, 0x10);
    const auto child = inChild(root.dir(), [this] {
        ASSERT_EQ(BMC_RegsiterCPLD_ISRCallback(6, toFirst, 0, 1), 0);
        ASSERT_TRUE(waitFor([] { return interruptCleared(43, 0x10); }));
        ASSERT_TRUE(waitFor([] { return requestedForEdges(irqChip, irqLine); }));

        // The button bit shows: only the newcomer is called, with edge 0.
        setCpldRegister(root, 119, 0x40);
        ASSERT_EQ(BMC_RegisterPinEvent("PSU1_PRES_N", toSecond), 0);
        EXPECT_TRUE(waitFor([] { return second.count() == 1; }));
        setCpldRegister(root, 119, 0x00);

        // A power interrupt latched before its falling edge was read: the
        // newcomer's start-up reading clears it, so the earlier ones get it.
        setCpldRegister(root, 17, 0x01);
        ASSERT_EQ(BMC_RegsiterCPLD_ISRCallback(6, toThird, 0, 1), 0);
        EXPECT_TRUE(waitFor([] { return third.count() == 1 && first.count() == 1; }));
        EXPECT_TRUE(waitFor([] { return second.count() == 2; }));
        EXPECT_FALSE(powerLatchSet());

        // All three hear the next interrupt.
        setCpldRegister(root, 17, 0x01);
        bmc::gpio::sim::drive(irqChip, irqLine, 1);
        bmc::gpio::sim::drive(irqChip, irqLine, 0);
        EXPECT_TRUE(waitFor([] { return third.count() == 2; }));
        settle();
        EXPECT_EQ(first.sorted(), (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}}));
        EXPECT_EQ(second.sorted(), (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {1, 1}}));
        EXPECT_EQ(third.sorted(), (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}}));
    });
    EXPECT_CHILD_OK(child);
    EXPECT_EQ(child.out, "");
}

// A child forked while the watch runs has no watch thread: its first
// registration must start one of its own (here once the parent, and with it
// the parent's hold of the interrupt line, is gone).
TEST_F(CpldPinEvents, AForkedChildStartsAWatchOfItsOwn)
{
    const std::string done = root.dir() + "/forked-child-watches";
    const auto child = inChild(root.dir(), [&done] {
        ASSERT_EQ(BMC_RegsiterCPLD_ISRCallback(6, toFirst, 0, 1), 0);
        ASSERT_TRUE(waitFor([] { return requestedForEdges(irqChip, irqLine); }));
        const pid_t parent = ::getpid();
        if (::fork() == 0) {
            const bool watched = waitFor([parent] { return ::getppid() != parent; }) &&
                                 BMC_RegsiterCPLD_ISRCallback(6, toSecond, 0, 1) == 0 &&
                                 waitFor([] { return requestedForEdges(irqChip, irqLine); });
            if (watched) {
                std::ofstream(done) << "yes";
            }
            ::_exit(0);
        }
    });
    EXPECT_CHILD_OK(child);
    EXPECT_TRUE(waitFor([&done] { return std::filesystem::exists(done); }));
}

TEST_F(CpldPinEvents, FailedStatusReadKeepsTheClearedLatch)
{
    // Register 17 is read (and its latch cleared) before register 119
    // fails: the interrupt it showed must still be delivered.
    setCpldRegister(root, 17, 0x01);
    failCpldRegister(root, 119);
    const auto child = inChild(root.dir(), [this] {
        ASSERT_EQ(BMC_RegisterPinEvent("PSU1_PRES", toFirst), 0);
        EXPECT_TRUE(waitFor([] { return first.count() == 1; }));
        EXPECT_TRUE(waitFor(
            [] { return ownOutput().find("Error Reading CPLD bits\n") != std::string::npos; }));
        EXPECT_EQ(first.sorted(), (std::vector<std::pair<int, int>>{{1, 0}}));
        // The watch has ended; a new registration starts a new one.
        EXPECT_TRUE(waitFor([] { return !requestedForEdges(irqChip, irqLine); }));
        failCpldRegister(root, 119, false);
        ASSERT_EQ(BMC_RegisterPinEvent("PSU1_PRES", toSecond), 0);
        EXPECT_TRUE(waitFor([] { return requestedForEdges(irqChip, irqLine); }));
        setCpldRegister(root, 17, 0x01);
        bmc::gpio::sim::drive(irqChip, irqLine, 1);
        bmc::gpio::sim::drive(irqChip, irqLine, 0);
        EXPECT_TRUE(waitFor([] { return second.count() == 1; }));
        EXPECT_EQ(first.count(), 1U);
    });
    EXPECT_CHILD_OK(child);
}

} // namespace
