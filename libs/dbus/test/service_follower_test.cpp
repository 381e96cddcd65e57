// Following the owner of a well-known name on a private bus: services that
// come and go as separate connections, a forger that sends the bus's own
// signal, and a follower that goes before the name's next owner comes.

#include "bus_loop.hpp"
#include "dbus/connection.hpp"
#include "dbus/service_follower.hpp"
#include "testing/bus_client.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <vector>

using namespace std::chrono_literals;
using bmc::dbus::Connection;
using bmc::dbus::ServiceFollower;
using bmc::testing::waitFor;
using ::testing::ElementsAre;

namespace {

using Owners = bmc::dbus::testing::Told;

constexpr const char* followed = "bmc.test.Followed";

class Daemon : public bmc::dbus::testing::BusLoop
{
public:
    // The loop stops before the members it uses go.
    ~Daemon() { stop(); }

    // The follower is made on the loop, as a daemon makes it.
    void follow(std::shared_ptr<Owners> owners)
    {
        onLoop([&] {
            follower = std::make_unique<ServiceFollower>(
                conn, followed, [owners](const std::string& o) { owners->add(o); });
            return 0;
        });
    }
    std::string owner()
    {
        return onLoop([&] { return follower->owner(); });
    }
    std::unique_ptr<ServiceFollower> follower;
};

std::unique_ptr<sdbus::IConnection> ownName(const std::string& name)
{
    return sdbus::createSystemBusConnection(name);
}

class ServiceFollowing : public ::testing::Test
{
protected:
    bmc::testing::PrivateBus bus;
    std::shared_ptr<Owners> owners = std::make_shared<Owners>();
};

TEST_F(ServiceFollowing, EveryNewOwnerIsToldAndALossOnlyEmptiesTheOwner)
{
    Daemon d;
    d.start();
    d.follow(owners);
    EXPECT_EQ(d.owner(), "");
    EXPECT_FALSE(d.onLoop([&] { return d.follower->hasOwner(); }));

    auto first = ownName(followed);
    const auto firstId = first->getUniqueName();
    ASSERT_TRUE(waitFor([&] { return owners->size() == 1; }));
    EXPECT_EQ(d.owner(), firstId);

    first.reset();
    ASSERT_TRUE(waitFor([&] { return d.owner().empty(); }));

    auto second = ownName(followed);
    ASSERT_TRUE(waitFor([&] { return owners->size() == 2; }));
    EXPECT_THAT(owners->seen(), ElementsAre(firstId, second->getUniqueName()));
    EXPECT_EQ(d.owner(), second->getUniqueName());

    // Another name's owners are not this follower's.
    auto other = ownName("bmc.test.Other");
    d.settle();
    EXPECT_EQ(owners->size(), 2u);
}

TEST_F(ServiceFollowing, TheOwnerAtStartIsReadNotTold)
{
    auto service = ownName(followed);
    Daemon d;
    d.start();
    d.follow(owners);
    EXPECT_EQ(d.owner(), service->getUniqueName());
    d.settle();
    EXPECT_EQ(owners->size(), 0u);

    // Replaced: the next owner is told.
    service.reset();
    auto next = ownName(followed);
    ASSERT_TRUE(waitFor([&] { return owners->size() == 1; }));
    EXPECT_THAT(owners->seen(), ElementsAre(next->getUniqueName()));
}

TEST_F(ServiceFollowing, AForgedOwnerChangeIsNotSeen)
{
    auto service = ownName(followed);
    Daemon d;
    d.start();
    d.follow(owners);

    // Any peer may send a signal that looks like the bus's own.
    auto forger = sdbus::createSystemBusConnection();
    auto object = sdbus::createObject(*forger, "/org/freedesktop/DBus");
    for (const auto& [oldOwner, newOwner] : std::vector<std::pair<std::string, std::string>>{
             {service->getUniqueName(), ""}, {"", ":1.999"}}) {
        auto signal = object->createSignal("org.freedesktop.DBus", "NameOwnerChanged");
        signal << std::string(followed) << oldOwner << newOwner;
        signal.send();
    }
    // The forger's own round trip: the bus has passed its signals on (or
    // not) by the time it answers.
    std::string id;
    sdbus::createProxy(*forger, "org.freedesktop.DBus", "/org/freedesktop/DBus")
        ->callMethod("GetId")
        .onInterface("org.freedesktop.DBus")
        .storeResultsTo(id);
    d.settle();
    EXPECT_EQ(owners->size(), 0u);
    EXPECT_EQ(d.owner(), service->getUniqueName());
}

TEST_F(ServiceFollowing, TheMatchGoesWithTheFollower)
{
    Daemon d;
    d.start();
    d.follow(owners);
    d.onLoop([&] {
        d.follower.reset();
        return 0;
    });
    auto service = ownName(followed);
    d.settle();
    EXPECT_EQ(owners->size(), 0u);
    EXPECT_FALSE(d.ended()) << d.escaped();
}

} // namespace
