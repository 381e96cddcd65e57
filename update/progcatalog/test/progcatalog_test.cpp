// The software inventory on a private bus: items added, refreshed, looked
// up and removed through the root object, with their associations and
// announcements, and every refused call leaving the inventory as it was.

#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "prog_catalog.hpp"
#include "testing/bus_client.hpp"
#include "testing/capture.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using bmc::testing::asNobody;
using bmc::testing::BusClient;
using bmc::testing::CapturedOutput;
using bmc::testing::errorName;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace pc = bmc::progcatalog;
// The bus name and the interface in inventoryIface have the same text but are separate constants,
// so changing one leaves the other as it was.
constexpr const char* service = "xyz.openbmc_project.Software.Installed.Inventory";
constexpr const char* root = "/xyz/openbmc_project/software";
constexpr const char* inventoryIface = "xyz.openbmc_project.Software.Installed.Inventory";
constexpr const char* assocIface = "xyz.openbmc_project.Association.Definitions";
constexpr const char* versionIface = "xyz.openbmc_project.Software.Version";
constexpr const char* modelIface = "xyz.openbmc_project.Software.Model";
constexpr const char* typeIface = "xyz.openbmc_project.Software.Installed.InventoryType";
// The trailing dot belongs to the prefix, so a bare name can be appended directly.
constexpr const char* purposePrefix = "xyz.openbmc_project.Software.Version.VersionPurpose.";
const std::string itemA = std::string(root) + "/a";
const std::string itemB = std::string(root) + "/b";

using Wire = std::vector<sdbus::Struct<std::string, std::string, std::string>>;
using Triple = std::tuple<std::string, std::string, std::string>;

// Builds the full enumeration text: "PSU" gives the prefix followed by PSU, and an empty name
// gives the prefix alone, which the refusal test uses as a bad value.
std::string purpose(const char* name)
{
    return std::string(purposePrefix) + name;
}

// The catalog under test with its connection and object server, run on the loop thread of the base
// class. Members are destroyed in reverse order, so the catalog goes before the server and the
// server before the connection it was built on.
class Daemon : public bmc::testing::LoopThread
{
public:
    Daemon()
    {
        conn = bmc::dbus::Connection::system(io);
        server = std::make_unique<bmc::dbus::ObjectServer>(conn);
        server->addManager(root);
        catalog = std::make_unique<pc::ProgCatalog>(conn, root);
        // The name is requested last, when the object manager and the catalog already exist behind
        // it.
        conn->requestName(service);
    }
    // The loop has to stop here: the base class destructor runs only after the members are gone,
    // and a loop still running then could use them.
    ~Daemon() { stop(); }
    std::shared_ptr<bmc::dbus::Connection> conn;
    std::unique_ptr<bmc::dbus::ObjectServer> server;
    std::unique_ptr<pc::ProgCatalog> catalog;
};

// Runs each test against a bus, daemon and client of its own. The helpers go through the bus like
// any client does, except itemCount, which looks into the catalog directly.
class Catalog : public ::testing::Test
{
protected:
    // The loop starts in the constructor body, after all the members have been built.
    Catalog() { d.start(); }

    void add(const std::string& item, const std::string& model, const std::string& version,
             const std::string& purposeText)
    {
        // The method takes four strings in this order: item path, model, version, purpose.
        c.call(service, root, inventoryIface, "addProgCatalog",
               [&](sdbus::MethodCall& m) { m << item << model << version << purposeText; });
    }
    // Gives the name of the error an add ends with. Its model "M" and version "9.9" differ from
    // those of the items the tests set up, so a refused call that still wrote something would show
    // in a later read.
    std::string addError(const std::string& item, const std::string& purposeText)
    {
        return errorName([&] { add(item, "M", "9.9", purposeText); });
    }
    void remove(const std::string& item)
    {
        c.call(service, root, inventoryIface, "removeProgCatalog",
               [&](sdbus::MethodCall& m) { m << item; });
    }
    std::string lookup(const std::string& model)
    {
        std::string out;
        c.call(service, root, inventoryIface, "progCatalogLookup",
               [&](sdbus::MethodCall& m) { m << model; }) >>
            out;
        return out;
    }
    // Turns the wire structs into plain tuples that the matchers can compare with Triple. A path
    // without the association interface makes the read throw, which tests use to show that an item
    // is absent.
    std::vector<Triple> associations(const std::string& path)
    {
        std::vector<Triple> out;
        for (const auto& w : c.get<Wire>(service, path, assocIface, "Associations")) {
            out.emplace_back(std::get<0>(w), std::get<1>(w), std::get<2>(w));
        }
        return out;
    }
    std::string get(const std::string& path, const char* iface, const char* property)
    {
        return c.get<std::string>(service, path, iface, property);
    }
    // The size is read on the loop thread, because that thread runs the handlers that change the
    // items.
    std::size_t itemCount()
    {
        return d.onLoop([&] { return d.catalog->items().size(); });
    }

