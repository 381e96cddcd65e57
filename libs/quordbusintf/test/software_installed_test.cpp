// The installed-software inventory interfaces on a private bus: the methods
// reach the derived class for root only, the inventory type is read-only and
// announced when it changes.

#include "dbus/connection.hpp"
#include "quordbusintf/object.hpp"
#include "quordbusintf/software_installed.hpp"
#include "testing/bus_client.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using bmc::testing::asNobody;
using bmc::testing::BusClient;
using bmc::testing::errorName;
namespace inst = sdbusplus::xyz::openbmc_project::Software::Installed::server;
using InvType = inst::InventoryType::InvType;

namespace {

constexpr const char* service = "bmc.test.Server";
constexpr const char* root = "/xyz/openbmc_project/software";
constexpr const char* item = "/xyz/openbmc_project/software/item";
constexpr const char* typePrefix = "xyz.openbmc_project.Software.Installed.InventoryType.InvType.";

class Catalog : public sdbusplus::server::object::object<inst::Inventory>
{
public:
    using object::object;
    void addProgCatalog(std::string itemPath, std::string model, std::string version,
                        std::string purpose) override
    {
        added.push_back(itemPath + "|" + model + "|" + version + "|" + purpose);
    }
    void removeProgCatalog(std::string itemPath) override
    {
        if (itemPath.empty()) {
            throw std::invalid_argument("no path");
        }
        removed.push_back(itemPath);
    }
    std::string progCatalogLookup(std::string model) override { return "purpose of " + model; }
    std::vector<std::string> added;
    std::vector<std::string> removed;
};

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

class InstalledInventory : public ::testing::Test
{
protected:
    // Lets a caller that is not root through the bus, so that the
    // binding's own check is what refuses it.
    bmc::testing::PrivateBus bus{{"<policy context=\"default\"><allow "
                                  "send_destination=\"bmc.test.Server\"/></policy>"}};
    Daemon d;
};

TEST_F(InstalledInventory, MethodsReachTheCatalogForRootOnly)
{
    auto catalog = std::make_unique<Catalog>(d.conn, root);
    d.start();
    BusClient c;
    c.call(service, root, inst::Inventory::interface, "addProgCatalog", [](sdbus::MethodCall& m) {
        m << std::string(item) << std::string("M") << std::string("1.0") << std::string("P");
    });
    std::string purpose;
    c.call(service, root, inst::Inventory::interface, "progCatalogLookup",
           [](sdbus::MethodCall& m) { m << std::string("M"); }) >>
        purpose;
    EXPECT_EQ(purpose, "purpose of M");
    c.call(service, root, inst::Inventory::interface, "removeProgCatalog",
           [](sdbus::MethodCall& m) { m << std::string(item); });
    EXPECT_EQ(errorName([&] {
                  c.call(service, root, inst::Inventory::interface, "removeProgCatalog",
                         [](sdbus::MethodCall& m) { m << std::string(); });
              }),
              "org.freedesktop.DBus.Error.Failed")
        << "what the catalog throws is the caller's error";

    for (const char* method : {"addProgCatalog", "removeProgCatalog", "progCatalogLookup"}) {
        EXPECT_EQ(asNobody([method](BusClient& n) {
                      n.call(service, root, inst::Inventory::interface, method,
                             [method](sdbus::MethodCall& m) {
                                 m << std::string(item);
                                 if (std::string(method) == "addProgCatalog") {
                                     m << std::string("X") << std::string("X") << std::string("X");
                                 }
                             });
                  }),
                  13)
            << method;
    }
    EXPECT_EQ(d.onLoop([&] { return catalog->added; }),
              std::vector<std::string>{std::string(item) + "|M|1.0|P"});
    EXPECT_EQ(d.onLoop([&] { return catalog->removed; }), std::vector<std::string>{item});
}

TEST_F(InstalledInventory, TheTypeIsReadOnlyAndAnnouncedWhenItChanges)
{
    auto type = std::make_unique<inst::InventoryType>(d.conn, item);
    d.start();
    BusClient c;
    c.watch("type='signal',sender='bmc.test.Server',member='PropertiesChanged'");
    EXPECT_EQ(c.get<std::string>(service, item, inst::InventoryType::interface, "inventoryType"),
              std::string(typePrefix) + "Unknown");
    EXPECT_NE(errorName([&] {
                  c.set(service, item, inst::InventoryType::interface, "inventoryType",
                        std::string(typePrefix) + "Hardware");
              }),
              "");
    d.onLoop([&] {
        type->inventoryType(InvType::Hardware, true);
        type->inventoryType(InvType::Software);
        type->inventoryType(InvType::Software);
        return 0;
    });
    ASSERT_TRUE(c.pumpUntil([&] { return c.count("PropertiesChanged") == 1; }));
    c.pump(100ms);
    EXPECT_EQ(c.count("PropertiesChanged"), 1u);
    EXPECT_EQ(c.get<std::string>(service, item, inst::InventoryType::interface, "inventoryType"),
              std::string(typePrefix) + "Software");
    EXPECT_EQ(asNobody([](BusClient& n) {
                  n.get<std::string>(service, item, inst::InventoryType::interface,
                                     "inventoryType");
              }),
              0)
        << "everyone reads it";

    for (auto v : {InvType::Unknown, InvType::Software, InvType::Hardware}) {
        EXPECT_EQ(inst::InventoryType::convertStringToInvType(
                      inst::InventoryType::convertInvTypeToString(v)),
                  v);
    }
    EXPECT_FALSE(inst::InventoryType::convertStringToInvType("Software"));
    EXPECT_FALSE(inst::InventoryType::convertStringToInvType(std::string(typePrefix) + "Softwar"));
}

} // namespace
