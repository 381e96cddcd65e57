// The power daemon's D-Bus object on a private bus with the installed
// policy: methods and what they hand the power library, the presence count,
// properties and who may do what.

#include "daemon.hpp"
#include "platformtest/power.hpp"
#include "powerpelma.h"
#include "testing/capture.hpp"
#include "testing/wait.hpp"

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using bmc::platformtest::PowerBoard;
using bmc::testing::CapturedOutput;
using bmc::testing::errorName;
using bmc::wattkeeper::objectPath;
using bmc::wattkeeper::server::powerd;
using bmc::wattkeeper::test::Client;
using bmc::wattkeeper::test::Daemon;
using bmc::wattkeeper::test::powerdInterface;
using State = powerd::State;

constexpr const char* invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// Members are built in order and outlive the test body, so a Daemon made in the body finds the
// board and the bus in place and is gone before either is torn down.
class PowerdTest : public ::testing::Test
{
protected:
    PowerBoard board;
    bmc::testing::PrivateBus bus;
};

// Each row makes one call and checks the reply, the library function it led to and the bytes that
// function was given. The bytes are hex in memory order with the lowest byte first: 0x01020304 and
// 0xAB arrive as 04030201 and then ab000000.
TEST_F(PowerdTest, MethodsHandTheirRequestsToThePowerLibrary)
{
    struct Case
    {
        const char* what;
        std::function<int32_t(Client&)> call;
        int32_t reply;
        const char* libraryCall; // nullptr: the library is not called
        const char* request;     // the request bytes it was given
    };
    // For the root-of-trust status the type decides where the value lands. Type 0 puts 5 into the
    // first four bytes; type 3 puts 0x0102 at byte 12 and the type itself at byte 20. Type 1 is
    // answered with -1 without a library call.
    const Case cases[] = {
        {"ME recovery",
         [](Client& c) { return c.ask<int32_t>("ZUBQuorPowerMERecovery", 0x01020304u, 0xABu); }, 0,
         "Defer_QuorPowerMERecovery_IPCProv", "04030201ab000000"},
        {"ME recovery, parameter 255",
         [](Client& c) { return c.ask<int32_t>("ZUBQuorPowerMERecovery", 2u, 255u); }, 0,
         "Defer_QuorPowerMERecovery_IPCProv", "02000000ff000000"},
        {"root-of-trust status, type 0",
         [](Client& c) { return c.ask<int32_t>("ZUBQuorHWRoTStatus", 0u, 5u); }, 0,
         "QuorHWROTStatus_IPCProv", "050000000000000000000000000000000000000000000000"},
        {"root-of-trust status, type 3",
         [](Client& c) { return c.ask<int32_t>("ZUBQuorHWRoTStatus", 3u, 0x0102u); }, 0,
         "QuorHWROTStatus_IPCProv", "000000000000000000000000020100000000000003000000"},
        {"root-of-trust status, type 1",
         [](Client& c) { return c.ask<int32_t>("ZUBQuorHWRoTStatus", 1u, 5u); }, -1, nullptr,
         nullptr},
        {"PSU discovery", [](Client& c) { return c.ask<int32_t>("ZUBCheckPSUDiscovery"); }, 0,
         "checkPSUDiscovery", nullptr},
        {"virtual AC cycle", [](Client& c) { return c.ask<int32_t>("ZUBVirtualACPowerCycle"); }, 0,
         "ZUB_VirtualAcCycleReq_IPCProv", nullptr},
        {"power action",
         [](Client& c) { return static_cast<int32_t>(c.ask<int64_t>("PowerAction", int64_t{7})); },
         0, nullptr, nullptr},
    };
    Daemon daemon;
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One daemon serves all rows, so the call log is emptied before each; otherwise the size
        // check below would count the calls of earlier rows too.
        board.write("/run/bmcsim/power/calls.jsonl", "");
        CapturedOutput err(2);
        EXPECT_EQ(c.call(client), c.reply);
        const auto calls = board.calls();
        if (c.libraryCall == nullptr) {
            // The message is built only when the expectation fails, so front() is not evaluated on
            // an empty vector.
            EXPECT_TRUE(calls.empty()) << calls.front().dump();
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["call"], c.libraryCall);
        // A null request marks a call whose bytes are not compared; the instance is then left
        // unchecked as well.
        if (c.request != nullptr) {
            EXPECT_EQ(calls[0]["request"], c.request);
            EXPECT_EQ(calls[0]["instance"], 1);
        }
    }
}

