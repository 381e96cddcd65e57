// The D-Bus layer on a private bus: a server connection driven by an asio
// loop on a thread of its own, probed by a plain client connection from the
// test's thread.

#include "bus_loop.hpp"
#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "dbus/match.hpp"
#include "dbus/variant.hpp"
#include "testing/bus_client.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"
#include "testing/slow_link.hpp"
#include "testing/wait.hpp"

#include <atomic>
#include <cmath>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

using namespace std::chrono_literals;
using bmc::dbus::Caller;
using bmc::dbus::Connection;
using bmc::dbus::Interface;
using bmc::dbus::Match;
using bmc::dbus::ObjectServer;
using bmc::dbus::Perm;
using bmc::dbus::Write;
using bmc::testing::asNobody;
using bmc::testing::errorName;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr const char* service = "bmc.test.Server";
constexpr const char* iface = "bmc.test.Sample";
constexpr const char* path = "/xyz/openbmc_project/sensors/test/one";

// The daemon side: a connection on a loop of its own thread.
class Server : public bmc::testing::LoopThread
{
public:
    // On the system bus, or at `address` (a link to it).
    explicit Server(const std::string& address = "")
    {
        conn = address.empty() ? Connection::system(io) : Connection::atAddress(io, address);
        conn->requestName(service);
        server = std::make_unique<ObjectServer>(conn);
        server->addManager("/");
    }
    ~Server() { stop(); }

    std::shared_ptr<Connection> conn;
    std::unique_ptr<ObjectServer> server;
};

// The outside program, calling the test's service and object unless told
// otherwise.
class Client : public bmc::testing::BusClient
{
public:
    template <typename T>
    T get(const std::string& member, const std::string& intf = iface)
    {
        return BusClient::get<T>(service, path, intf, member);
    }

    template <typename T>
    void set(const std::string& member, const T& value, const std::string& intf = iface)
    {
        BusClient::set(service, path, intf, member, value);
    }

    std::string introspect(const std::string& objPath = path)
    {
        return BusClient::introspect(service, objPath);
    }
};

// The names of the properties a PropertiesChanged signal changed.
std::vector<std::string> changedNames(const bmc::testing::Signal& s)
{
    std::vector<std::string> names;
    for (const auto& [name, value] : s.changed) {
        names.push_back(name);
    }
    return names;
}

class DbusLayer : public ::testing::Test
{
protected:
    // Lets a caller that is not root through the bus, so that the
    // daemon's own check is what refuses it.
    bmc::testing::PrivateBus bus{{"<policy context=\"default\"><allow "
                                  "send_destination=\"bmc.test.Server\"/></policy>"}};
};