    // Lets a caller that is not root through the bus, so that the daemon's
    // own check is what refuses it.
    bmc::testing::PrivateBus bus{{"<policy context=\"default\"><allow send_destination=\"" +
                                  std::string(service) + "\"/></policy>"}};
    // The order of these members matters: the daemon connects while it is being constructed, so
    // the bus must come before it. On the way out the client goes first and the bus last.
    Daemon d;
    BusClient c;
};

TEST_F(Catalog, AnItemCarriesItsSoftwareAndIsAssociatedWithTheRoot)
{
    // Captures file descriptor 2, standard error, from before the add, so that the line logged
    // during the call is included.
    CapturedOutput err(2);
    add(itemA, "M1", "1.0", purpose("PSU"));
    EXPECT_EQ(get(itemA, versionIface, "Version"), "1.0");
    EXPECT_EQ(get(itemA, versionIface, "Purpose"), purpose("PSU"));
    EXPECT_EQ(get(itemA, modelIface, "Model"), "M1");
    EXPECT_EQ(get(itemA, typeIface, "inventoryType"),
              "xyz.openbmc_project.Software.Installed.InventoryType.InvType.Software");
    EXPECT_THAT(associations(itemA), ElementsAre(Triple{"inventory", "activation", ""}));
    // The root gets the opposite end of the link: its entry names the item's path, while the
    // item's own entry has an empty endpoint.
    EXPECT_THAT(associations(root), ElementsAre(Triple{"updateable", "software_version", itemA}));
    EXPECT_THAT(err.text(),
                HasSubstr("INFO: addProgCatalog.271: Add/Updating SW Inventory " + itemA +
                          ", Model M1, Version 1.0, Purpose " + purpose("PSU") + "\n"));
}

TEST_F(Catalog, ASecondAddRefreshesTheItemAndItsObjectsLeaveBeforeTheyComeBack)
{
    add(itemA, "M1", "1.0", purpose("PSU"));
    // The watch starts after the first add, so only the signals of the refresh are counted.
    c.watch("type='signal',sender='" + std::string(service) + "'");
    CapturedOutput err(2);
    add(itemA, "M2", "2.0", purpose("BMC"));
    EXPECT_EQ(get(itemA, versionIface, "Version"), "2.0");
    EXPECT_EQ(get(itemA, versionIface, "Purpose"), purpose("BMC"));
    EXPECT_EQ(get(itemA, modelIface, "Model"), "M2");
    // The refresh replaces the item under its path, so there is still one item and one association
    // on the root.
    EXPECT_EQ(itemCount(), 1u);
    EXPECT_THAT(associations(root), ElementsAre(Triple{"updateable", "software_version", itemA}));
    EXPECT_EQ(err.text(), "INFO: addProgCatalog.271: Add/Updating SW Inventory " + itemA +
                              ", Model M2, Version 2.0, Purpose " + purpose("BMC") + "\n");

    // The last signal expected is an InterfacesAdded, so once the third has arrived the removals
    // that precede it have been seen as well.
    ASSERT_TRUE(c.pumpUntil([&] { return c.count("InterfacesAdded") == 3; }));
    std::vector<std::string> order;
    for (const auto& s : c.seen) {
        if (s.member == "InterfacesAdded" || s.member == "InterfacesRemoved") {
            // Version, model and type are announced separately although they share one path, so
            // each signal carries a single interface.
            ASSERT_EQ(s.interfaces.size(), 1u);
            // "Interfaces" has ten characters, so the character at index 10 is the A of Added or
            // the R of Removed; a removal of the version object becomes "R " plus its interface
            // name.
            order.push_back(s.member.substr(10, 1) + " " + s.interfaces[0]);
        }
    }
    // Each object is taken away and put back before the next is touched, rather than all three
    // leaving first.
    EXPECT_THAT(order,
                ElementsAre(std::string("R ") + versionIface, std::string("A ") + versionIface,
                            std::string("R ") + modelIface, std::string("A ") + modelIface,
                            std::string("R ") + typeIface, std::string("A ") + typeIface));
    EXPECT_EQ(c.count("PropertiesChanged"), 0u) << "each object came with its values";
}

