// eventfanout on a private bus with the installed policy: the built daemon
// as a child process for what callers and listeners see, and the core on an
// in-process loop for the binding's own error paths.

#include "dbus/connection.hpp"
#include "dbus/errors.hpp"
#include "dbus/interface.hpp"
#include "sel.hpp"
#include "testing/bus_client.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"
#include "testing/slow_link.hpp"
#include "testing/wait.hpp"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#ifndef EVENTFANOUT_PATH
#error "EVENTFANOUT_PATH must name the built daemon"
#endif

using namespace std::chrono_literals;
using bmc::eventfanout::busName;
using bmc::eventfanout::objectPath;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* selInterface = "xyz.openbmc_project.sel";
constexpr auto patience = 20s;

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes& bytes)
{
    std::string out;
    char buf[4];
    for (const uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

Bytes counting(std::size_t n, uint8_t first = 0)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

// A record no case uses: its signal shows that nothing left before it.
const Bytes marker = counting(16, 0xa0);

// A caller and listener: what it sees, in arrival order, as
// "signal <hex>", "reply <call> true|false" or "error <call> <name>".
class Client : public bmc::testing::BusClient
{
public:
    Client() : proxy_(sdbus::createProxy(*bus, busName, objectPath)) {}

    // Records every SignalSELEvent of the daemon.
    void listen()
    {
        watch(std::string("type='signal',sender='") + busName + "',path='" + objectPath +
                  "',interface='" + selInterface + "',member='SignalSELEvent'",
              [this](sdbus::Message& m) {
                  Bytes record;
                  m >> record;
                  events.push_back("signal " + hex(record));
              });
    }

    // The client's watches, each in place on the bus before it returns.
    void watch(const std::string& rule, std::function<void(sdbus::Message&)> handler)
    {
        BusClient::watch(rule, std::move(handler));
        settle();
    }
    void watch(const std::string& rule)
    {
        BusClient::watch(rule);
        settle();
    }

    // Sends a ProcessSELEvent call filled by `fill` without waiting.
    int send(const std::function<void(sdbus::MethodCall&)>& fill)
    {
        auto call = proxy_->createMethodCall(selInterface, "ProcessSELEvent");
        fill(call);
        const int id = ++calls_;
        proxy_->callMethod(call, [this, id](sdbus::MethodReply& reply, const sdbus::Error* e) {
            answered_++;
            if (e != nullptr) {
                events.push_back("error " + std::to_string(id) + " " + e->getName());
                messages.push_back(e->getMessage());
                return;
            }
            bool result = false;
            reply >> result;
            events.push_back("reply " + std::to_string(id) + (result ? " true" : " false"));
        });
        return id;
    }
    int sendRecord(const Bytes& record)
    {
        return send([&](sdbus::MethodCall& m) { m << record; });
    }

    // Sends a ProcessSELEvent call that asks for no reply.
    void post(const Bytes& record)
    {
        auto call = proxy_->createMethodCall(selInterface, "ProcessSELEvent");
        call << record;
        call.dontExpectReply();
        proxy_->callMethod(call);
    }

    bool waitForAnswers()
    {
        return pumpUntil([this] { return answered_ == calls_; });
    }

    // Waits for the daemon to own its name.
    bool waitForService()
    {
        return pumpUntil([this] {
            const bool has = hasOwner(busName);
            if (!has) {
                pump(10ms);
            }
            return has;
        });
    }

    std::vector<std::string> events;
    std::vector<std::string> messages;

private:
    // The match is in place once the bus has answered a later call.
    void settle()
    {
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
    }

    std::unique_ptr<sdbus::IProxy> proxy_;
    int calls_ = 0;
    int answered_ = 0;
};

// The built daemon as a child process, its standard error in a file.
class Daemon
{
public:
    // As `uid`, on the bus at `address` (the system bus when empty).
    explicit Daemon(uid_t uid = 0, const std::string& address = "")
    {
        std::string dir = "/tmp/eventfanout-test-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = dir;
        const std::string log = dir_ + "/stderr";
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 2);
            }
            if (uid != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
                ::_exit(126);
            }
            if (!address.empty()) {
                ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
            }
            ::execl(EVENTFANOUT_PATH, "eventfanout", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Daemon()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // The exit status once the daemon has ended by itself, -1 for a signal;
    // nothing when it is still running after the time allowed.
    std::optional<int> waitForExit()
    {
        int status = 0;
        if (!bmc::testing::waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                   patience)) {
            return std::nullopt;
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string errors() const
    {
        std::ifstream in(dir_ + "/stderr");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// A private bus with the daemon running on it and a listening client.
class EventFanout : public ::testing::Test
{
protected:
    // With `slowBus`, the daemon reaches the bus through a link that holds
    // every message a while.
    void start(std::vector<std::string> policies = {}, bool slowBus = false)
    {
        bus = std::make_unique<bmc::testing::PrivateBus>(std::move(policies));
        if (slowBus) {
            link = std::make_unique<bmc::testing::SlowLink>(bus->address(), 20ms);
        }
        daemon = std::make_unique<Daemon>(0, link ? link->address() : "");
        client = std::make_unique<Client>();
        ASSERT_TRUE(client->waitForService()) << daemon->errors();
        client->listen();
    }

    void stop()
    {
        client.reset();
        daemon.reset();
        link.reset();
        bus.reset();
    }

    std::unique_ptr<bmc::testing::PrivateBus> bus;
    std::unique_ptr<bmc::testing::SlowLink> link;
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<Client> client;
};

TEST_F(EventFanout, OnlyRecordsOfSixteenBytesAreBroadcast)
{
    struct Case
    {
        const char* name;
        Bytes record;
        bool broadcast;
    };
    const std::vector<Case> cases{
        {"empty", {}, false},
        {"15 bytes", counting(15), false},
        {"16 bytes", counting(16), true},
        {"16 zero bytes", Bytes(16, 0), true},
        {"16 bytes of 0xff", Bytes(16, 0xff), true},
        {"17 bytes", counting(17), false},
        {"32 bytes", counting(32), false},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client->events.clear();
        const int id = client->sendRecord(c.record);
        const int next = client->sendRecord(marker);
        ASSERT_TRUE(client->waitForAnswers());
        // The marker's signal precedes its own reply, so once that reply is
        // here every signal of the case has arrived too.
        const std::string reply = "reply " + std::to_string(id);
        const std::string markerSignal = "signal " + hex(marker);
        const std::string markerReply = "reply " + std::to_string(next) + " true";
        if (c.broadcast) {
            EXPECT_THAT(client->events, ElementsAre("signal " + hex(c.record), reply + " true",
                                                    markerSignal, markerReply));
        } else {
            EXPECT_THAT(client->events, ElementsAre(reply + " false", markerSignal, markerReply));
        }
    }
}

TEST_F(EventFanout, EachSignalLeavesBeforeItsReplyInCallOrder)
{
    start();
    const Bytes first = counting(16, 0x10);
    const Bytes second = counting(16, 0x20);
    // Both calls are on the bus before the daemon answers either.
    const int a = client->sendRecord(first);
    const int b = client->sendRecord(second);
    ASSERT_TRUE(client->waitForAnswers());
    EXPECT_THAT(client->events,
                ElementsAre("signal " + hex(first), "reply " + std::to_string(a) + " true",
                            "signal " + hex(second), "reply " + std::to_string(b) + " true"));
}

TEST_F(EventFanout, ARecordSentWithoutWaitingForAReplyIsBroadcastToo)
{
    start();
    const Bytes record = counting(16, 0x30);
    client->post(record);
    const int next = client->sendRecord(marker);
    ASSERT_TRUE(client->waitForAnswers());
    EXPECT_THAT(client->events, ElementsAre("signal " + hex(record), "signal " + hex(marker),
                                            "reply " + std::to_string(next) + " true"));
}

TEST_F(EventFanout, ArgumentsOtherThanOneByteArrayAreRefused)
{
    struct Case
    {
        const char* name;
        std::function<void(sdbus::MethodCall&)> fill;
    };
    const std::vector<Case> cases{
        {"no argument", [](sdbus::MethodCall&) {}},
        {"a string", [](sdbus::MethodCall& m) { m << std::string(16, 'x'); }},
        {"an array of uint32", [](sdbus::MethodCall& m) { m << std::vector<uint32_t>(16); }},
        {"a byte array and a byte", [](sdbus::MethodCall& m) { m << counting(16) << uint8_t{1}; }},
        {"a variant", [](sdbus::MethodCall& m) { m << sdbus::Variant(counting(16)); }},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client->events.clear();
        const int id = client->send(c.fill);
        const int next = client->sendRecord(marker);
        ASSERT_TRUE(client->waitForAnswers());
        EXPECT_THAT(client->events,
                    ElementsAre("error " + std::to_string(id) + " " + bmc::dbus::errorInvalidArgs,
                                "signal " + hex(marker),
                                "reply " + std::to_string(next) + " true"));
    }
}

TEST_F(EventFanout, CallersOtherThanRootAreRefused)
{
    enum Outcome
    {
        answered = 0,
        refusedByBus = 10,
        refusedByDaemon = 11,
        otherError = 12,
    };
    struct Case
    {
        const char* name;
        std::vector<std::string> policies;
        int outcome;
    };
    const std::vector<Case> cases{
        {"by the bus policy", {}, refusedByBus},
        // With the bus letting everybody through, the daemon's own check
        // is what refuses.
        {"by the daemon",
         {std::string("<policy context=\"default\"><allow send_destination=\"") + busName +
          "\"/></policy>"},
         refusedByDaemon},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.policies);
        const int outcome = bmc::testing::runAs([] {
            Client nobody;
            try {
                nobody.call(busName, objectPath, selInterface, "ProcessSELEvent",
                            [](sdbus::MethodCall& m) { m << counting(16); });
            } catch (const sdbus::Error& e) {
                if (e.getName() != bmc::dbus::errorAccessDenied) {
                    return int{otherError};
                }
                return e.getMessage() == "Not allowed for this caller" ? int{refusedByDaemon}
                                                                       : int{refusedByBus};
            }
            return int{answered};
        });
        EXPECT_EQ(outcome, c.outcome);

        // Nothing was broadcast for the refused call.
        const int next = client->sendRecord(marker);
        ASSERT_TRUE(client->waitForAnswers());
        EXPECT_THAT(client->events, ElementsAre("signal " + hex(marker),
                                                "reply " + std::to_string(next) + " true"));
        stop();
    }
}

// Callers that each send one record without waiting for the reply and leave
// at once are gone by the time the daemon asks the bus who they were. Each
// record root sent is broadcast all the same; nobody's are refused by the
// bus and never arrive.
TEST_F(EventFanout, CallersThatLeaveAtOnceLoseNoRecord)
{
    constexpr int callers = 20;
    struct Case
    {
        const char* name;
        bool slowBus;
        uid_t uid;
        int broadcast;
    };
    const std::vector<Case> cases{
        {"root", false, 0, callers},
        {"root, the daemon on a slow bus", true, 0, callers},
        {"nobody", false, 65534, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start({}, c.slowBus);
        std::vector<std::string> expected;
        for (int i = 0; i < callers; ++i) {
            const Bytes record = counting(16, static_cast<uint8_t>(i));
            ASSERT_EQ(bmc::testing::postAndLeave(
                          busName, objectPath, selInterface, "ProcessSELEvent",
                          [&](sdbus::MethodCall& m) { m << record; }, c.uid),
                      0);
            if (i < c.broadcast) {
                expected.push_back("signal " + hex(record));
            }
        }
        const int next = client->sendRecord(marker);
        expected.push_back("signal " + hex(marker));
        expected.push_back("reply " + std::to_string(next) + " true");
        ASSERT_TRUE(client->pumpUntil([&] { return client->events.size() >= expected.size(); }))
            << client->events.size() << " of " << expected.size();
        // Calls of different callers may reach the daemon in any order.
        EXPECT_THAT(client->events, ::testing::UnorderedElementsAreArray(expected));
        EXPECT_THAT(daemon->errors(), Not(HasSubstr("Refusing a caller")));
        stop();
    }
}

TEST_F(EventFanout, TheObjectIsListedByTheObjectManager)
{
    start();
    using Managed =
        std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>;
    Managed objects;
    auto managed =
        client->call(busName, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
    managed >> objects;
    ASSERT_EQ(objects.count(sdbus::ObjectPath(objectPath)), 1u);
    EXPECT_EQ(objects[sdbus::ObjectPath(objectPath)].count(selInterface), 1u);

    const std::string xml = client->introspect(busName, objectPath);
    EXPECT_THAT(xml, ::testing::ContainsRegex("<method name=\"ProcessSELEvent\">\\s*"
                                              "<arg type=\"ay\" direction=\"in\"/>\\s*"
                                              "<arg type=\"b\" direction=\"out\"/>"));
    EXPECT_THAT(xml, ::testing::ContainsRegex("<signal name=\"SignalSELEvent\">\\s*"
                                              "<arg type=\"ay\"/>"));
}

TEST(EventFanoutFatal, FatalErrorsEndTheDaemonWithAFailureStatus)
{
    struct Case
    {
        const char* name;
        uid_t uid;
        bool dropBus; // the bus goes away while the daemon serves
        const char* text;
    };
    const std::vector<Case> cases{
        {"its name is refused", 65534, false, ""},
        {"the bus goes away", 0, true, "sd_bus_process discard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bus = std::make_unique<bmc::testing::PrivateBus>();
        Daemon daemon(c.uid);
        if (c.dropBus) {
            Client client;
            ASSERT_TRUE(client.waitForService()) << daemon.errors();
            bus.reset();
        }
        const auto status = daemon.waitForExit();
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_NE(*status, 0);
        EXPECT_NE(*status, -1) << "it ends by itself, not by a signal";
        // A bus that goes away while the daemon still announces its object
        // may add that failure's line first; the fatal report is a line of
        // its own.
        EXPECT_THAT(daemon.errors(), ContainsRegex("(^|\n)Exception Type:"));
        EXPECT_THAT(daemon.errors(), HasSubstr(c.text));
    }
}

// The core on an asio loop of its own thread, as the daemon runs it.
class Loop : public bmc::testing::LoopThread
{
public:
    Loop()
    {
        conn = bmc::dbus::Connection::system(io);
        conn->requestName(busName);
        server = std::make_unique<bmc::dbus::ObjectServer>(conn);
        server->addManager("/");
        start();
    }
    ~Loop()
    {
        onLoop([this] {
            server.reset();
            return 0;
        });
        stop();
    }

    std::shared_ptr<bmc::dbus::Connection> conn;
    std::unique_ptr<bmc::dbus::ObjectServer> server;
};

// A served object whose handler the test scripts.
class Scripted : public bmc::eventfanout::ServerObject<bmc::eventfanout::server::sel>
{
public:
    using ServerObject::ServerObject;
    bool ProcessSELEvent(std::vector<uint8_t> record) override { return next(std::move(record)); }
    std::function<bool(std::vector<uint8_t>)> next;
};

TEST(EventFanoutCore, FailuresInsideACallAreThatCallersError)
{
    struct Case
    {
        const char* name;
        std::function<bool(Scripted&, std::vector<uint8_t>)> handler;
        std::string error;
        std::string message;
    };
    const std::vector<Case> cases{
        {"a failed send",
         [](Scripted&, std::vector<uint8_t>) -> bool {
             throw bmc::dbus::errnoError(ENOBUFS, "sd_bus_send");
         },
         "org.freedesktop.DBus.Error.LimitsExceeded", "sd_bus_send"},
        {"an unexpected exception",
         [](Scripted&, std::vector<uint8_t>) -> bool { throw std::runtime_error("broken"); },
         bmc::dbus::errorFailed, "broken"},
        {"something that is not an exception",
         [](Scripted&, std::vector<uint8_t>) -> bool { throw 42; }, bmc::dbus::errorFailed,
         "ProcessSELEvent failed"},
    };
    bmc::testing::PrivateBus bus;
    Loop loop;
    auto object = loop.onLoop([&] { return std::make_unique<Scripted>(loop.conn, objectPath); });
    Client client;
    client.listen();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.events.clear();
        client.messages.clear();
        loop.onLoop([&] {
            object->next = [&](std::vector<uint8_t> r) { return c.handler(*object, std::move(r)); };
            return 0;
        });
        const int id = client.sendRecord(counting(16));
        ASSERT_TRUE(client.waitForAnswers());
        EXPECT_THAT(client.events, ElementsAre("error " + std::to_string(id) + " " + c.error));
        EXPECT_THAT(client.messages, ElementsAre(c.message));

        // The object goes on serving.
        loop.onLoop([&] {
            object->next = [&](std::vector<uint8_t> r) {
                object->signalSELEvent(r);
                return true;
            };
            return 0;
        });
        client.events.clear();
        const int next = client.sendRecord(marker);
        ASSERT_TRUE(client.waitForAnswers());
        EXPECT_THAT(client.events, ElementsAre("signal " + hex(marker),
                                               "reply " + std::to_string(next) + " true"));
    }
    loop.onLoop([&] {
        object.reset();
        return 0;
    });
}

TEST(EventFanoutCore, TheObjectIsAnnouncedWhileItLives)
{
    bmc::testing::PrivateBus bus;
    Loop loop;
    Client watcher;
    watcher.watch(std::string("type='signal',sender='") + busName +
                  "',interface='org.freedesktop.DBus.ObjectManager'");
    // "<member> <path> <interface>" for each interface of each signal.
    auto seen = [&] {
        std::vector<std::string> out;
        for (const auto& s : watcher.seen) {
            for (const auto& name : s.interfaces) {
                out.push_back(s.member + " " + s.detail + " " + name);
            }
        }
        return out;
    };

    auto object =
        loop.onLoop([&] { return std::make_unique<bmc::eventfanout::sel>(loop.conn, objectPath); });
    loop.onLoop([&] {
        object.reset();
        return 0;
    });
    ASSERT_TRUE(watcher.pumpUntil([&] { return seen().size() >= 2; }));
    EXPECT_THAT(seen(),
                ElementsAre(std::string("InterfacesAdded ") + objectPath + " " + selInterface,
                            std::string("InterfacesRemoved ") + objectPath + " " + selInterface));
}

} // namespace
