// The debug-capability interfaces on a private bus: each method reaches the
// derived class with its arguments and answers with its result, for root
// only; the release type is read by everyone and written by nobody.

#include "dbus/connection.hpp"
#include "quordbusintf/debugcap.hpp"
#include "quordbusintf/object.hpp"
#include "testing/bus_client.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using bmc::testing::asNobody;
using bmc::testing::BusClient;
using bmc::testing::errorName;
namespace debugcap = sdbusplus::xyz::openbmc_project::DebugCap::server;

namespace {

constexpr const char* service = "bmc.test.Server";
constexpr const char* path = "/xyz/openbmc_project/debugcap/kqd";
constexpr const char* kqdIface = "xyz.openbmc_project.DebugCap.Kqd";
constexpr const char* typeIface = "xyz.openbmc_project.DebugCap.ImageType";

// Answers each method with a code of its own and notes how it was called.
class Gate : public sdbusplus::server::object::object<debugcap::Kqd>
{
public:
    using object::object;
    int32_t debugCapUnblockReq(std::string request, std::string start, std::string end, uint32_t v1,
                               uint32_t v2, uint32_t v3) override
    {
        // All six arguments go into one string, in order, so a swapped or truncated one shows up
        // in the comparison.
        note("unblock " + request + " " + start + " " + end + " " + std::to_string(v1) + " " +
             std::to_string(v2) + " " + std::to_string(v3));
        return 18;
    }
    int32_t certUploaded(std::string certificate) override
    {
        note("uploaded " + certificate);
        return 4;
    }
    int32_t invokeCapability(std::string capability) override
    {
        note("invoke " + capability);
        return 0;
    }
    int32_t revokeCertificate(std::string type) override
    {
        note("revoke " + type);
        return 2;
    }
    int32_t tftpGet(std::string name, std::string server) override
    {
        note("get " + name + " " + server);
        return 26;
    }
    int32_t tftpPut(std::string name, std::string server) override
    {
        note("put " + name + " " + server);
        // invokeCapability also answers 0, so for these two the recorded text, not the reply,
        // tells which one ran.
        return 0;
    }
    // Returns a copy made under the lock, so the test can inspect it while a handler may be adding
    // to the original.
    std::vector<std::string> calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void note(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

using Type = sdbusplus::server::object::object<debugcap::ImageType>;

// The serving side: one connection on the loop's io that owns the name the client calls. Each test
// creates the one object it needs, gate or type, and the other pointer stays null.
class Daemon : public bmc::testing::LoopThread
{
public:
    Daemon()
    {
        conn = bmc::dbus::Connection::system(io);
        server = std::make_unique<bmc::dbus::ObjectServer>(conn);
        // An object manager at the root announces the interfaces that come and go below it, which
        // the test of the type counts.
        server->addManager("/");
        conn->requestName(service);
    }
    ~Daemon()
    {
        // The objects are destroyed on the loop, where their handlers run, and before stop() ends
        // it. Resetting a null pointer does nothing, so this also suits a test that used only one
        // of them.
        onLoop([this] {
            gate.reset();
            type.reset();
            return 0;
        });
        stop();
    }
    std::shared_ptr<bmc::dbus::Connection> conn;
    std::unique_ptr<bmc::dbus::ObjectServer> server;
    std::unique_ptr<Gate> gate;
    std::unique_ptr<Type> type;
};

class DebugCapBindings : public ::testing::Test
{
protected:
    // Lets every caller through the bus, so that the binding's own check
    // is what refuses one who is not root.
    bmc::testing::PrivateBus bus{{"<policy context=\"default\"><allow "
                                  "send_destination=\"bmc.test.Server\"/></policy>"}};
    // Declared after bus, so the private bus exists before the daemon connects in its constructor
    // and outlives it on the way down.
    Daemon d;
};

// Calls a Kqd method and reads its integer reply. The result starts at -1, a code that Gate does
// not use, so a reply that was not read cannot pass for a right one.
int32_t call(BusClient& c, const std::string& method,
             const std::function<void(sdbus::MethodCall&)>& fill)
{
    int32_t result = -1;
    c.call(service, path, kqdIface, method, fill) >> result;
    return result;
}

// Calls the six methods as root and compares both replies and recorded arguments, then tries a
// wrong signature and an unprivileged caller, neither of which may add to the record.
TEST_F(DebugCapBindings, EachMethodReachesItsOperationWithItsArgumentsForRootOnly)
{
    // Built before the loop starts, so it needs no onLoop here.
    d.gate = std::make_unique<Gate>(d.conn, path);
    d.start();
    BusClient c;
    EXPECT_EQ(call(c, "debugCapUnblockReq",
                   [](sdbus::MethodCall& m) {
                       // 4294967295 is the largest uint32_t; handled as a signed number on the way
                       // it would be recorded as -1.
                       m << std::string("ticket 7") << std::string("2025-01-01")
                         << std::string("2025-01-31") << uint32_t{1} << uint32_t{4294967295u}
                         << uint32_t{3};
                   }),
              18);
    EXPECT_EQ(call(c, "certUploaded", [](sdbus::MethodCall& m) { m << std::string("a.pem"); }), 4);
    EXPECT_EQ(
        call(c, "invokeCapability", [](sdbus::MethodCall& m) { m << std::string("rootshellash"); }),
        0);
    EXPECT_EQ(
        call(c, "revokeCertificate", [](sdbus::MethodCall& m) { m << std::string("Arev2Xrev"); }),
        2);
    EXPECT_EQ(call(c, "tftpGet",
                   [](sdbus::MethodCall& m) { m << std::string("f") << std::string("10.0.0.1"); }),
              26);
    EXPECT_EQ(call(c, "tftpPut",
                   [](sdbus::MethodCall& m) { m << std::string("g") << std::string("host"); }),
              0);
    // The calls were made one after the other, so the record has their order as well as their
    // arguments.
    EXPECT_EQ(d.gate->calls(),
              (std::vector<std::string>{"unblock ticket 7 2025-01-01 2025-01-31 1 4294967295 3",
                                        "uploaded a.pem", "invoke rootshellash", "revoke Arev2Xrev",
                                        "get f 10.0.0.1", "put g host"}));

    // A wrong signature is refused before the operation runs.
    EXPECT_EQ(errorName([&] {
                  // One string where tftpGet takes two: signature s instead of ss.
                  c.call(service, path, kqdIface, "tftpGet",
                         [](sdbus::MethodCall& m) { m << std::string("only one"); });
              }),
              "org.freedesktop.DBus.Error.InvalidArgs");
    for (const char* method : {"invokeCapability", "revokeCertificate", "certUploaded"}) {
        // asNobody gives 13 for a refused call, against 0 for the permitted read in the next test.
        // The argument has the right signature for all three methods, so only the caller can be
        // the reason.
        EXPECT_EQ(asNobody([method](BusClient& n) {
                      n.call(service, path, kqdIface, method,
                             [](sdbus::MethodCall& m) { m << std::string("rootshellash"); });
                  }),
                  13)
            << method;
    }
    // Six is the number of calls made as root above; the malformed call and the three refused ones
    // are not among them.
    EXPECT_EQ(d.gate->calls().size(), 6u) << "nothing reached the operations for nobody";
}

// Follows the property through the object's life: created, set with and without a signal, read,
// refused for writing, and withdrawn.
TEST_F(DebugCapBindings, TheTypeIsAnnouncedReadByEveryoneAndWrittenByNobody)
{
    d.start();
    BusClient c;
    // The watch must be in place before the object is created, or its InterfacesAdded signal would
    // be missed.
    c.watch("type='signal',sender='bmc.test.Server'");
    d.onLoop([&] {
        d.type = std::make_unique<Type>(d.conn, path);
        // Two writes, one signal: "arev" is announced, while "xrev" is stored quietly.
        d.type->type("arev");
        d.type->type("xrev", true);
        return 0;
    });
    ASSERT_TRUE(c.pumpUntil([&] { return c.count("PropertiesChanged") == 1; }));
    // Gives a second, unwanted PropertiesChanged time to arrive before the signals are counted.
    c.pump(100ms);
    ASSERT_EQ(c.count("InterfacesAdded"), 1u);
    // Signals are listed as they came: index 0 is the appearance of the object, index 1 the
    // announced change.
    EXPECT_EQ(c.seen[0].interfaces, std::vector<std::string>{typeIface});
    EXPECT_EQ(c.count("PropertiesChanged"), 1u) << "a skipped signal is not announced";
    EXPECT_EQ(c.seen[1].changed.at("type").get<std::string>(), "arev");
    // The bus reads the quiet value although the last one announced was "arev".
    EXPECT_EQ(c.get<std::string>(service, path, typeIface, "type"), "xrev");
    EXPECT_EQ(asNobody([](BusClient& n) { n.get<std::string>(service, path, typeIface, "type"); }),
              0);
    // This client may call the root-only methods, so the refusal comes from the property being
    // read-only, not from who asks.
    EXPECT_NE(errorName([&] { c.set(service, path, typeIface, "type", std::string("xrev")); }), "");

    d.onLoop([&] {
        d.type.reset();
        return 0;
    });
    // Destroying the object withdraws the interface: its removal is announced and a later read
    // fails.
    ASSERT_TRUE(c.pumpUntil([&] { return c.count("InterfacesRemoved") == 1; }));
    EXPECT_NE(errorName([&] { c.get<std::string>(service, path, typeIface, "type"); }), "");
}

} // namespace
