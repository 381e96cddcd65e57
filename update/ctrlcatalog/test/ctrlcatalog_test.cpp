// The controller inventory publisher as it runs: its registrations, made
// before the bus is opened, its item, and how each failure ends it.

#include "ctrl_catalog.hpp"
#include "platformtest/board.hpp"
#include "testing/bus_client.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef CTRLCATALOG_PATH
#error "CTRLCATALOG_PATH must name the built daemon"
#endif

using namespace std::chrono_literals;
using bmc::platformtest::TempBoard;
using bmc::testing::BusClient;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Written out here, not taken from ctrl_catalog.hpp, so a changed constant there makes these tests
// fail.
constexpr const char* service = "xyz.openbmc_project.PELMA.Inventory";
constexpr const char* item = "/xyz/openbmc_project/inventory/system/pelma";
constexpr const char* iface = "xyz.openbmc_project.Inventory.Item.PELMA";

// The built daemon as a child process, its standard error in a file.
class Program
{
public:
    // On the bus at `address` (the system bus when empty).
    explicit Program(const std::string& address = "") : log_(dir() + "/ctrlcatalog.err")
    {
        std::fflush(nullptr);
        pid_ = ::fork();
        // The child inherits the environment as it is at the fork, so whatever the daemon is to
        // find there must be set before. If exec fails, status 127 keeps the child from passing
        // for a daemon that ended with the expected 1.
        if (pid_ == 0) {
            // Truncated at each start, so errors() shows this run alone.
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 2);
            }
            if (!address.empty()) {
                ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
            }
            ::execl(CTRLCATALOG_PATH, "ctrlcatalog", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Program()
    {
        // Once waitForExit has reaped the child its number may belong to another process, so only
        // a child not yet reaped is signalled. The wait leaves no zombie behind.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The exit status, -1 for a child ended by a signal, or nothing after 20 s without an end.
    // Neither of the last two equals an expected status of 1. After a timeout exited_ stays false,
    // so the destructor still ends the child.
    std::optional<int> waitForExit()
    {
        int status = 0;
        if (!bmc::testing::waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                   20s)) {
            return std::nullopt;
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string errors() const
    {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static std::string dir()
    {
        const char* root = std::getenv("BMC_SYSROOT");
        return root != nullptr ? root : "/tmp";
    }
    std::string log_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// "ID PURPOSE UPDATER PATH VERSION RESULT" per library call.
std::vector<std::string> libraryCalls(const TempBoard& board)
{
    std::vector<std::string> out;
    std::istringstream in(board.read("/run/bmcsim/imgcheck/calls.jsonl"));
    // The log holds one JSON object per line. A line that doesn't parse or lacks a field throws
    // and so fails the test.
    for (std::string line; std::getline(in, line);) {
        const json c = json::parse(line);
        EXPECT_EQ(c.at("call"), "registerInventory");
        std::ostringstream text;
        text << c.at("componentId").get<std::string>() << " " << c.at("purpose").get<int>() << " '"
             << c.at("updater").get<std::string>() << "' "
             << c.at("inventoryPath").get<std::string>() << " "
             << c.at("version").get<std::string>() << " " << c.at("result").get<std::string>();
        out.push_back(text.str());
    }
    return out;
}

// The 9 and the 3 are the numbers logged for the purposes PELMA and BMC. The order counts, as the
// lists are compared whole.
const std::vector<std::string> bothRegistered = {
    "25227 9 'ctrl_flasher' /xyz/openbmc_project/inventory/system/pelma 00.00.00.00 ok",
    "110356 3 '' /xyz/openbmc_project/inventory/system/bmc 0.0.0.0 ok"};

TEST(CtrlCatalog, RegistersBothComponentsAndServesAPresentItem)
{
    TempBoard board;
    bmc::testing::PrivateBus bus;
    Program program;
    BusClient c;
    // The daemon requests its name last, after the registrations and the item, so once the name
    // has an owner the checks below need no further waiting.
    ASSERT_TRUE(bmc::testing::waitFor([&] { return c.hasOwner(service); }, 20s))
        << program.errors();
    EXPECT_TRUE(c.get<bool>(service, item, iface, "Present"));
    EXPECT_THAT(c.introspect(service, item),
                HasSubstr("org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"const\""));
    EXPECT_EQ(libraryCalls(board), bothRegistered);

    // Under the manager of the inventory's system objects.
    std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>
        objects;
    auto reply = c.call(service, "/xyz/openbmc_project/inventory/system",
                        "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
    reply >> objects;
    ASSERT_EQ(objects.count(sdbus::ObjectPath(item)), 1u);
    EXPECT_TRUE(objects.at(sdbus::ObjectPath(item)).at(iface).at("Present").get<bool>());
}

// Each case stops the daemon at a later or earlier step, and the logged calls show how far it
// came. With the first registration refused there is one call, not two: the exception ends the
// loop before the BMC's turn.
TEST(CtrlCatalog, EndsWithStatusOneAndSaysWhy)
{
    struct Case
    {
        const char* what;
        const char* failFile; // fail.json, or nullptr
        bool bus;
        bool nameTaken;
        std::vector<std::string> calls;
        const char* error;
    };
    const Case cases[] = {
        {"no bus: the registrations stand", nullptr, false, false, bothRegistered,
         "Failed to connect to system bus: "},
        {"the first registration refused",
         R"({"register": 1})",
         true,
         false,
         {"25227 9 'ctrl_flasher' /xyz/openbmc_project/inventory/system/pelma 00.00.00.00 "
          "refused"},
         "Exception Type:registerInventory: refused"},
        {"the name already taken", nullptr, true, true, bothRegistered,
         "Failed to acquire service name: "},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        TempBoard board;
        std::optional<bmc::testing::PrivateBus> bus;
        if (cs.bus) {
            bus.emplace();
        }
        // Declared outside the if so that the name stays taken while the daemon runs, and after
        // the bus so that this client goes before the bus does.
        std::optional<BusClient> owner;
        if (cs.nameTaken) {
            owner.emplace();
            owner->bus->requestName(service);
        }
        // Must be in place before the daemon starts, since the registrations are its first step.
        if (cs.failFile != nullptr) {
            board.write("/run/bmcsim/imgcheck/fail.json", cs.failFile);
        }
        // For the case without a bus the address names a socket that nobody created, so connecting
        // fails at once.
        Program program(cs.bus ? "" : "unix:path=" + board.root() + "/no_bus_socket");
        EXPECT_EQ(program.waitForExit(), 1);
        EXPECT_THAT(program.errors(), HasSubstr(cs.error));
        EXPECT_EQ(libraryCalls(board), cs.calls);
    }
}

} // namespace