TEST_F(Catalog, RemovingAnItemTakesItsObjectsAndItsAssociation)
{
    add(itemA, "M1", "1.0", purpose("PSU"));
    add(itemB, "M2", "1.0", purpose("PSU"));
    {
        // The inner scope limits this capture to the one removal.
        CapturedOutput err(2);
        remove(itemA);
        EXPECT_EQ(err.text(), "INFO: removeProgCatalog.291: Removing SW Inventory " + itemA + "\n");
    }
    // With its objects gone, the path answers reads with an error instead of old values.
    EXPECT_NE(errorName([&] { get(itemA, versionIface, "Version"); }), "");
    EXPECT_NE(errorName([&] { associations(itemA); }), "");
    EXPECT_THAT(associations(root), ElementsAre(Triple{"updateable", "software_version", itemB}));

    // Add, remove, add: one entry at the end.
    add(itemA, "M1", "1.1", purpose("PSU"));
    remove(itemA);
    add(itemA, "M1", "1.2", purpose("PSU"));
    // An item added again goes to the end of the list: B kept its place while A was removed and
    // came back.
    EXPECT_THAT(associations(root), ElementsAre(Triple{"updateable", "software_version", itemB},
                                                Triple{"updateable", "software_version", itemA}));

    // A path that holds no item: nothing said, nothing changed.
    CapturedOutput err(2);
    // The first path is well formed but unknown, the second is no object path at all. Neither call
    // may return an error, since an exception here would fail the test.
    remove(std::string(root) + "/never");
    remove("not a path");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(itemCount(), 2u);
}

TEST_F(Catalog, LookupGivesThePurposeOfTheFirstItemWithTheModel)
{
    // The item that sorts last is added first, so a lookup that followed the order of insertion
    // would answer Host instead of CPLD.
    add(std::string(root) + "/zz", "shared", "1", purpose("Host"));
    add(std::string(root) + "/aa", "shared", "1", purpose("CPLD"));
    add(std::string(root) + "/mm", "other", "1", purpose("PELMA"));
    EXPECT_EQ(lookup("shared"), purpose("CPLD")) << "the path that sorts first";
    EXPECT_EQ(lookup("other"), purpose("PELMA"));
    // A model nobody has is answered with the Unknown purpose, not with an error.
    EXPECT_EQ(lookup("nobody's"), purpose("Unknown"));
    EXPECT_EQ(lookup("SHARED"), purpose("Unknown")) << "models compare exactly";
}

