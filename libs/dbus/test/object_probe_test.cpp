// Asking a service for an object on a private bus: a service there before
// the probe, one that comes later or starts again, one that serves the name
// without the object, and a probe that goes with its question still open.

#include "bus_loop.hpp"
#include "dbus/connection.hpp"
#include "dbus/object_probe.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <vector>

using bmc::dbus::Connection;
using bmc::dbus::ObjectProbe;
using bmc::testing::waitFor;
using ::testing::ElementsAre;

namespace {

using bmc::dbus::testing::Told;

constexpr const char* service = "bmc.test.Probed";
constexpr const char* path = "/bmc/test/sensor";
constexpr const char* iface = "bmc.test.Value";

// A process that owns the name; with `object`, it serves the probed
// object; with `answers` false, it never reads its messages.
class Service
{
public:
    Service(bool object, bool answers = true) : conn(sdbus::createSystemBusConnection(service))
    {
        if (object) {
            served = sdbus::createObject(*conn, path);
            served->registerProperty("Value").onInterface(iface).withGetter([] { return 1.5; });
            served->finishRegistration();
        }
        if (answers) {
            conn->enterEventLoopAsync();
        }
    }
    ~Service()
    {
        served.reset();
        conn->leaveEventLoop();
    }

    std::unique_ptr<sdbus::IConnection> conn;
    std::unique_ptr<sdbus::IObject> served;
};

class Daemon : public bmc::dbus::testing::BusLoop
{
public:
    // The loop stops before the members it uses go.
    ~Daemon() { stop(); }

    void probe(std::shared_ptr<Told> told)
    {
        onLoop([&] {
            prober = std::make_unique<ObjectProbe>(
                conn, service, path, iface, "Value",
                ObjectProbe::Handlers{[told] { told->add("new owner"); },
                                      [told] { told->add("found"); },
                                      [told](const sdbus::Error& e) { told->add(e.getName()); }});
            return 0;
        });
    }
    std::unique_ptr<ObjectProbe> prober;
};

class ObjectProbing : public ::testing::Test
{
protected:
    bmc::testing::PrivateBus bus;
    std::shared_ptr<Told> told = std::make_shared<Told>();
};

TEST_F(ObjectProbing, AServiceThereBeforeIsAskedAtOnce)
{
    Service s(true);
    Daemon d;
    d.start();
    d.probe(told);
    ASSERT_TRUE(waitFor([&] { return told->size() == 1; }));
    d.settle();
    EXPECT_THAT(told->seen(), ElementsAre("found"));
}

TEST_F(ObjectProbing, EachNewOwnerIsAskedAndAMissingObjectIsAbsent)
{
    Daemon d;
    d.start();
    d.probe(told);
    d.settle();
    EXPECT_EQ(told->size(), 0u) << "nobody to ask yet";

    auto s = std::make_unique<Service>(false);
    ASSERT_TRUE(waitFor([&] { return told->size() == 2; }));
    EXPECT_THAT(told->seen(), ElementsAre("new owner", "org.freedesktop.DBus.Error.UnknownObject"));

    // Started again, this time with the object.
    s.reset();
    s = std::make_unique<Service>(true);
    ASSERT_TRUE(waitFor([&] { return told->size() == 4; }));
    d.settle();
    EXPECT_THAT(told->seen(), ElementsAre("new owner", "org.freedesktop.DBus.Error.UnknownObject",
                                          "new owner", "found"));
}

TEST_F(ObjectProbing, AQuestionOpenWhenTheProbeGoesIsDropped)
{
    // Owns the name but never answers: the Get stays open.
    auto silent = std::make_unique<Service>(false, false);
    Daemon d;
    d.start();
    d.probe(told);
    d.onLoop([&] {
        d.prober.reset();
        return 0;
    });
    // The owner leaves: the bus would now answer the open call with an
    // error, had the probe not dropped it.
    silent.reset();
    d.settle();
    d.settle();
    EXPECT_EQ(told->size(), 0u);
    EXPECT_FALSE(d.ended()) << d.escaped();
}

} // namespace