TEST_F(DbusLayer, InterfacesAppearAndLeaveThroughTheObjectManager)
{
    Server s;
    Client c;
    c.watch("type='signal',sender='bmc.test.Server',interface='org.freedesktop.DBus."
            "ObjectManager'");
    auto a = s.server->addInterface(path, iface);
    auto b = s.server->addInterface(path, "bmc.test.Other");
    a->registerProperty("Value", 1.5);
    b->registerProperty("Name", std::string("x"));
    ASSERT_TRUE(a->initialize());
    ASSERT_TRUE(b->initialize());
    EXPECT_TRUE(a->initialize()) << "a second initialize is harmless";
    s.start();

    ASSERT_TRUE(c.pumpUntil([&] { return c.seen.size() >= 2; }));
    EXPECT_EQ(c.seen[0].member, "InterfacesAdded");
    EXPECT_EQ(c.seen[0].detail, path);
    EXPECT_THAT(c.seen[0].interfaces, ::testing::Contains(iface));
    EXPECT_THAT(c.seen[1].interfaces, ::testing::Contains("bmc.test.Other"));

    auto reply = c.call(service, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
    std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>
        objects;
    reply >> objects;
    ASSERT_EQ(objects.count(path), 1u);
    EXPECT_EQ(objects[path].count(iface), 1u);
    EXPECT_EQ(objects[path].count("bmc.test.Other"), 1u);
    EXPECT_DOUBLE_EQ(objects[path][iface]["Value"].get<double>(), 1.5);

    s.onLoop([&] { return s.server->removeInterface(b); });
    ASSERT_TRUE(c.pumpUntil([&] { return c.seen.size() >= 3; }));
    EXPECT_EQ(c.seen[2].member, "InterfacesRemoved");
    EXPECT_THAT(c.seen[2].interfaces, ElementsAre("bmc.test.Other"));
    EXPECT_EQ(c.get<double>("Value"), 1.5) << "the other interface stays";

    // Releasing the last owner withdraws it too.
    s.onLoop([&] {
        a.reset();
        return 0;
    });
    ASSERT_TRUE(c.pumpUntil([&] { return c.seen.size() >= 4; }));
    EXPECT_EQ(c.seen[3].member, "InterfacesRemoved");
    EXPECT_EQ(errorName([&] { c.get<double>("Value"); }),
              "org.freedesktop.DBus.Error.UnknownObject");
}

TEST_F(DbusLayer, PropertiesOfManyTypesWithTheirAccess)
{
    using Assoc = std::vector<sdbus::Struct<std::string, std::string, std::string>>;
    Server s;
    auto a = s.server->addInterface(path, iface);
    a->registerProperty("D", 2.5);
    a->registerProperty("Y", uint8_t{7});
    a->registerProperty("Q", uint16_t{0x8001});
    a->registerProperty("B", true);
    a->registerProperty("S", std::string("text"));
    a->registerProperty("T", uint64_t{1} << 40);
    a->registerProperty("I", int32_t{-5});
    a->registerProperty("Assoc", Assoc{{"chassis", "all_sensors", "/xyz/a"}});
    a->registerProperty("Fixed", std::string("never"), Perm::constant);
    a->registerProperty("W", 0.0, Perm::writable);
    EXPECT_FALSE(a->registerProperty("D", 1.0)) << "a name is registered once";
    ASSERT_TRUE(a->initialize());
    EXPECT_FALSE(a->registerProperty("Late", 1.0)) << "the table is closed after initialize";
    s.start();

    Client c;
    EXPECT_EQ(c.get<double>("D"), 2.5);
    EXPECT_EQ(c.get<uint8_t>("Y"), 7);
    EXPECT_EQ(c.get<uint16_t>("Q"), 0x8001);
    EXPECT_EQ(c.get<bool>("B"), true);
    EXPECT_EQ(c.get<std::string>("S"), "text");
    EXPECT_EQ(c.get<uint64_t>("T"), uint64_t{1} << 40);
    EXPECT_EQ(c.get<int32_t>("I"), -5);
    auto assoc = c.get<Assoc>("Assoc");
    ASSERT_EQ(assoc.size(), 1u);
    EXPECT_EQ(std::get<2>(assoc[0]), "/xyz/a");

    const std::string xml = c.introspect();
    EXPECT_THAT(xml, HasSubstr("<property name=\"Y\" type=\"y\" access=\"read\""));
    EXPECT_THAT(xml, HasSubstr("<property name=\"Assoc\" type=\"a(sss)\""));
    EXPECT_THAT(xml, HasSubstr("<property name=\"W\" type=\"d\" access=\"readwrite\""));
    EXPECT_THAT(xml, ::testing::ContainsRegex("name=\"Fixed\"[^>]*>\\s*<annotation "
                                              "name=\"org.freedesktop.DBus.Property."
                                              "EmitsChangedSignal\" value=\"const\""));

    EXPECT_EQ(errorName([&] { c.set("D", 1.0); }), "org.freedesktop.DBus.Error.PropertyReadOnly");
    EXPECT_EQ(errorName([&] { c.set("W", std::string("wrong type")); }),
              "org.freedesktop.DBus.Error.InvalidArgs");
    c.set("W", 4.0);
    EXPECT_EQ(c.get<double>("W"), 4.0);
}

TEST_F(DbusLayer, CustomSetterServesOutsideAndOwnWritesAndAnnouncesRealChanges)
{
    Server s;
    Client c;
    c.watch("type='signal',sender='bmc.test.Server',member='PropertiesChanged'");
    auto a = s.server->addInterface(path, iface);
    std::vector<double> requests;
    a->registerProperty("Other", uint16_t{0});
    a->registerProperty("Value", 0.0, Perm::writable,
                        bmc::dbus::Setter<double>([&](const double& req, double& stored) {
                            requests.push_back(req);
                            if (req < 0) {
                                return false; // refused
                            }
                            if (req > 100) {
                                throw std::system_error(EACCES, std::generic_category(), "no");
                            }
                            // Another property changes first: its signal
                            // comes before the one of Value.
                            a->setProperty("Other",
                                           static_cast<uint16_t>(std::isfinite(req) ? req : 0));
                            if (req != 42) {
                                stored = req; // 42 is accepted but keeps the old value
                            }
                            return true;
                        }));
    ASSERT_TRUE(a->initialize());
    s.start();

    c.set("Value", 5.0);
    EXPECT_EQ(errorName([&] { c.set("Value", -1.0); }), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(errorName([&] { c.set("Value", 101.0); }), "org.freedesktop.DBus.Error.AccessDenied");
    c.set("Value", 42.0);
    EXPECT_EQ(c.get<double>("Value"), 5.0);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(s.onLoop([&] { return a->setProperty("Value", 7.0); }));
    EXPECT_TRUE(s.onLoop([&] { return a->setProperty("Value", 7.0); })) << "unchanged";
    EXPECT_FALSE(s.onLoop([&] { return a->setProperty("Value", -2.0); })) << "refused";
    EXPECT_TRUE(s.onLoop([&] { return a->setProperty("Value", nan); }));
    EXPECT_TRUE(s.onLoop([&] { return a->setProperty("Value", nan); })) << "NaN is a change";
    EXPECT_FALSE(s.onLoop([&] { return a->setProperty("Value", 1); })) << "wrong type";
    EXPECT_FALSE(s.onLoop([&] { return a->setProperty("Missing", 1.0); }));
    EXPECT_THAT(requests, ElementsAre(5.0, -1.0, 101.0, 42.0, 7.0, 7.0, -2.0, ::testing::IsNan(),
                                      ::testing::IsNan()));

    // Expected signals: Other+Value for 5, Other for 42, Other+Value for 7,
    // then Other (7 again: unchanged Other and Value), Value, Value for NaN.
    ASSERT_TRUE(c.pumpUntil([&] { return c.seen.size() >= 8; }));
    c.pump(100ms);
    std::vector<std::string> order;
    for (const auto& seen : c.seen) {
        ASSERT_EQ(seen.changed.size(), 1u);
        order.push_back(seen.changed.begin()->first);
    }
    EXPECT_THAT(
        order, ElementsAre("Other", "Value", "Other", "Other", "Value", "Other", "Value", "Value"));
}

// The setter knows whose write it serves; whatever it throws on the
// daemon's own write is a refusal that leaves the value as it was, and for
// an outside Set the caller's error.
TEST_F(DbusLayer, SetterKnowsWhoseWriteAndAThrowIsARefusal)
{
    Server s;
    Client c;
    auto a = s.server->addInterface(path, iface);
    std::vector<std::pair<double, Write>> writes;
    a->registerProperty(
        "Value", 1.0, Perm::writable,
        bmc::dbus::Setter<double>([&](const double& req, double& stored, Write who) {
            writes.emplace_back(req, who);
            stored = req; // changed before the throw: must not stay
            if (req == 13) {
                throw std::runtime_error("unlucky");
            }
            if (req == 14) {
                throw std::system_error(EACCES, std::generic_category(), "no");
            }
            if (req == 15) {
                throw 15; // not even an exception
            }
            return true;
        }));
    ASSERT_TRUE(a->initialize());
    s.start();

    EXPECT_TRUE(s.onLoop([&] { return a->setProperty("Value", 2.0); }));
    c.set("Value", 3.0);
    for (const double thrown : {13.0, 14.0, 15.0}) {
        EXPECT_FALSE(s.onLoop([&] { return a->setProperty("Value", thrown); })) << thrown;
        EXPECT_EQ(c.get<double>("Value"), 3.0) << thrown;
    }
    EXPECT_EQ(errorName([&] { c.set("Value", 13.0); }), "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(errorName([&] { c.set("Value", 14.0); }), "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(c.get<double>("Value"), 3.0);
    // The loop still serves after all of that.
    EXPECT_TRUE(s.onLoop([&] { return a->setProperty("Value", 4.0); }));
    EXPECT_EQ(c.get<double>("Value"), 4.0);
    EXPECT_THAT(writes, ElementsAre(std::pair{2.0, Write::own}, std::pair{3.0, Write::outside},
                                    std::pair{13.0, Write::own}, std::pair{14.0, Write::own},
                                    std::pair{15.0, Write::own}, std::pair{13.0, Write::outside},
                                    std::pair{14.0, Write::outside}, std::pair{4.0, Write::own}));
}

TEST_F(DbusLayer, OwnWritesFailBeforeInitializeAndAnnounceOnRequest)
{
    Server s;
    Client c;
    c.watch("type='signal',sender='bmc.test.Server',member='PropertiesChanged'");
    auto a = s.server->addInterface(path, iface);
    a->registerProperty("A", 1.0);
    a->registerProperty("Fixed", std::string("never"), Perm::constant);
    a->registerProperty("B", false);
    EXPECT_FALSE(a->setProperty("A", 2.0)) << "not on the bus yet";
    EXPECT_EQ(a->getProperty<double>("A"), 1.0);
    ASSERT_TRUE(a->initialize(true)) << "a constant is not announced";
    EXPECT_FALSE(a->setProperty("Fixed", std::string("changed"))) << "a constant stays";
    EXPECT_EQ(a->getProperty<std::string>("Fixed"), "never");
    s.start();
    ASSERT_TRUE(c.pumpUntil([&] { return c.seen.size() >= 2; }));
    EXPECT_THAT(changedNames(c.seen[0]), ElementsAre("A"));
    EXPECT_THAT(changedNames(c.seen[1]), ElementsAre("B"));
    EXPECT_EQ(c.get<std::string>("Fixed"), "never");
}

// Interfaces with the same members (every sensor of a kind) share one
// table of them on the bus; each still serves its own values, setter and
// handlers, announces in the order it registered, and goes on its own.
TEST_F(DbusLayer, InterfacesOfOneKindShareTheirTableNotTheirValues)
{
    const std::string one = "/xyz/openbmc_project/sensors/test/one";
    const std::string two = "/xyz/openbmc_project/sensors/test/two";
    const std::string odd = "/xyz/openbmc_project/sensors/test/odd";
    Server s;
    Client c;
    c.watch("type='signal',sender='bmc.test.Server',member='PropertiesChanged'");
    std::vector<std::string> setters;
    auto make = [&](const std::string& at, double value, bool extra) {
        auto i = s.server->addInterface(at, iface);
        // Registered against the order of the names.
        i->registerProperty("Z", uint8_t{1});
        i->registerProperty("Value", value, Perm::writable,
                            bmc::dbus::Setter<double>([&, at](const double& req, double& stored) {
                                setters.push_back(at);
                                stored = req;
                                return true;
                            }));
        i->registerMethod(
            "Read", [i = i.get()] { return *i->getProperty<double>("Value"); }, Caller::anyone);
        if (extra) {
            i->registerProperty("Extra", std::string("only here"));
        }
        EXPECT_TRUE(i->initialize(at == one));
        return i;
    };
    auto a = make(one, 1.0, false);
    auto b = make(two, 2.0, false);
    auto o = make(odd, 3.0, true);
    s.start();

    ASSERT_TRUE(c.pumpUntil([&] { return c.seen.size() >= 2; }));
    EXPECT_THAT(changedNames(c.seen[0]), ElementsAre("Z"));
    EXPECT_THAT(changedNames(c.seen[1]), ElementsAre("Value"));

    c.BusClient::set(service, two, iface, "Value", 20.0);
    EXPECT_EQ(c.BusClient::get<double>(service, one, iface, "Value"), 1.0);
    EXPECT_EQ(c.BusClient::get<double>(service, two, iface, "Value"), 20.0);
    EXPECT_THAT(setters, ElementsAre(two));
    double read = 0;
    c.call(service, two, iface, "Read") >> read;
    EXPECT_EQ(read, 20.0);
    c.call(service, one, iface, "Read") >> read;
    EXPECT_EQ(read, 1.0);
    EXPECT_EQ(c.BusClient::get<std::string>(service, odd, iface, "Extra"), "only here");
    EXPECT_THAT(c.introspect(odd), HasSubstr("name=\"Extra\""));
    EXPECT_THAT(c.introspect(one), ::testing::Not(HasSubstr("name=\"Extra\"")));

    s.onLoop([&] {
        a.reset();
        return 0;
    });
    EXPECT_EQ(errorName([&] { c.BusClient::get<double>(service, one, iface, "Value"); }),
              "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_EQ(c.BusClient::get<double>(service, two, iface, "Value"), 20.0);
    EXPECT_TRUE(s.onLoop([&] { return b->setProperty("Value", 21.0); }));
    EXPECT_EQ(c.BusClient::get<double>(service, two, iface, "Value"), 21.0);
}

// A property's handle writes it with the type it was registered with: a
// value of another type does not compile, and every refusal is the
// handle's result, which the caller must use.
static_assert(!std::is_invocable_v<decltype(&bmc::dbus::PropertyRef<double>::set),
                                   const bmc::dbus::PropertyRef<double>&, std::string>);
static_assert(std::is_invocable_r_v<bool, decltype(&bmc::dbus::PropertyRef<uint16_t>::set),
                                    const bmc::dbus::PropertyRef<uint16_t>&, uint16_t>);

TEST_F(DbusLayer, APropertysHandleWritesItWithItsType)
{
    Server s;
    Client c;
    c.watch("type='signal',sender='bmc.test.Server',member='PropertiesChanged'");
    auto a = s.server->addInterface(path, iface);
    auto value = a->registerProperty("Value", 1.0);
    auto fixed = a->registerProperty("Fixed", std::string("never"), Perm::constant);
    auto even =
        a->registerProperty("Even", uint16_t{0}, Perm::writable,
                            bmc::dbus::Setter<uint16_t>([](const uint16_t& req, uint16_t& stored) {
                                if (req % 2 != 0) {
                                    return false;
                                }
                                stored = req;
                                return true;
                            }));
    ASSERT_TRUE(value && fixed && even);
    EXPECT_FALSE(a->registerProperty("Value", 2.0)) << "a name taken: an empty handle";
    EXPECT_FALSE(value.set(2.0)) << "not on the bus yet";
    ASSERT_TRUE(a->initialize());
    EXPECT_FALSE(a->registerProperty("Late", 1.0)) << "after initialize: an empty handle";
    s.start();

    EXPECT_TRUE(s.onLoop([&] { return value.set(2.5); }));
    EXPECT_TRUE(s.onLoop([&] { return value.setQuietly(3.5); }));
    EXPECT_FALSE(s.onLoop([&] { return fixed.set(std::string("changed")); })) << "a constant";
    EXPECT_FALSE(s.onLoop([&] { return even.set(3); })) << "refused by the setter";
    EXPECT_TRUE(s.onLoop([&] { return even.set(4); }));
    EXPECT_FALSE(bmc::dbus::PropertyRef<double>{}.set(1.0)) << "an empty handle";
    EXPECT_EQ(s.onLoop([&] { return value.get(); }), 3.5);
    EXPECT_EQ(c.get<double>("Value"), 3.5);
    EXPECT_EQ(c.get<uint16_t>("Even"), 4);
    EXPECT_EQ(c.get<std::string>("Fixed"), "never");
    // Announced: Value for 2.5 and Even for 4; the quiet write is not.
    ASSERT_TRUE(c.pumpUntil([&] { return c.seen.size() >= 2; }));
    c.pump(100ms);
    ASSERT_EQ(c.seen.size(), 2u);
    EXPECT_THAT(changedNames(c.seen[0]), ElementsAre("Value"));
    EXPECT_THAT(changedNames(c.seen[1]), ElementsAre("Even"));
}

TEST_F(DbusLayer, MethodsWithTypedArgumentsRepliesAndErrors)
{
    Server s;
    auto a = s.server->addInterface(path, iface);
    a->registerMethod(
        "Divide",
        [](int32_t x, int32_t y) -> std::tuple<int32_t, int32_t> {
            if (y == 0) {
                throw sdbus::Error("bmc.test.Error.DivideByZero", "zero");
            }
            return {x / y, x % y};
        },
        Caller::anyone);
    a->registerMethod(
        "Fail", [](const std::string& what) -> bool { throw std::runtime_error(what); },
        Caller::anyone);
    a->registerMethod(
        "Deny", [] { throw std::system_error(EACCES, std::generic_category(), "denied"); },
        Caller::anyone);
    a->registerMethod(
        "Bits", [](std::vector<uint8_t> bytes) { return static_cast<uint32_t>(bytes.size()); },
        Caller::anyone);
    ASSERT_TRUE(a->initialize());
    s.start();

    Client c;
    auto r = c.call(service, path, iface, "Divide", [](auto& m) { m << 17 << 5; });
    int32_t q = 0, rem = 0;
    r >> q >> rem;
    EXPECT_EQ(q, 3);
    EXPECT_EQ(rem, 2);
    EXPECT_EQ(
        errorName([&] { c.call(service, path, iface, "Divide", [](auto& m) { m << 1 << 0; }); }),
        "bmc.test.Error.DivideByZero");
    EXPECT_EQ(errorName([&] {
                  c.call(service, path, iface, "Fail", [](auto& m) { m << std::string("x"); });
              }),
              "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(errorName([&] { c.call(service, path, iface, "Deny"); }),
              "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(errorName([&] {
                  c.call(service, path, iface, "Divide", [](auto& m) { m << std::string("no"); });
              }),
              "org.freedesktop.DBus.Error.InvalidArgs");
    auto bits = c.call(service, path, iface, "Bits", [](auto& m) {
        m << std::vector<uint8_t>{1, 2, 3};
    });
    uint32_t n = 0;
    bits >> n;
    EXPECT_EQ(n, 3u);
    EXPECT_THAT(c.introspect(), HasSubstr("<arg type=\"ay\" direction=\"in\"/>"));
}

TEST_F(DbusLayer, PrivilegedMembersAreServedToRootAndTheDaemonOnly)
{
    Server s;
    auto a = s.server->addInterface(path, iface);
    int calls = 0;
    a->registerMethod("Poke", [&] { ++calls; });
    a->registerMethod(
        "Peek", [&] { return calls; }, Caller::anyone);
    a->registerProperty("W", 1.0, Perm::writable);
    a->registerProperty("Open", 1.0, Perm::writableByAnyone);
    ASSERT_TRUE(a->initialize());
    s.start();

    EXPECT_EQ(asNobody<Client>([](Client& c) { c.call(service, path, iface, "Poke"); }), 13);
    EXPECT_EQ(asNobody<Client>([](Client& c) { c.set("W", 2.0); }), 13);
    EXPECT_EQ(asNobody<Client>([](Client& c) { c.set("Open", 2.0); }), 0);
    EXPECT_EQ(asNobody<Client>([](Client& c) { c.call(service, path, iface, "Peek"); }), 0);
    EXPECT_EQ(asNobody<Client>([](Client& c) { c.get<double>("W"); }), 0);

    Client root;
    root.call(service, path, iface, "Poke");
    root.set("W", 3.0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(root.get<double>("W"), 3.0);
    EXPECT_EQ(root.get<double>("Open"), 2.0);
}

// Callers that send a privileged call or write without waiting for the
// reply and leave at once are gone by the time the daemon asks the bus who
// they were. What the bus's policy let through is served all the same;
// what it refused never arrives.
TEST(CallersThatLeave, WhatTheBusAdmittedIsServedAndNothingElse)
{
    constexpr int callers = 20;
    struct Case
    {
        const char* name;
        bool slowBus; // the daemon's link to the bus holds every message a while
        uid_t uid;
        int served; // of the calls, and of the writes
    };
    const std::vector<Case> cases{
        {"root, while the daemon is busy", false, 0, callers},
        {"root, over a slow bus", true, 0, callers},
        {"nobody", false, 65534, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No policy but the installed ones: only root may call under bmc.test.
        bmc::testing::PrivateBus bus;
        std::optional<bmc::testing::SlowLink> link;
        if (c.slowBus) {
            link.emplace(bus.address(), 20ms);
        }
        Server s(link ? link->address() : "");
        std::atomic<int> pokes{0};
        std::atomic<int> writes{0};
        auto a = s.server->addInterface(path, iface);
        a->registerMethod("Poke", [&] { ++pokes; });
        a->registerProperty<int32_t>("Level", 0, Perm::writable,
                                     [&](const int32_t& requested, int32_t& stored) {
                                         stored = requested;
                                         ++writes;
                                         return true;
                                     });
        ASSERT_TRUE(a->initialize());
        // A busy daemon reads its calls only after every caller has gone.
        if (c.slowBus) {
            s.start();
        }
        for (int i = 0; i < callers; ++i) {
            ASSERT_EQ(bmc::testing::postAndLeave(service, path, iface, "Poke", {}, c.uid), 0);
            ASSERT_EQ(bmc::testing::postAndLeave(
                          service, path, "org.freedesktop.DBus.Properties", "Set",
                          [&](sdbus::MethodCall& m) {
                              m << std::string(iface) << std::string("Level")
                                << sdbus::Variant(int32_t{i + 1});
                          },
                          c.uid),
                      0);
        }
        if (!c.slowBus) {
            s.start();
        }
        // One call of root's own that waits for its answer.
        Client root;
        root.call(service, path, iface, "Poke");
        EXPECT_TRUE(bmc::testing::waitFor([&] {
            return pokes == c.served + 1 && writes == c.served;
        })) << pokes
            << " calls and " << writes << " writes served";
        s.stop();
    }
}

TEST_F(DbusLayer, SignalsAndMatches)
{
    Server s;
    auto a = s.server->addInterface(path, iface);
    a->registerSignal<std::vector<uint8_t>>("Record");
    ASSERT_TRUE(a->initialize());

    // A match takes the signals of the sender it names, nobody else's.
    Client c;
    auto forger = sdbus::createSystemBusConnection();
    std::vector<std::vector<uint8_t>> got;
    Match match(s.conn,
                "type='signal',sender='" + c.bus->getUniqueName() +
                    "',interface='bmc.test.Sample',member='Record'",
                [&](sdbus::Message& m) {
                    std::vector<uint8_t> bytes;
                    m >> bytes;
                    got.push_back(bytes);
                    if (bytes.empty()) {
                        throw std::runtime_error("empty record");
                    }
                });
    EXPECT_THROW(Match(s.conn, "type='signal',interface='bmc.test.Sample',member='Record'",
                       [](sdbus::Message&) {}),
                 std::invalid_argument);
    s.start();

    c.watch("type='signal',sender='bmc.test.Server',member='Record'");
    s.onLoop([&] {
        a->emitSignal("Record", std::vector<uint8_t>{1, 2});
        return 0;
    });
    ASSERT_TRUE(c.pumpUntil([&] { return c.seen.size() == 1; }));
    EXPECT_EQ(c.seen[0].path, path);

    // The same signal from another connection is not the named sender's.
    auto forged = sdbus::createObject(*forger, "/other");
    auto fake = forged->createSignal(iface, "Record");
    fake << std::vector<uint8_t>{7};
    fake.send();
    // The bus has passed the forged signal on once it answers the forger.
    std::string id;
    sdbus::createProxy(*forger, "org.freedesktop.DBus", "/org/freedesktop/DBus")
        ->callMethod("GetId")
        .onInterface("org.freedesktop.DBus")
        .storeResultsTo(id);
    auto obj = sdbus::createObject(*c.bus, "/other");
    auto sig = obj->createSignal(iface, "Record");
    sig << std::vector<uint8_t>{9};
    sig.send();
    auto sig2 = obj->createSignal(iface, "Record");
    sig2 << std::vector<uint8_t>{};
    sig2.send();
    s.join(); // the handler's exception ends run()
    EXPECT_EQ(s.escaped(), "empty record");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_THAT(got[0], ElementsAre(9));
}

// A round trip of `conn` to the bus: the bus has passed on everything the
// connection sent before (or refused it) by the time it answers.
void roundTrip(sdbus::IConnection& conn)
{
    std::string id;
    sdbus::createProxy(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus")
        ->callMethod("GetId")
        .onInterface("org.freedesktop.DBus")
        .storeResultsTo(id);
}

// A Record signal with one byte from `from`, addressed to `to` (empty: a
// broadcast).
void sendRecord(sdbus::IConnection& from, const std::string& to, uint8_t byte)
{
    auto object = sdbus::createObject(from, "/peer");
    auto signal = object->createSignal(iface, "Record");
    if (!to.empty()) {
        signal.setDestination(to);
    }
    signal << std::vector<uint8_t>{byte};
    signal.send();
    roundTrip(from);
}

TEST_F(DbusLayer, ASignalAddressedToTheDaemonCountsOnlyFromTheNamedSendersOwner)
{
    constexpr const char* peerName = "bmc.test.Peer";
    Server s;
    std::vector<uint8_t> got;
    std::vector<std::string> driver;
    Match records(s.conn,
                  std::string("type='signal',sender='") + peerName + "',interface='" + iface +
                      "',member='Record'",
                  [&](sdbus::Message& m) {
                      std::vector<uint8_t> bytes;
                      m >> bytes;
                      got.insert(got.end(), bytes.begin(), bytes.end());
                  });
    Match owners(s.conn,
                 "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                 "member='NameOwnerChanged',arg0='bmc.test.Watched'",
                 [&](sdbus::Message& m) {
                     std::string name;
                     m >> name;
                     driver.push_back(name);
                 });
    EXPECT_EQ(records.sender(), peerName);
    s.start();
    const std::string daemon = s.onLoop([&] { return s.conn->uniqueName(); });
    auto received = [&] { return s.onLoop([&] { return got; }); };

    // Nobody owns the name yet: nothing counts, addressed or broadcast.
    auto forger = sdbus::createSystemBusConnection();
    sendRecord(*forger, daemon, 1);
    sendRecord(*forger, "", 2);

    // The owner's signals count, addressed to the daemon or broadcast; a
    // peer that does not own the name is dropped either way.
    auto peer = sdbus::createSystemBusConnection(peerName);
    sendRecord(*peer, daemon, 3);
    sendRecord(*forger, daemon, 4);
    sendRecord(*peer, "", 5);
    sendRecord(*forger, service, 6);
    ASSERT_TRUE(bmc::testing::waitFor([&] { return received().size() == 2; }));

    // The name passes to another connection: the former owner is a forger
    // now, the new one is heard at once.
    peer->releaseName(peerName);
    auto next = sdbus::createSystemBusConnection(peerName);
    sendRecord(*peer, daemon, 7);
    sendRecord(*next, daemon, 8);

    // A signal that looks like the bus's own, sent straight to the daemon.
    {
        auto object = sdbus::createObject(*forger, "/org/freedesktop/DBus");
        auto signal = object->createSignal("org.freedesktop.DBus", "NameOwnerChanged");
        signal.setDestination(daemon);
        signal << std::string("bmc.test.Watched") << std::string() << std::string(":1.999");
        signal.send();
        roundTrip(*forger);
    }
    // The bus's own one, for a name taken. The bus hands the daemon its
    // messages in the order it took them, so once this one is seen every
    // forgery above has arrived too.
    auto watched = sdbus::createSystemBusConnection("bmc.test.Watched");
    ASSERT_TRUE(bmc::testing::waitFor(
        [&] { return s.onLoop([&] { return driver.size(); }) == 1 && received().size() == 3; }));
    EXPECT_THAT(received(), ElementsAre(3, 5, 8));
    EXPECT_THAT(s.onLoop([&] { return driver; }), ElementsAre("bmc.test.Watched"));
    // The matches are released on this thread: the loop must have ended, or
    // it may be dispatching the owner changes of the connections closing
    // now through the slots they free.
    s.stop();
}

TEST_F(DbusLayer, SynchronousAndAsynchronousCallsWithTimeOuts)
{
    // A peer that owns a name and never answers.
    auto stuck = sdbus::createSystemBusConnection("bmc.test.Stuck");

    Server s;
    auto a = s.server->addInterface(path, iface);
    a->registerMethod(
        "Echo", [](std::string t) { return t; }, Caller::anyone);
    ASSERT_TRUE(a->initialize());
    s.start();

    // Synchronous: to another program's service and back into our own loop's
    // bus daemon.
    auto id = s.onLoop([&] {
        auto reply = s.conn->call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner", std::string(service));
        std::string owner;
        reply >> owner;
        return owner;
    });
    EXPECT_EQ(id, s.onLoop([&] { return s.conn->uniqueName(); }));

    auto timedOut = s.onLoop([&] {
        try {
            s.conn->callWithTimeout(200ms, "bmc.test.Stuck", "/", "bmc.test.X", "Never");
        } catch (const sdbus::Error& e) {
            return e.getName();
        }
        return std::string();
    });
    EXPECT_EQ(timedOut, "org.freedesktop.DBus.Error.Timeout");

    // Asynchronous: the completion runs on the loop; the loop keeps serving
    // in the meantime.
    std::promise<std::string> echoed;
    std::promise<std::string> expired;
    s.onLoop([&] {
        s.conn->asyncCall(
            "bmc.test.Stuck", "/", "bmc.test.X", "Never",
            [&](const sdbus::Error* e, sdbus::MethodReply&) {
                expired.set_value(e ? e->getName() : "");
            },
            300ms);
        s.conn->asyncCall(
            service, path, iface, "Echo",
            [&](const sdbus::Error* e, sdbus::MethodReply& r) {
                std::string t = e ? e->getName() : "";
                if (!e) {
                    r >> t;
                }
                echoed.set_value(t);
            },
            0us, std::string("hello"));
        return 0;
    });
    EXPECT_EQ(echoed.get_future().get(), "hello");
    // sd-bus reports an expired asynchronous call as NoReply.
    EXPECT_EQ(expired.get_future().get(), "org.freedesktop.DBus.Error.NoReply");
}

// tryCall gives the reply, or the error that came in its place, and throws
// neither.
TEST_F(DbusLayer, CallsWhoseFailureIsAnAnswer)
{
    Server s;
    auto a = s.server->addInterface(path, iface);
    a->registerMethod(
        "Echo", [](std::string t) { return t; }, Caller::anyone);
    a->registerMethod(
        "Refuse",
        [](std::string) -> std::string {
            throw sdbus::Error("bmc.test.Error.Refused", "not today");
        },
        Caller::anyone);
    ASSERT_TRUE(a->initialize());
    s.start();
    // sd-bus refuses a connection's synchronous call to itself: the caller
    // is another program.
    bmc::dbus::testing::BusLoop caller;
    caller.start();

    struct Case
    {
        const char* service;
        const char* member;
        const char* errorName; // empty: the reply is the echo
        const char* errorMessage;
    };
    const Case cases[] = {
        {service, "Echo", "", ""},
        {service, "Refuse", "bmc.test.Error.Refused", "not today"},
        {"bmc.test.Nobody", "Echo", "org.freedesktop.DBus.Error.ServiceUnknown", ""},
        {service, "NoSuchMember", "org.freedesktop.DBus.Error.UnknownMethod", ""},
    };
    for (const Case& c : cases) {
        const auto [name, message, echoed] = caller.onLoop([&] {
            std::optional<sdbus::Error> error;
            auto reply =
                caller.conn->tryCall(error, c.service, path, iface, c.member, std::string("hello"));
            std::string text;
            if (reply) {
                *reply >> text;
            }
            EXPECT_NE(reply.has_value(), error.has_value()) << c.member;
            return std::tuple(error ? error->getName() : "", error ? error->getMessage() : "",
                              text);
        });
        EXPECT_EQ(name, c.errorName) << c.service << " " << c.member;
        EXPECT_THAT(message, HasSubstr(c.errorMessage)) << c.member;
        EXPECT_EQ(echoed, *c.errorName == '\0' ? "hello" : "") << c.member;
    }
}

TEST_F(DbusLayer, AnExceptionFromACompletionLeavesTheLoop)
{
    Server s;
    s.start();
    s.onLoop([&] {
        s.conn->asyncCall(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
            [](const sdbus::Error*, sdbus::MethodReply&) { throw std::runtime_error("bad reply"); },
            0us);
        return 0;
    });
    s.join();
    EXPECT_EQ(s.escaped(), "bad reply");
}

TEST_F(DbusLayer, VariantsAreReadIntoAClosedSetOfTypes)
{
    using Value = std::variant<std::string, double, uint64_t, bool>;
    EXPECT_EQ(bmc::dbus::fromVariant<Value>(sdbus::Variant(2.5)), Value(2.5));
    EXPECT_EQ(bmc::dbus::fromVariant<Value>(sdbus::Variant(uint64_t{9})), Value(uint64_t{9}));
    EXPECT_EQ(bmc::dbus::fromVariant<Value>(sdbus::Variant(std::string("s"))),
              Value(std::string("s")));
    EXPECT_FALSE(bmc::dbus::fromVariant<Value>(sdbus::Variant(int32_t{9})))
        << "int32 is not uint64";

    std::map<std::string, sdbus::Variant> dict{
        {"A", sdbus::Variant(true)}, {"B", sdbus::Variant(int16_t{1})}, {"C", sdbus::Variant(1.0)}};
    std::vector<std::string> skipped;
    auto typed = bmc::dbus::fromVariantMap<Value>(dict, &skipped);
    EXPECT_EQ(typed.size(), 2u);
    EXPECT_THAT(skipped, ElementsAre("B"));
    EXPECT_EQ(bmc::dbus::get<bool>(dict, "A"), true);
    EXPECT_EQ(bmc::dbus::get<double>(dict, "A"), std::nullopt);
    EXPECT_EQ(bmc::dbus::get<double>(dict, "Z"), std::nullopt);
}

int plainEcho(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* conn = static_cast<Connection*>(userdata);
    const bool privileged = conn->senderPrivileged(m);
    return sd_bus_reply_method_return(m, "b", privileged);
}

const sd_bus_vtable plainVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "", "b", plainEcho, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

TEST_F(DbusLayer, APlainVtableOnTheConnectionsSdBus)
{
    Server s;
    sd_bus_slot* slot = nullptr;
    ASSERT_GE(sd_bus_add_object_vtable(s.conn->sdBus(), &slot, "/plain", "bmc.test.Plain",
                                       plainVtable, s.conn.get()),
              0);
    s.start();
    Client c;
    bool privileged = false;
    c.call(service, "/plain", "bmc.test.Plain", "Echo") >> privileged;
    EXPECT_TRUE(privileged);
    int asNobody = bmc::testing::runAs([] {
        Client n;
        bool p = true;
        n.call(service, "/plain", "bmc.test.Plain", "Echo") >> p;
        return p ? 1 : 0;
    });
    EXPECT_EQ(asNobody, 0);
    s.onLoop([&] {
        sd_bus_slot_unref(slot);
        return 0;
    });
}

} // namespace