TEST_F(Catalog, AnUnknownPurposeChangesNothing)
{
    add(itemA, "M1", "1.0", purpose("PSU"));
    CapturedOutput err(2);
    // In turn: the name without its prefix, wrong case, a trailing space, the prefix alone,
    // another character where the prefix has its last dot, and an empty string.
    for (const std::string& bad :
         {std::string("PSU"), purpose("Psu"), purpose("PSU") + " ", purpose(""),
          std::string("xyz.openbmc_project.Software.Version.VersionPurposeXPSU"), std::string()}) {
        // Each bad purpose is tried on an existing item and on a new one, because a refresh could
        // damage the first and an add could leave the second half created.
        EXPECT_EQ(addError(itemA, bad), "org.freedesktop.DBus.Error.InvalidArgs") << bad;
        EXPECT_EQ(addError(itemB, bad), "org.freedesktop.DBus.Error.InvalidArgs") << bad;
    }
    // The existing item keeps its version and everything else.
    EXPECT_EQ(get(itemA, versionIface, "Version"), "1.0");
    EXPECT_EQ(get(itemA, versionIface, "Purpose"), purpose("PSU"));
    EXPECT_EQ(get(itemA, modelIface, "Model"), "M1");
    EXPECT_EQ(lookup("M1"), purpose("PSU"));
    // No new item.
    EXPECT_NE(errorName([&] { associations(itemB); }), "");
    EXPECT_EQ(itemCount(), 1u);
    EXPECT_THAT(associations(root), ElementsAre(Triple{"updateable", "software_version", itemA}));
    // The log line belongs to accepted calls, so a refused one must not write it.
    EXPECT_THAT(err.text(), Not(HasSubstr("Add/Updating")));
}

TEST_F(Catalog, OnlyObjectPathsBelowTheRootNameItems)
{
    // The root has 29 characters, so this path has 29 + 1 + 255 = 285, above the limit, though its
    // characters are all valid.
    const std::string longPath = std::string(root) + "/" + std::string(255, 'x');
    // The list covers the root itself, an empty last or middle element, a sibling that merely
    // starts with the root's text, other trees, relative and empty paths, and characters that
    // D-Bus does not allow in a path element, such as the hyphen and the dot.
    for (const std::string& bad :
         {std::string(root), std::string(root) + "/", std::string(root) + "x/a",
          std::string("/xyz/openbmc_project/sensors/a"), std::string(root) + "/a/",
          std::string(root) + "/a//b", std::string(root) + "/a-b", std::string(root) + "/a.b",
          std::string(root) + "/../etc", std::string("xyz/openbmc_project/software/a"),
          std::string(), longPath}) {
        EXPECT_EQ(addError(bad, purpose("PSU")), "org.freedesktop.DBus.Error.InvalidArgs") << bad;
    }
    EXPECT_EQ(itemCount(), 0u);
    EXPECT_THAT(associations(root), ElementsAre());

    // An item may lie more than one level below the root, and its name may mix upper and lower
    // case, digits and underscores.
    const std::string nested = std::string(root) + "/psu/Fw_1";
    add(nested, "M", "1", purpose("PSU"));
    EXPECT_EQ(get(nested, versionIface, "Version"), "1");
    // The 30 is the root's 29 characters plus the slash, so the whole path has exactly 255, the
    // longest length accepted.
    const std::string longest = std::string(root) + "/" + std::string(255 - 30, 'y');
    ASSERT_EQ(longest.size(), pc::maxItemPath);
    add(longest, "M", "1", purpose("PSU"));
    EXPECT_EQ(itemCount(), 2u);
}

TEST_F(Catalog, ChangesAreRootsAndReadsAreEveryones)
{
    add(itemA, "M1", "1.0", purpose("PSU"));
    // The bus policy lets this caller through, so the 13 expected here and for the removal comes
    // from the daemon's refusal; calls that succeed give 0.
    EXPECT_EQ(asNobody([](BusClient& n) {
                  n.call(service, root, inventoryIface, "addProgCatalog", [](sdbus::MethodCall& m) {
                      m << std::string(root) + "/evil" << std::string("M") << std::string("1")
                        << purpose("PSU");
                  });
              }),
              13);
    // The removal names an existing item, because removing an unknown path does nothing and would
    // not show a refusal.
    EXPECT_EQ(asNobody([](BusClient& n) {
                  n.call(service, root, inventoryIface, "removeProgCatalog",
                         [](sdbus::MethodCall& m) { m << itemA; });
              }),
              13);
    EXPECT_EQ(itemCount(), 1u);
    EXPECT_EQ(get(itemA, versionIface, "Version"), "1.0");
    EXPECT_EQ(asNobody([](BusClient& n) {
                  n.get<std::string>(service, itemA, versionIface, "Version");
                  n.get<Wire>(service, root, assocIface, "Associations");
              }),
              0);
}

} // namespace
