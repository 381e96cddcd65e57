// The PSU inventory publisher on a private bus, with the image validation's
// registry on a board of its own: the supplies' items, what each write of
// ComponentID and Version registers, what it announces, and who may write.

#include "dbus/connection.hpp"
#include "platformtest/board.hpp"
#include "supply_catalog.hpp"
#include "testing/bus_client.hpp"
#include "testing/capture.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using bmc::platformtest::TempBoard;
using bmc::testing::asNobody;
using bmc::testing::BusClient;
using bmc::testing::CapturedOutput;
using bmc::testing::errorName;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace {

namespace sc = bmc::supplycatalog;
// These names and paths are spelled out again instead of being taken from sc::, so a change to the
// header's constants makes the tests fail instead of following along.
constexpr const char* service = "xyz.openbmc_project.PSU.Inventory";
constexpr const char* iface = "xyz.openbmc_project.Inventory.Item.PowerSupply";
const std::string psu1 = "/xyz/openbmc_project/inventory/system/psu1";
const std::string psu2 = "/xyz/openbmc_project/inventory/system/psu2";

// The publisher on its own loop thread, so that a test can make blocking bus calls from the main
// thread. The test constructs it first and calls start() afterwards.
class Daemon : public bmc::testing::LoopThread
{
public:
    Daemon()
    {
        conn = bmc::dbus::Connection::system(io);
        catalog = std::make_unique<sc::SupplyCatalog>(conn);
        // The name is requested only once the catalog has published its items, so a client that
        // finds the service also finds both supplies.
        conn->requestName(service);
    }
    // The loop has to stop here, before the members go: otherwise its thread could still be
    // running handlers on a catalog being destroyed. The catalog is declared after conn and so is
    // destroyed before it.
    ~Daemon() { stop(); }
    std::shared_ptr<bmc::dbus::Connection> conn;
    std::unique_ptr<sc::SupplyCatalog> catalog;
};

// "register ID PATH VERSION" or "deregister ID PATH" per library call.
std::vector<std::string> libraryCalls(const TempBoard& board)
{
    // The log is read from its beginning on each call, so the result covers the whole life of the
    // board, including the registrations made at startup.
    std::vector<std::string> out;
    std::istringstream in(board.read("/run/bmcsim/imgcheck/calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
        const json c = json::parse(line);
        // Purpose and updater must be the same in each call, so they are checked here and left out
        // of the text that the tests compare.
        EXPECT_EQ(c.at("purpose"), 5);
        EXPECT_EQ(c.at("updater"), "supply_flasher");
        std::string text = c.at("call") == "registerInventory" ? "register " : "deregister ";
        // The quotes keep an empty component id visible, as in "deregister '' " followed by the
        // path.
        text += "'" + c.at("componentId").get<std::string>() + "' " +
                c.at("inventoryPath").get<std::string>();
        if (c.contains("version")) {
            text += " " + c.at("version").get<std::string>();
        }
        // Only a result other than "ok" is appended, so an expected text without a suffix also
        // asserts that the library accepted the call.
        if (c.at("result") != "ok") {
            text += " " + c.at("result").get<std::string>();
        }
        out.push_back(text);
    }
    return out;
}

// Member order matters: board and bus exist before the constructor body creates the daemon, and on
// teardown the client goes first, then the daemon, then the bus and the board.
class Supplies : public ::testing::Test
{
protected:
    Supplies()
    {
        d = std::make_unique<Daemon>();
        d->start();
        c.watch("type='signal',sender='" + std::string(service) + "',member='PropertiesChanged'");
    }

    template <typename T>
    T get(const std::string& path, const char* property)
    {
        return c.get<T>(service, path, iface, property);
    }
    void set(const std::string& path, const char* property, const std::string& value)
    {
        c.set(service, path, iface, property, value);
    }
    // The properties announced since the last call, one list per signal.
    std::vector<std::vector<std::string>> announced()
    {
        // A round trip to the daemon: what it sent before its reply is here.
        get<bool>(psu1, "Present");
        // The signals may still be queued on the client's side after the round trip; pumping moves
        // them into c.seen.
        c.pump(50ms);
        std::vector<std::vector<std::string>> out;
        for (const auto& s : c.seen) {
            std::vector<std::string> names;
            for (const auto& [name, value] : s.changed) {
                names.push_back(name);
            }
            EXPECT_EQ(s.detail, iface);
            out.push_back(names);
        }
        // Clearing makes the next call start from here, so tests also call announced() just to
        // discard signals from their setup.
        c.seen.clear();
        return out;
    }
    // Marks the current end of the call log. newCalls() returns what lies beyond the mark without
    // moving it, so asking twice gives the same calls again, plus newer ones.
    void forget() { calls0 = libraryCalls(board).size(); }
    std::vector<std::string> newCalls()
    {
        auto all = libraryCalls(board);
        return {all.begin() + static_cast<std::ptrdiff_t>(calls0), all.end()};
    }

    TempBoard board;
    // Lets a caller that is not root through the bus, so that the daemon's
    // own check is what refuses it.
    bmc::testing::PrivateBus bus{{"<policy context=\"default\"><allow send_destination=\"" +
                                  std::string(service) + "\"/></policy>"}};
    std::unique_ptr<Daemon> d;
    BusClient c;
    std::size_t calls0 = 0;
};

TEST_F(Supplies, BothStartAbsentAndRegisteredWithoutAComponentId)
{
    for (const auto& path : {psu1, psu2}) {
        EXPECT_FALSE(get<bool>(path, "Present")) << path;
        EXPECT_EQ(get<std::string>(path, "ComponentID"), "") << path;
        EXPECT_EQ(get<std::string>(path, "Version"), "") << path;
    }
    EXPECT_THAT(libraryCalls(board), ElementsAre("register '' " + psu1 + " 0.0.0.0",
                                                 "register '' " + psu2 + " 0.0.0.0"));
    // Present is announced when it changes, so it is not constant.
    EXPECT_THAT(c.introspect(service, psu1),
                Not(HasSubstr("org.freedesktop.DBus.Property.EmitsChangedSignal\" "
                              "value=\"const\"")));
}

TEST_F(Supplies, AComponentIdMakesTheSupplyPresentAndRegistersItAgain)
{
    forget();
    CapturedOutput out(1);
    set(psu2, "ComponentID", "ABC");
    EXPECT_TRUE(get<bool>(psu2, "Present"));
    EXPECT_EQ(get<std::string>(psu2, "ComponentID"), "ABC");
    EXPECT_FALSE(get<bool>(psu1, "Present"));
    // A registration is replaced in two steps: the old id, here still empty, is deregistered
    // before the new one is registered.
    EXPECT_THAT(newCalls(),
                ElementsAre("deregister '' " + psu2, "register 'ABC' " + psu2 + " 0.0.0.0"));
    EXPECT_THAT(out.text(),
                HasSubstr("set_handler: registerInventory for PSU2 with component ID = ABC\n"));
    // Both properties must arrive in one signal; their order within it does not matter.
    EXPECT_THAT(announced(), ElementsAre(UnorderedElementsAre("Present", "ComponentID")));

    // An empty id: the registration goes, the supply is absent, the id
    // read back is the last one given.
    forget();
    set(psu2, "ComponentID", "");
    EXPECT_FALSE(get<bool>(psu2, "Present"));
    EXPECT_EQ(get<std::string>(psu2, "ComponentID"), "ABC");
    EXPECT_THAT(newCalls(), ElementsAre("deregister 'ABC' " + psu2));
    EXPECT_THAT(announced(), ElementsAre(ElementsAre("Present")));

    // The same id again: nothing changes that could be announced.
    set(psu1, "ComponentID", "X1");
    // Drops the signal of the first X1 write, which did change Present and ComponentID, so that
    // the check below sees only the repeated write.
    announced();
    set(psu1, "ComponentID", "X1");
    EXPECT_THAT(announced(), ElementsAre());
}

TEST_F(Supplies, AVersionIsKeptAndRegisteredOnlyForAPresentSupply)
{
    forget();
    set(psu1, "Version", "1.0");
    EXPECT_EQ(get<std::string>(psu1, "Version"), "");
    // Even for an absent supply the write reaches the library: the deregistration is made, but no
    // registration follows and the version is not kept.
    EXPECT_THAT(newCalls(), ElementsAre("deregister '' " + psu1));
    EXPECT_THAT(announced(), ElementsAre());

    set(psu1, "ComponentID", "P1");
    announced();
    forget();
    CapturedOutput out(1);
    set(psu1, "Version", "2.5");
    EXPECT_EQ(get<std::string>(psu1, "Version"), "2.5");
    EXPECT_THAT(newCalls(),
                ElementsAre("deregister 'P1' " + psu1, "register 'P1' " + psu1 + " 2.5"));
    EXPECT_THAT(out.text(),
                HasSubstr("set_handler: registerInventory for PSU1 with version ID = 2.5\n"));
    EXPECT_THAT(announced(), ElementsAre(ElementsAre("Version")));
}

// The cases build on each other. The first write stores ID1 and makes the supply present although
// its registration is refused; the next two fail with that state in place, so Present stays true
// and ID1 is still there at the end.
TEST_F(Supplies, ALibraryFailureIsReportedAndTheWriteStands)
{
    struct Case
    {
        const char* what;
        const char* failFile; // fail.json, or nullptr
        const char* registry; // registry.json, or nullptr
        // Text that the reported exception must contain, next to the fixed prefix.
        const char* error;
    };
    const Case cases[] = {
        {"a refused registration", R"({"register": 1})", nullptr, "refused"},
        {"a refused deregistration", R"({"deregister": 1})", nullptr, "refused"},
        // Not a logic error: caught all the same.
        {"a registry the library cannot read", nullptr, "[1, 2", "registry.json"},
    };
    int n = 0;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        if (cs.failFile != nullptr) {
            board.write("/run/bmcsim/imgcheck/fail.json", cs.failFile);
        }
        if (cs.registry != nullptr) {
            board.write("/run/bmcsim/imgcheck/registry.json", cs.registry);
        }
        // Each case writes a different id, ID1 to ID3, so the id read back after the loop tells
        // which write was stored.
        const std::string id = "ID" + std::to_string(++n);
        CapturedOutput err(2);
        // An empty error name means that the bus call itself succeeded: the failure shows only in
        // the daemon's error output.
        EXPECT_EQ(errorName([&] { set(psu1, "ComponentID", id); }), "");
        EXPECT_TRUE(get<bool>(psu1, "Present"));
        EXPECT_THAT(err.text(),
                    HasSubstr("set_handler: exception thrown by registerInventory(): "));
        EXPECT_THAT(err.text(), HasSubstr(cs.error));
        // Puts a readable registry back, so that the broken one does not spoil the write after the
        // loop.
        board.write("/run/bmcsim/imgcheck/registry.json", "{}");
    }
    // A refused deregistration leaves the id as it was.
    EXPECT_EQ(get<std::string>(psu1, "ComponentID"), "ID1");
    // The daemon goes on serving.
    set(psu1, "ComponentID", "OK");
    EXPECT_EQ(get<std::string>(psu1, "ComponentID"), "OK");
}

TEST_F(Supplies, WritesAreRootsAndReadsEveryones)
{
    for (const char* property : {"ComponentID", "Version"}) {
        EXPECT_EQ(asNobody([property](BusClient& n) {
                      n.set(service, psu1, iface, property, std::string("EVIL"));
                  }),
                  13)
            << property;
    }
    EXPECT_EQ(get<std::string>(psu1, "ComponentID"), "");
    EXPECT_FALSE(get<bool>(psu1, "Present"));
    EXPECT_EQ(asNobody([](BusClient& n) {
                  n.get<bool>(service, psu2, iface, "Present");
                  n.get<std::string>(service, psu2, iface, "ComponentID");
              }),
              0);
    EXPECT_NE(errorName([&] { c.set(service, psu1, iface, "Present", true); }), "")
        << "Present is not written from outside";
    // The property is a string, so an integer has to be turned down before it changes the record
    // or reaches the library.
    EXPECT_NE(errorName([&] { c.set(service, psu1, iface, "ComponentID", 5); }), "")
        << "a value of another type";
    // The two calls are the startup registrations, one per supply; a refused write that got
    // through would have added to them.
    EXPECT_THAT(libraryCalls(board).size(), 2u) << "nothing refused reached the library";
}

// This test does without the Supplies fixture, whose constructor already starts a daemon:
// fail.json must be in place before the catalog registers anything.
TEST(SuppliesAtStart, ARefusedRegistrationStillPublishesTheSupply)
{
    TempBoard board;
    board.write("/run/bmcsim/imgcheck/fail.json", R"({"register": -1})");
    bmc::testing::PrivateBus bus;
    // Capturing starts before the daemon is built, because the registrations and their error
    // reports happen in the catalog's constructor.
    CapturedOutput err(2);
    Daemon d;
    d.start();
    BusClient c;
    // Reading the second supply shows that the constructor carried on past the first one and
    // published both items.
    EXPECT_FALSE(c.get<bool>(service, psu2, iface, "Present"));
    EXPECT_THAT(err.text(), HasSubstr("Exception thrown by registerInventory(): "));
}

} // namespace
