// The in-house interfaces on a private bus: what a daemon derived from a
// binding serves, who may call it, and what it announces.

#include "dbus/connection.hpp"
#include "quordbusintf/cpld_aur_auth.hpp"
#include "quordbusintf/cpld_aur_update.hpp"
#include "quordbusintf/object.hpp"
#include "quordbusintf/rot_bios.hpp"
#include "quordbusintf/rot_sensor.hpp"
#include "testing/bus_client.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using bmc::testing::asNobody;
using bmc::testing::BusClient;
using bmc::testing::errorName;
namespace auth_ns = sdbusplus::xyz::openbmc_project::CPLD_AUR::server;
namespace rot_ns = sdbusplus::xyz::openbmc_project::RoT::server;
using AuthState = auth_ns::auth::AuthState;
using rotState = rot_ns::bios::rotState;

namespace {

constexpr const char* service = "bmc.test.Server";
constexpr const char* authPath = "/xyz/openbmc_project/CPLD_AUR/auth";
constexpr const char* authIface = "xyz.openbmc_project.CPLD_AUR.auth";
constexpr const char* biosPath = "/xyz/openbmc_project/RoT/bios";
constexpr const char* biosIface = "xyz.openbmc_project.RoT.bios";
constexpr const char* sensorPath = "/xyz/openbmc_project/sensors/trustprobes/ROT";

class Auth : public sdbusplus::server::object::object<auth_ns::auth>
{
public:
    using object::object;
    void cpldAuthTrigger() override { ++triggers; }
    int32_t startCPLDRecovery() override { return 7; }
    int32_t cpldAuthFailSensorTest() override
    {
        authStatus(AuthState::Failed);
        return 0;
    }
    int32_t cpldAuthPassSensorTest() override { return 1; }
    // Atomic because a handler counts up on the loop while the test reads the value directly.
    std::atomic<int> triggers{0};
};

class Update : public sdbusplus::server::object::object<auth_ns::update>
{
public:
    using object::object;
    int32_t cpldUpdateTrigger(std::string jobId, std::string versionId, std::string path) override
    {
        // A plain string written by the handler, so the tests read it through onLoop; the atomic
        // counter below needs no such detour.
        last = jobId + "|" + versionId + "|" + path;
        return 36;
    }
    void cpldUpdateTest() override { ++tests; }
    std::string last;
    std::atomic<int> tests{0};
};

class Bios : public sdbusplus::server::object::object<rot_ns::bios>
{
public:
    using object::object;
    // The state is set inside the handler, so a client that reads it after the call returns finds
    // Busy.
    void meRotTrigger() override { meRotStatus(rotState::Busy); }
};

// Holds just the loop, the connection and the name; each test builds the binding it needs as a
// local object on this connection.
class Daemon : public bmc::testing::LoopThread
{
public:
    Daemon()
    {
        conn = bmc::dbus::Connection::system(io);
        conn->requestName(service);
    }
    ~Daemon() { stop(); }
    std::shared_ptr<bmc::dbus::Connection> conn;
};

class Bindings : public ::testing::Test
{
protected:
    // Lets a caller that is not root through the bus, so that the
    // binding's own check is what refuses it.
    bmc::testing::PrivateBus bus{{"<policy context=\"default\"><allow "
                                  "send_destination=\"bmc.test.Server\"/></policy>"}};
    // Comes after bus because its constructor connects to that bus.
    Daemon d;
};

std::string authProperty(BusClient& c, const std::string& member)
{
    return c.get<std::string>(service, authPath, authIface, member);
}

// Reads the initial state, lets a method change it, then checks that writes and unprivileged calls
// leave everything as it was, and that the properties go away with the object.
TEST_F(Bindings, AuthServesItsStateReadOnlyAndItsMethodsToRootOnly)
{
    auto a = std::make_unique<Auth>(d.conn, authPath);
    d.start();
    BusClient c;
    EXPECT_EQ(authProperty(c, "authStatus"), "xyz.openbmc_project.CPLD_AUR.auth.AuthState.Unknown");
    EXPECT_EQ(authProperty(c, "authReady"), "");

    int32_t recovery = 0;
    c.call(service, authPath, authIface, "startCPLDRecovery") >> recovery;
    EXPECT_EQ(recovery, 7);
    // Starts at -1 because the expected reply is 0, which an untouched zero could imitate.
    int32_t result = -1;
    c.call(service, authPath, authIface, "cpldAuthFailSensorTest") >> result;
    EXPECT_EQ(result, 0);
    // The handler set Failed through the announcing setter before it replied, so the read sees the
    // new text.
    EXPECT_EQ(authProperty(c, "authStatus"), "xyz.openbmc_project.CPLD_AUR.auth.AuthState.Failed");
    c.call(service, authPath, authIface, "cpldAuthTrigger");
    // The call waits for its reply, so the handler has counted by now.
    EXPECT_EQ(a->triggers, 1);

    // A writable authReady would let an update start before the check ended.
    for (const char* member : {"authReady", "authStatus"}) {
        // Even the client that may call the methods is refused, so this tests the property's
        // access and not the caller check.
        EXPECT_NE(
            errorName([&] { c.set(service, authPath, authIface, member, std::string("true")); }),
            "")
            << member;
    }
    EXPECT_EQ(authProperty(c, "authReady"), "");

    EXPECT_EQ(
        asNobody([](BusClient& n) { n.call(service, authPath, authIface, "cpldAuthTrigger"); }),
        13);
    // A second method is tried because each is registered on its own, and one could differ from
    // the other.
    EXPECT_EQ(asNobody([](BusClient& n) {
                  n.call(service, authPath, authIface, "cpldAuthPassSensorTest");
              }),
              13);
    // Still the one call made as root: the refused one did not reach the handler.
    EXPECT_EQ(a->triggers, 1);
    EXPECT_EQ(asNobody([](BusClient& n) { authProperty(n, "authStatus"); }), 0)
        << "everyone reads the state";
    // Destroyed on the loop, so no handler can run on the object while it goes.
    d.onLoop([&] {
        a.reset();
        return 0;
    });
    EXPECT_NE(errorName([&] { authProperty(c, "authStatus"); }), "") << "withdrawn with the object";
}

// Passes three distinct strings and checks that they arrive in order, then repeats both methods as
// an unprivileged caller and checks that nothing changed.
TEST_F(Bindings, UpdateServesItsMethodsToRootOnly)
{
    constexpr const char* path = "/xyz/openbmc_project/CPLD_AUR/update";
    constexpr const char* iface = "xyz.openbmc_project.CPLD_AUR.update";
    auto u = std::make_unique<Update>(d.conn, path);
    d.start();
    BusClient c;
    int32_t result = 0;
    // The order is job id, version id, path. Update joins them with bars, so two swapped strings
    // would change the result.
    c.call(service, path, iface, "cpldUpdateTrigger",
           [](sdbus::MethodCall& m) {
               m << std::string("J1") << std::string("V1")
                 << std::string("/media/hostfw/cpldupdate/V1");
           }) >>
        result;
    EXPECT_EQ(result, 36);
    EXPECT_EQ(d.onLoop([&] { return u->last; }), "J1|V1|/media/hostfw/cpldupdate/V1");
    c.call(service, path, iface, "cpldUpdateTest");
    EXPECT_EQ(u->tests, 1);

    // Both program the CPLDs or cycle the board's power.
    EXPECT_EQ(asNobody([&](BusClient& n) {
                  // The arguments differ from the first call on purpose: had this one got through,
                  // last would begin with J2.
                  n.call(service, path, iface, "cpldUpdateTrigger", [](sdbus::MethodCall& m) {
                      m << std::string("J2") << std::string("V2")
                        << std::string("/media/hostfw/cpldupdate/V2");
                  });
              }),
              13);
    EXPECT_EQ(asNobody([&](BusClient& n) { n.call(service, path, iface, "cpldUpdateTest"); }), 13);
    EXPECT_EQ(u->tests, 1);
    EXPECT_EQ(d.onLoop([&] { return u->last; }), "J1|V1|/media/hostfw/cpldupdate/V1");
}

// Mixes quiet, announcing and unchanged writes with the closing signal, and expects a single
// property announcement among them.
TEST_F(Bindings, ASkippedSignalIsNotAnnouncedAndAuthFinishedIsSent)
{
    auto a = std::make_unique<Auth>(d.conn, authPath);
    d.start();
    BusClient c;
    c.watch("type='signal',sender='bmc.test.Server',path='/xyz/openbmc_project/CPLD_AUR/auth'");
    // Passed and "true" are stored quietly, then InternalError replaces Passed and is announced.
    // All five calls run in one piece on the loop, so their signals leave in this order.
    d.onLoop([&] {
        a->authStatus(AuthState::Passed, true);
        a->authReady("true", true);
        a->authStatus(AuthState::InternalError);
        a->authReady("true"); // unchanged: nothing to announce
        // Sent last, so it serves as an end mark: once it arrives, the announcements sent before
        // it have arrived too.
        a->authFinished();
        return 0;
    });
    ASSERT_TRUE(c.pumpUntil([&] { return c.count("AuthFinished") == 1; }));
    // Leaves room for a late extra signal, which the exact count would then catch.
    c.pump(100ms);
    ASSERT_EQ(c.count("PropertiesChanged"), 1u);
    EXPECT_EQ(c.seen[0].changed.at("authStatus").get<std::string>(),
              "xyz.openbmc_project.CPLD_AUR.auth.AuthState.InternalError");
    // The quiet write of authReady must not be carried along in the later announcement of
    // authStatus.
    EXPECT_EQ(c.seen[0].changed.count("authReady"), 0u);
    EXPECT_EQ(authProperty(c, "authReady"), "true") << "a skipped signal still stores the value";
    // The getter of the object agrees with what was announced on the bus.
    EXPECT_EQ(d.onLoop([&] { return a->authStatus(); }), AuthState::InternalError);
}

// Covers two bindings on one connection: a method that changes the state of its own object, and a
// signal sent by the daemon itself.
TEST_F(Bindings, BiosStateFollowsItsMethodAndTheSensorAnnouncesItself)
{
    auto b = std::make_unique<Bios>(d.conn, biosPath);
    auto s =
        std::make_unique<sdbusplus::server::object::object<rot_ns::sensor>>(d.conn, sensorPath);
    d.start();
    BusClient c;
    // The rule names no path, so the path and interface of the signal are checked below instead of
    // being filtered here.
    c.watch("type='signal',sender='bmc.test.Server',member='SensorInitializedSignal'");
    EXPECT_EQ(c.get<std::string>(service, biosPath, biosIface, "meRotStatus"),
              "xyz.openbmc_project.RoT.bios.rotState.Unknown");
    EXPECT_EQ(asNobody([](BusClient& n) { n.call(service, biosPath, biosIface, "meRotTrigger"); }),
              13);
    // The refused call did not run meRotTrigger, which would have left Busy here.
    EXPECT_EQ(c.get<std::string>(service, biosPath, biosIface, "meRotStatus"),
              "xyz.openbmc_project.RoT.bios.rotState.Unknown");
    c.call(service, biosPath, biosIface, "meRotTrigger");
    EXPECT_EQ(c.get<std::string>(service, biosPath, biosIface, "meRotStatus"),
              "xyz.openbmc_project.RoT.bios.rotState.Busy");

    // Sent from the loop, after the watch is in place, so the client cannot miss it.
    d.onLoop([&] {
        s->sensorInitializedSignal();
        return 0;
    });
    ASSERT_TRUE(c.pumpUntil([&] { return c.count("SensorInitializedSignal") == 1; }));
    EXPECT_EQ(c.seen[0].path, sensorPath);
    EXPECT_EQ(c.seen[0].interface, "xyz.openbmc_project.RoT.sensor");
}

// Needs no bus, as the conversions are static. Each enumerator must survive the way to text and
// back, and near misses must be turned down.
TEST(BindingEnums, StringFormsRoundTripAndOnlyExactNamesAreRead)
{
    for (auto v :
         {AuthState::Unknown, AuthState::Passed, AuthState::Failed, AuthState::InternalError}) {
        EXPECT_EQ(
            auth_ns::auth::convertStringToAuthState(auth_ns::auth::convertAuthStateToString(v)), v);
    }
    for (auto v : {rotState::Unknown, rotState::Passed, rotState::Failed, rotState::InternalError,
                   rotState::Busy}) {
        EXPECT_EQ(rot_ns::bios::convertStringToRotState(rot_ns::bios::convertRotStateToString(v)),
                  v);
    }
    // The near misses are a name without prefix, one letter too few, one too many, an X in place
    // of the dot, and the prefix of another enumeration. The one with the X has the right length,
    // start and end, so the test of the dot alone rejects it.
    for (const char* bad : {"Passed", "xyz.openbmc_project.CPLD_AUR.auth.AuthState.Passe",
                            "xyz.openbmc_project.CPLD_AUR.auth.AuthState.Passedx",
                            "xyz.openbmc_project.CPLD_AUR.auth.AuthStateXPassed",
                            "xyz.openbmc_project.RoT.bios.rotState.Passed", ""}) {
        EXPECT_FALSE(auth_ns::auth::convertStringToAuthState(bad)) << bad;
    }
    // A trailing dot makes the text one character too long for Busy.
    EXPECT_FALSE(
        rot_ns::bios::convertStringToRotState("xyz.openbmc_project.RoT.bios.rotState.Busy."));
    // The table has four names, so 9 is past its last index, 3, and must throw rather than read
    // beyond the array.
    EXPECT_THROW(auth_ns::auth::convertAuthStateToString(static_cast<AuthState>(9)),
                 std::invalid_argument);
}

} // namespace