// Four different results, one of them negative, show that each method passes on its own function's
// value unchanged and does not reduce it to success or failure.
TEST_F(PowerdTest, ResultsOfTheLibraryAreTheReplies)
{
    board.settings({{"results",
                     {{"Defer_QuorPowerMERecovery_IPCProv", -5},
                      {"QuorHWROTStatus_IPCProv", 9},
                      {"checkPSUDiscovery", 3},
                      {"ZUB_VirtualAcCycleReq_IPCProv", 1}}}});
    Daemon daemon;
    Client client;
    EXPECT_EQ(client.ask<int32_t>("ZUBQuorPowerMERecovery", 1u, 1u), -5);
    EXPECT_EQ(client.ask<int32_t>("ZUBQuorHWRoTStatus", 0u, 1u), 9);
    EXPECT_EQ(client.ask<int32_t>("ZUBCheckPSUDiscovery"), 3);
    EXPECT_EQ(client.ask<int32_t>("ZUBVirtualACPowerCycle"), 1);
}

// 256 is the first value that does not fit a byte. Cut to eight bits it would become 0, and the
// library would be asked for something the caller never sent; 255 is accepted in the table above.
TEST_F(PowerdTest, AnMERecoveryParameterAboveAByteIsRefusedNotCut)
{
    Daemon daemon;
    Client client;
    EXPECT_EQ(errorName([&] { client.callPowerd("ZUBQuorPowerMERecovery", 1u, 256u); }),
              invalidArgs);
    EXPECT_TRUE(board.calls().empty());
}

TEST_F(PowerdTest, LogSettingsGoToThePowerLibrary)
{
    Daemon daemon;
    Client client;
    client.callPowerd("LogSeverity", int32_t{4});
    client.callPowerd("AddSource", int32_t{66});
    client.callPowerd("ClearSource");
    const auto calls = board.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], nlohmann::json({{"call", "updateSeverity"}, {"level", 4}}));
    EXPECT_EQ(calls[1], nlohmann::json({{"call", "addLogSource"}, {"source", 66}}));
    EXPECT_EQ(calls[2], nlohmann::json({{"call", "clearLogSource"}}));
    // The severity and the sources are held by the library in this process, not by the Daemon, so
    // they would carry over into later tests. The log was already read above, so these two calls
    // do not disturb the count of 3.
    updateSeverity(2);
    clearLogSource();
}

// Segment access that fails the presence byte of one slot.
int failingSlot = -1;
int readPresence(int segment, void* buffer, int offset, int length)
{
    // The presence bytes lie 796 bytes apart from offset 416, so failing slot 2 blocks offset 416
    // + 1592 = 2008. With failingSlot at -1 the sum is -380, which belongs to no slot, and every
    // read goes through.
    if (segment == 3 && offset == 416 + 796 * failingSlot) {
        return -1;
    }
    return Quor_shm_memread(segment, buffer, offset, length);
}
const bmc::wattkeeper::SegmentAccess presenceFailing{readPresence, Quor_shm_memwrite};

// Any byte other than 0 counts as present: {1, 0, 3, 0, 0, 0} gives 2, and 255 counts like 1. A
// slot whose byte cannot be read adds nothing, so {1, 1, 1, 0, 0, 0} with slot 2 failing also
// gives 2.
TEST_F(PowerdTest, CountsThePresentPowerSupplies)
{
    struct Case
    {
        std::array<uint8_t, 6> presence;
        int failing;
        int64_t count;
    };
    const Case cases[] = {
        {{1, 0, 3, 0, 0, 0}, -1, 2}, {{0, 0, 0, 0, 0, 0}, -1, 0}, {{1, 1, 1, 1, 1, 255}, -1, 6},
        {{1, 1, 1, 0, 0, 0}, 2, 2},  {{0, 0, 0, 0, 0, 1}, 5, 0},
    };
    Daemon daemon(presenceFailing);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "failing slot " << c.failing);
        for (int i = 0; i < 6; ++i) {
            // The test writes through the platform's call directly, while the daemon reads through
            // presenceFailing, so even the failing slot really holds its byte.
            ASSERT_EQ(
                Quor_shm_memwrite(3, &c.presence[static_cast<std::size_t>(i)], 416 + 796 * i, 1),
                0);
        }
        // The loop thread reads this variable while it serves a call, so change it only between
        // calls, as here.
        failingSlot = c.failing;
        CapturedOutput err(2);
        EXPECT_EQ(Client().ask<int64_t>("GetNumberPowerSupplyUnits"), c.count);
        // The failure shows only in the log: the caller still gets a normal reply with the lower
        // count.
        EXPECT_EQ(err.count("getNumberPowerSupplyUnits, Error reading Shared memory\n"),
                  c.failing < 0 ? 0u : 1u);
    }
    failingSlot = -1;
}

