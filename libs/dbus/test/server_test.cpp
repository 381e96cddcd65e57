// The server classes of the standard interfaces on a private bus: what they
// serve, what they announce and that the bus only reads them.

#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "dbus/server/association_definitions.hpp"
#include "dbus/server/software_model.hpp"
#include "dbus/server/software_version.hpp"
#include "testing/bus_client.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using bmc::testing::BusClient;
using bmc::testing::errorName;
namespace assoc = sdbusplus::xyz::openbmc_project::Association::server;
namespace sw = sdbusplus::xyz::openbmc_project::Software::server;
using sw::VersionPurpose;

namespace {

constexpr const char* service = "bmc.test.Server";
constexpr const char* path = "/xyz/openbmc_project/software/item";
using Wire = std::vector<sdbus::Struct<std::string, std::string, std::string>>;

// Everything is set up before start(), while no loop thread runs; after that the tests reach the
// served objects through onLoop, so that the loop's thread alone touches them.
class Daemon : public bmc::testing::LoopThread
{
public:
    Daemon()
    {
        conn = bmc::dbus::Connection::system(io);
        conn->requestName(service);
        server = std::make_unique<bmc::dbus::ObjectServer>(conn);
        // The manager sits at the parent of path. InterfacesRemoved is a signal of the D-Bus
        // ObjectManager interface, so the wait for it further down depends on this line.
        server->addManager("/xyz/openbmc_project/software");
    }
    // Stopping here ends the loop while conn and server still exist; the base class destructor
    // would run only after both were destroyed.
    ~Daemon() { stop(); }
    std::shared_ptr<bmc::dbus::Connection> conn;
    std::unique_ptr<bmc::dbus::ObjectServer> server;
};

class StandardServers : public ::testing::Test
{
protected:
    // Declared before the daemon, so the bus is up when Daemon connects in its constructor and
    // goes down after it.
    bmc::testing::PrivateBus bus;
    Daemon d;
};

TEST_F(StandardServers, ServeTheirValuesReadOnlyAndAnnounceWhatChanged)
{
    // Three server objects share one path, each with an interface of its own, which lets one be
    // withdrawn later without the others.
    auto defs = std::make_unique<assoc::Definitions>(
        d.conn, path, assoc::Definitions::AssociationList{{"inventory", "activation", ""}});
    auto version = std::make_unique<sw::Version>(d.conn, path, "1.2.3", VersionPurpose::PSU);
    auto model = std::make_unique<sw::Model>(d.conn, path, "M1");
    d.start();
    BusClient c;
    // The watch must be in place before the changes below, since the bus does not repeat signals
    // for a late subscriber.
    c.watch("type='signal',sender='bmc.test.Server'");

    const auto wire = c.get<Wire>(service, path, assoc::Definitions::interface, "Associations");
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(std::get<0>(wire[0]), "inventory");
    EXPECT_EQ(std::get<1>(wire[0]), "activation");
    EXPECT_EQ(std::get<2>(wire[0]), "");
    EXPECT_EQ(c.get<std::string>(service, path, sw::Version::interface, "Version"), "1.2.3");
    // The enum travels as its full dotted name in a string, not as a number.
    EXPECT_EQ(c.get<std::string>(service, path, sw::Version::interface, "Purpose"),
              "xyz.openbmc_project.Software.Version.VersionPurpose.PSU");
    EXPECT_EQ(c.get<std::string>(service, path, sw::Model::interface, "Model"), "M1");

    // Nothing of them is written from the bus, not even by root.
    EXPECT_NE(errorName([&] {
                  c.set(service, path, sw::Version::interface, "Version", std::string("9"));
              }),
              "");
    EXPECT_NE(errorName([&] {
                  c.set(service, path, assoc::Definitions::interface, "Associations", Wire{});
              }),
              "");
    // The errors alone would not show that the refused write left the value as it was.
    EXPECT_EQ(c.get<std::string>(service, path, sw::Version::interface, "Version"), "1.2.3");

    // Of these five calls two announce: the version and the purpose. The true argument skips the
    // signal for the associations and for M2, and setting M1 again changes nothing.
    d.onLoop([&] {
        defs->associations({{"updateable", "software_version", path}}, true);
        version->version("2.0");
        version->purpose(VersionPurpose::PELMA);
        model->model("M1"); // unchanged: nothing announced
        model->model("M2", true);
        return 0;
    });
    ASSERT_TRUE(c.pumpUntil([&] { return c.count("PropertiesChanged") == 2; }));
    // The wait ends as soon as two signals are in; pumping a little longer gives an unwanted third
    // one time to arrive and break the exact count.
    c.pump(100ms);
    EXPECT_EQ(c.count("PropertiesChanged"), 2u);
    // Version and Purpose belong to the same interface, yet each change is announced in a signal
    // of its own.
    EXPECT_EQ(c.count("PropertiesChanged", "Version"), 1u);
    EXPECT_EQ(c.count("PropertiesChanged", "Purpose"), 1u);
    EXPECT_EQ(c.get<std::string>(service, path, sw::Model::interface, "Model"), "M2")
        << "a skipped signal still stores the value";
    EXPECT_EQ(d.onLoop([&] { return defs->associations(); }),
              (assoc::Definitions::AssociationList{{"updateable", "software_version", path}}));
    EXPECT_EQ(d.onLoop([&] { return version->purpose(); }), VersionPurpose::PELMA);

    // Destroying the server object is what withdraws its interface, and it happens on the loop's
    // thread like the changes before it.
    d.onLoop([&] {
        version.reset();
        return 0;
    });
    ASSERT_TRUE(c.pumpUntil([&] { return c.count("InterfacesRemoved") == 1; }));
    // The signal names only the Version interface, since the path still carries the other two.
    for (const auto& s : c.seen) {
        if (s.member == "InterfacesRemoved") {
            EXPECT_EQ(s.detail, path);
            EXPECT_EQ(s.interfaces, std::vector<std::string>{sw::Version::interface});
        }
    }
    EXPECT_NE(
        errorName([&] { c.get<std::string>(service, path, sw::Version::interface, "Version"); }),
        "")
        << "withdrawn with the object";
    EXPECT_EQ(c.get<std::string>(service, path, sw::Model::interface, "Model"), "M2")
        << "the other interfaces at the path stay";
}

TEST(VersionPurposeText, RoundTripsAndOnlyExactNamesAreRead)
{
    // The round trip also proves the names distinct: two values sharing a text could not both come
    // back. Values above 9 are not covered unless this bound is raised.
    for (int i = 0; i <= 9; ++i) {
        const auto value = static_cast<VersionPurpose>(i);
        const std::string text = sw::Version::convertVersionPurposeToString(value);
        EXPECT_TRUE(text.starts_with("xyz.openbmc_project.Software.Version.VersionPurpose."));
        EXPECT_EQ(sw::Version::convertVersionPurposeFromString(text), value) << text;
    }
    // A number without a name gives the Unknown text instead of an error, so such a value does not
    // survive a round trip.
    EXPECT_EQ(sw::convertVersionPurposeToString(static_cast<VersionPurpose>(99)),
              "xyz.openbmc_project.Software.Version.VersionPurpose.Unknown");
    // Each text misses a full name in one way: no prefix, nothing at all, no last part, an extra
    // letter, the wrong case, or another character in place of the last dot.
    for (const char* bad : {"PSU", "", "xyz.openbmc_project.Software.Version.VersionPurpose",
                            "xyz.openbmc_project.Software.Version.VersionPurpose.",
                            "xyz.openbmc_project.Software.Version.VersionPurpose.PSUx",
                            "xyz.openbmc_project.Software.Version.VersionPurpose.psu",
                            "xyz.openbmc_project.Software.Version.VersionPurposeXPSU"}) {
        // The two readers fail differently: the free function returns an empty result, the static
        // member of Version throws a D-Bus error.
        EXPECT_FALSE(sw::convertStringToVersionPurpose(bad)) << bad;
        try {
            sw::Version::convertVersionPurposeFromString(bad);
            // Reached only when nothing was thrown; without it a text wrongly accepted would pass
            // unnoticed.
            ADD_FAILURE() << bad << " was read";
        } catch (const sdbus::Error& e) {
            EXPECT_EQ(e.getName(), "org.freedesktop.DBus.Error.InvalidArgs") << bad;
        }
    }
}

} // namespace