// Six writes follow, three of which repeat the value already held. Just three signals may come:
// maxSlotNum 4, PSUCount 3 and Owner "ipmi".
TEST_F(PowerdTest, PropertiesStartAsSpecifiedAndChangeOnlyOnANewValue)
{
    Daemon daemon;
    Client client;
    EXPECT_EQ(client.property<int32_t>("maxSlotNum"), 6);
    EXPECT_EQ(client.property<int32_t>("PowerCapMax"), 14000);
    EXPECT_EQ(client.property<int32_t>("PowerCapMin"), 100);
    EXPECT_EQ(client.property<uint64_t>("PSUCount"), 2u);
    EXPECT_EQ(client.property<std::string>("DaemonState"),
              "xyz.openbmc_project.powerd.State.DMN_STATE_UNKNOWN");
    EXPECT_EQ(client.property<std::string>("Owner"), "");

    // The match has to be in place before the first write, since the bus does not deliver signals
    // sent before it.
    client.watch(std::string("type='signal',sender='") + bmc::wattkeeper::busName +
                 "',member='PropertiesChanged',path='" + objectPath + "'");
    client.setProperty("maxSlotNum", int32_t{6});
    client.setProperty("maxSlotNum", int32_t{4});
    client.setProperty("PSUCount", uint64_t{2});
    client.setProperty("PSUCount", uint64_t{3});
    client.setProperty("Owner", std::string("ipmi"));
    client.setProperty("Owner", std::string("ipmi"));
    ASSERT_TRUE(client.pumpUntil([&] { return client.seen.size() >= 3; }));
    // Waits a little longer for a surplus signal. Without this the size check would look at the
    // moment the third one arrived and could miss a fourth.
    client.pump(std::chrono::milliseconds(50));
    ASSERT_EQ(client.seen.size(), 3u);
    EXPECT_EQ(client.seen[0].changed.at("maxSlotNum").get<int32_t>(), 4);
    EXPECT_EQ(client.seen[1].changed.at("PSUCount").get<uint64_t>(), 3u);
    EXPECT_EQ(client.seen[2].changed.at("Owner").get<std::string>(), "ipmi");
    // One property per signal: changes made in quick succession are not bundled together.
    for (const auto& s : client.seen) {
        EXPECT_EQ(s.detail, powerdInterface);
        EXPECT_EQ(s.changed.size(), 1u);
    }
    EXPECT_EQ(client.property<uint64_t>("PSUCount"), 3u);

    for (const char* readOnly : {"PowerCapMax", "PowerCapMin"}) {
        EXPECT_EQ(errorName([&] { client.setProperty(readOnly, int32_t{1}); }),
                  "org.freedesktop.DBus.Error.PropertyReadOnly");
    }
    // "x" is not the name of a state, yet the answer is that the property is read-only, not that
    // the value is invalid.
    EXPECT_EQ(errorName([&] { client.setProperty("DaemonState", std::string("x")); }),
              "org.freedesktop.DBus.Error.PropertyReadOnly");
}

TEST(PowerdState, NamesOfTheStates)
{
    const std::pair<State, const char*> names[] = {
        {State::DMN_STATE_UNKNOWN, "DMN_STATE_UNKNOWN"},
        {State::DMN_STATE_STOPPING, "DMN_STATE_STOPPING"},
        {State::DMN_STATE_STARTING, "DMN_STATE_STARTING"},
        {State::DMN_STATE_ACTIVE, "DMN_STATE_ACTIVE"},
    };
    for (const auto& [state, name] : names) {
        const std::string text = std::string("xyz.openbmc_project.powerd.State.") + name;
        EXPECT_EQ(powerd::convertStateToString(state), text);
        EXPECT_EQ(powerd::convertStateFromString(text), state);
    }
    // 7 belongs to no state. The exception carries the number as its text, so a log of it shows
    // which value was passed.
    try {
        powerd::convertStateToString(static_cast<State>(7));
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "7");
    }
    // The bare name is refused: converting from a string needs the full prefix that
    // convertStateToString writes.
    EXPECT_THROW(powerd::convertStateFromString("DMN_STATE_ACTIVE"), std::invalid_argument);
}

// Each body runs as the user nobody, and its outcome comes back as a status number. Reading,
// introspection, the unit count and PowerAction are served; property writes and the remaining
// methods are denied. A new method needs a row here, so that its access is a decision and not an
// accident.
TEST_F(PowerdTest, NobodyMayReadAndCountButNotChangeAnything)
{
    struct Case
    {
        const char* what;
        std::function<void(Client&)> body;
        int status; // 0 served, 13 access denied
    };
    const Case cases[] = {
        {"GetAll",
         [](Client& c) {
             c.call(bmc::wattkeeper::busName, objectPath, "org.freedesktop.DBus.Properties",
                    "GetAll", [](sdbus::MethodCall& m) { m << std::string(powerdInterface); });
         },
         0},
        {"Get", [](Client& c) { c.property<uint64_t>("PSUCount"); }, 0},
        {"Introspect", [](Client& c) { c.introspect(bmc::wattkeeper::busName, objectPath); }, 0},
        {"GetNumberPowerSupplyUnits", [](Client& c) { c.callPowerd("GetNumberPowerSupplyUnits"); },
         0},
        {"PowerAction", [](Client& c) { c.callPowerd("PowerAction", int64_t{1}); }, 0},
        {"Set maxSlotNum", [](Client& c) { c.setProperty("maxSlotNum", int32_t{1}); }, 13},
        {"Set PSUCount", [](Client& c) { c.setProperty("PSUCount", uint64_t{5}); }, 13},
        {"Set Owner", [](Client& c) { c.setProperty("Owner", std::string("me")); }, 13},
        {"UpdatePSUFirmware",
         [](Client& c) {
             c.callPowerd("UpdatePSUFirmware", std::string("abc"), std::string("PSU"),
                          std::string("/tmp/images/abc/payload/psu.bin"));
         },
         13},
        {"ZUBQuorPowerMERecovery",
         [](Client& c) { c.callPowerd("ZUBQuorPowerMERecovery", 1u, 1u); }, 13},
        {"ZUBQuorHWRoTStatus", [](Client& c) { c.callPowerd("ZUBQuorHWRoTStatus", 0u, 1u); }, 13},
        {"ZUBCheckPSUDiscovery", [](Client& c) { c.callPowerd("ZUBCheckPSUDiscovery"); }, 13},
        {"ZUBVirtualACPowerCycle", [](Client& c) { c.callPowerd("ZUBVirtualACPowerCycle"); }, 13},
        {"LogSeverity", [](Client& c) { c.callPowerd("LogSeverity", int32_t{6}); }, 13},
        {"AddSource", [](Client& c) { c.callPowerd("AddSource", int32_t{1}); }, 13},
        {"ClearSource", [](Client& c) { c.callPowerd("ClearSource"); }, 13},
    };
    Daemon daemon;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bmc::testing::asNobody<Client>(c.body), c.status);
    }
    // Nothing reached the library, and nothing changed.
    EXPECT_TRUE(board.calls().empty()) << board.calls().front().dump();
    // Reads back as the test's own user. The denied writes tried 1 for maxSlotNum and 5 for
    // PSUCount, so the starting values 6 and 2 show that neither got through.
    Client root;
    EXPECT_EQ(root.property<int32_t>("maxSlotNum"), 6);
    EXPECT_EQ(root.property<uint64_t>("PSUCount"), 2u);
}

} // namespace
