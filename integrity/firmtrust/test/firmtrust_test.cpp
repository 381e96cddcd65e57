// The BIOS/ME root-of-trust driver on a private bus and a board of its own:
// the host firmware check (the board's imgwarden) with each outcome, the
// pins, the failed-before flag and the event log it leaves, and the pushes
// to a stand-in root-of-trust sensor that starts before, after or again.

#include "dbus/connection.hpp"
#include "firmtrust.hpp"
#include "pinmap/pinmap.h"
#include "platformtest/board.hpp"
#include "quordbusintf/rot_sensor.hpp"
#include "segmem.h"
#include "testing/bus_client.hpp"
#include "testing/loop_thread.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using bmc::firmtrust::rotState;
using bmc::testing::waitFor;
namespace rot_ns = sdbusplus::xyz::openbmc_project::RoT::server;

namespace {

constexpr const char* biosIface = "xyz.openbmc_project.RoT.bios";
constexpr const char* stateDir = "/run/bmcsim/imgwarden";

// The three pins the driver uses, as the board maps them.
constexpr const char* pinMap = R"([
  {"pin-name": "MM_BIOS_HW_ROT_FAIL", "pin-control-type": "cpld", "pin-num": 49, "byteAccess": 0},
  {"pin-name": "MM_BMC_HOLD_RSM_RST_N", "pin-control-type": "cpld", "pin-num": 65, "byteAccess": 0},
  {"pin-name": "MM_RSM_RST_N_LO_REASON", "pin-control-type": "cpld", "pin-num": 294, "byteAccess": 0}
])";

// The board's syslog: what the driver logs arrives on its /dev/log, read
// on a thread of its own so that the driver never waits for the test.
class SyslogSink
{
public:
    explicit SyslogSink(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ADD_FAILURE() << "cannot bind " << path;
        }
        reader_ = std::thread([this] { read(); });
    }
    ~SyslogSink()
    {
        done_ = true;
        reader_.join();
        ::close(fd_);
    }
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;

    std::size_t count(const std::string& text)
    {
        const std::string log = this->text();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    std::string text()
    {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    void read()
    {
        char buffer[1024];
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                log_.append(buffer, static_cast<std::size_t>(n));
                log_ += '\n';
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::string log_;
};

// A root-of-trust sensor as the sensor daemon serves it: its name, the
// sensor's signal interface and updateBitValue, which sets or clears one
// bit of Value.
class FakeSensor : public bmc::testing::LoopThread
{
public:
    FakeSensor()
    {
        conn = bmc::dbus::Connection::system(io);
        start();
    }
    ~FakeSensor()
    {
        onLoop([this] {
            value_.reset();
            signal_.reset();
            return 0;
        });
        stop();
    }
    void own()
    {
        onLoop([this] {
            conn->requestName(bmc::firmtrust::sensorService);
            return 0;
        });
    }
    // Serves the sensor; with `announce`, sends its signal as the sensor
    // daemon does once it has made the sensor.
    void create(bool announce = true)
    {
        onLoop([this, announce] {
            signal_ = std::make_unique<rot_ns::sensor>(conn, bmc::firmtrust::sensorPath);
            value_ = bmc::dbus::Interface::create(conn, bmc::firmtrust::sensorPath,
                                                  bmc::firmtrust::sensorValueInterface);
            value_->registerProperty("Value", 0.0);
            value_->registerMethod("updateBitValue", [this](double bitValue, uint16_t bit) {
                auto v = static_cast<uint16_t>(*value_->getProperty<double>("Value"));
                v = bitValue == 0.0 ? v & ~(1U << bit) : v | (1U << bit);
                value_->setProperty("Value", static_cast<double>(v));
                ++updates;
            });
            value_->initialize();
            if (announce) {
                signal_->sensorInitializedSignal();
            }
            return 0;
        });
    }
    double value()
    {
        return onLoop([this] { return value_ ? *value_->getProperty<double>("Value") : -1.0; });
    }

    std::shared_ptr<bmc::dbus::Connection> conn;
    std::atomic<int> updates{0};

private:
    std::unique_ptr<rot_ns::sensor> signal_;
    std::shared_ptr<bmc::dbus::Interface> value_;
};

// The driver's side: its connection, its name and the object, on a loop
// thread of its own.
class Driver : public bmc::testing::LoopThread
{
public:
    Driver()
    {
        conn = bmc::dbus::Connection::system(io);
        conn->requestName(bmc::firmtrust::busName);
        object = std::make_unique<bmc::firmtrust::bios>(conn, bmc::firmtrust::objectPath, io);
        start();
    }
    ~Driver()
    {
        onLoop([this] {
            object.reset();
            return 0;
        });
        stop();
    }
    rotState state()
    {
        return onLoop([this] { return object->meRotStatus(); });
    }
    pid_t backendPid()
    {
        return onLoop([this] { return object->backendPid(); });
    }

    std::shared_ptr<bmc::dbus::Connection> conn;
    std::unique_ptr<bmc::firmtrust::bios> object;
};

class FirmTrust : public ::testing::Test
{
protected:
    FirmTrust()
    {
        board.write("/usr/share/libpinmap/configurations/pin-mapping.json", pinMap);
        std::filesystem::create_directories(board.at("/usr/bin"));
        std::filesystem::copy_file(IMGWARDEN, board.at(bmc::firmtrust::backend));
        // Booted with the host held in S6, released by nothing yet.
        setPin(bmc::firmtrust::resetReasonPin, 0);
        setPin(bmc::firmtrust::holdResetPin, 1);
        setPin(bmc::firmtrust::rotFailPin, 0);
    }

    static void setPin(const char* name, int value)
    {
        ASSERT_EQ(BMC_WriteToPin(name, value, nullptr), 0) << name;
    }
    static int pin(const char* name) { return BMC_ReadPin(name); }
    static void setFlag(uint8_t value)
    {
        ASSERT_EQ(
            Quor_shm_memwrite(bmc::firmtrust::flagSegment, &value, bmc::firmtrust::flagOffset, 1),
            0);
    }
    static int flag()
    {
        uint8_t value = 0xAA;
        EXPECT_EQ(
            Quor_shm_memread(bmc::firmtrust::flagSegment, &value, bmc::firmtrust::flagOffset, 1),
            0);
        return value;
    }
    void setOutcome(int code, double seconds = 0.0)
    {
        board.write(std::string(stateDir) + "/outcome",
                    std::to_string(code) + " " + std::to_string(seconds) + "\n");
    }
    // The back end's runs: one line each, its pid and its arguments.
    std::vector<std::string> calls()
    {
        std::istringstream in(board.read(std::string(stateDir) + "/calls"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    std::string events() { return board.read("/var/log/redfish"); }
    void trigger()
    {
        bmc::testing::BusClient c;
        c.call(bmc::firmtrust::busName, bmc::firmtrust::objectPath, biosIface, "meRotTrigger");
    }
    std::string publishedState()
    {
        bmc::testing::BusClient c;
        return c.get<std::string>(bmc::firmtrust::busName, bmc::firmtrust::objectPath, biosIface,
                                  "meRotStatus");
    }
    static bool settled(Driver& d, rotState s)
    {
        return waitFor([&] { return d.state() == s && d.backendPid() == -1; });
    }

    bmc::platformtest::TempBoard board;
    SyslogSink syslog{board.at("/dev/log")};
    // The sensor daemon's name is the stand-in sensor's here.
    bmc::testing::PrivateBus bus{{R"(<policy user="root">
        <allow own="xyz.openbmc_project.TrustProbe"/>
        <allow send_destination="xyz.openbmc_project.TrustProbe"/></policy>)"}};
};

struct OutcomeCase
{
    const char* name;
    int code;
    uint8_t flagBefore;
    rotState state;
    int flagAfter;
    int holdAfter; // BMC_HOLD_RSM_RST_N: 0 once the host is released
    int failAfter; // MM_BIOS_HW_ROT_FAIL
    const char* event;
    double sensor;
};

const OutcomeCase outcomes[] = {
    {"passed", 0, 1, rotState::Passed, 0, 0, 0, nullptr, 0.0},
    {"failed", 1, 0, rotState::Failed, 1, 1, 1, "SWC9032, Integrity check was unsuccessful.", 2.0},
    // A failure after an earlier one writes no pin, yet the state and the
    // sensor show the failure: the daemon may have restarted in between.
    {"failed-again", 1, 1, rotState::Failed, 1, 1, 0,
     "SWC9032, Integrity check failed even after recovery, leaving system in S6", 2.0},
    {"busy", 3, 1, rotState::Busy, 1, 1, 0, nullptr, 0.0},
    {"internal-error", 7, 1, rotState::InternalError, 0, 0, 0,
     "SWC9032, Internal issues are observed but the host is anyway booted.", 0.0},
    {"error-number-of-a-failed-exec", 2, 1, rotState::InternalError, 0, 0, 0,
     "SWC9032, Internal issues are observed but the host is anyway booted.", 0.0},
};

TEST_F(FirmTrust, EachOutcomeOfTheBootCheckSetsStatePinsFlagEventAndSensorBit)
{
    for (const auto& c : outcomes) {
        SCOPED_TRACE(c.name);
        setPin(bmc::firmtrust::holdResetPin, 1);
        setPin(bmc::firmtrust::rotFailPin, 0);
        setFlag(c.flagBefore);
        setOutcome(c.code);
        std::filesystem::remove(board.at("/var/log/redfish"));
        std::filesystem::remove(board.at(std::string(stateDir) + "/calls"));
        FakeSensor sensor;
        sensor.own();
        sensor.create();
        {
            Driver d;
            ASSERT_TRUE(settled(d, c.state));
            EXPECT_EQ(publishedState(), rot_ns::bios::convertRotStateToString(c.state));
            ASSERT_EQ(calls().size(), 1U);
            EXPECT_EQ(calls()[0].substr(calls()[0].find(' ')), " 3") << "one request, \"3\"";
            EXPECT_EQ(flag(), c.flagAfter);
            EXPECT_EQ(pin(bmc::firmtrust::holdResetPin), c.holdAfter);
            EXPECT_EQ(pin(bmc::firmtrust::rotFailPin), c.failAfter);
            const std::string logged = events();
            if (c.event != nullptr) {
                EXPECT_NE(logged.find(c.event), std::string::npos) << logged;
                EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
            } else {
                EXPECT_EQ(logged, "");
            }
            EXPECT_TRUE(waitFor([&] { return sensor.value() == c.sensor; }))
                << "sensor " << sensor.value();
        }
    }
}

// No check has run: the sensor is found but told nothing, since a passed
// bit would be made up.
TEST_F(FirmTrust, HostInS5RunsNoCheckAndPushesNothing)
{
    setPin(bmc::firmtrust::resetReasonPin, 1);
    FakeSensor sensor;
    sensor.own();
    sensor.create();
    Driver d;
    EXPECT_TRUE(waitFor([&] { return syslog.count("System in S5, not performing MEROT") == 1U; }));
    ASSERT_TRUE(
        waitFor([&] { return syslog.count("No ME ROT outcome yet, nothing to push") > 0; }));
    EXPECT_EQ(sensor.updates, 0);
    EXPECT_EQ(d.state(), rotState::Unknown);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(pin(bmc::firmtrust::holdResetPin), 1) << "the host stays held";
}

// The driver started again after a failed check (the failed-before flag
// outlives it): the failure still stands, for the state and the sensor,
// though no check runs now.
TEST_F(FirmTrust, ARestartAfterAFailureKeepsTheFailureStanding)
{
    setPin(bmc::firmtrust::resetReasonPin, 1);
    setPin(bmc::firmtrust::rotFailPin, 1);
    setFlag(1);
    FakeSensor sensor;
    sensor.own();
    sensor.create();
    Driver d;
    EXPECT_EQ(d.state(), rotState::Failed);
    EXPECT_EQ(publishedState(), rot_ns::bios::convertRotStateToString(rotState::Failed));
    EXPECT_TRUE(waitFor([&] { return sensor.value() == 2.0; })) << "sensor " << sensor.value();
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(flag(), 1);
    EXPECT_EQ(events(), "") << "nothing happened that was not logged before";
}

TEST_F(FirmTrust, TriggersDuringACheckStartNothingAndAKillIsAnInternalError)
{
    setOutcome(1, 600.0);
    Driver d;
    ASSERT_TRUE(waitFor([&] { return calls().size() == 1U; }));
    const pid_t running = d.backendPid();
    ASSERT_GT(running, 0);
    trigger();
    trigger();
    EXPECT_TRUE(waitFor([&] { return syslog.count("ME ROT already running") == 2U; }));
    EXPECT_EQ(d.backendPid(), running);
    EXPECT_EQ(d.state(), rotState::Unknown);

    // The running check decides, here by being killed.
    ASSERT_EQ(::kill(running, SIGKILL), 0);
    ASSERT_TRUE(settled(d, rotState::InternalError));
    EXPECT_EQ(calls().size(), 1U) << "no second check was started";
    EXPECT_TRUE(
        waitFor([&] { return syslog.count("Imgwarden process killed by signal:9") == 1U; }));
    EXPECT_EQ(pin(bmc::firmtrust::holdResetPin), 0) << "the host is booted anyway";
    EXPECT_NE(events().find("Internal issues are observed"), std::string::npos);

    // Once it has ended, a trigger starts the next check.
    setOutcome(0);
    trigger();
    ASSERT_TRUE(settled(d, rotState::Passed));
    EXPECT_EQ(calls().size(), 2U);
}

TEST_F(FirmTrust, TwoFailuresInARowRaiseThePinOnceAndLogTheSecond)
{
    setOutcome(1);
    Driver d;
    ASSERT_TRUE(settled(d, rotState::Failed));
    setPin(bmc::firmtrust::rotFailPin, 0); // shows whether the second run writes it
    trigger();
    ASSERT_TRUE(waitFor([&] { return syslog.count("Failed again after a successful recovery"); }));
    ASSERT_TRUE(settled(d, rotState::Failed));
    EXPECT_EQ(calls().size(), 2U);
    EXPECT_EQ(pin(bmc::firmtrust::rotFailPin), 0);
    EXPECT_EQ(pin(bmc::firmtrust::holdResetPin), 1);
    EXPECT_EQ(flag(), 1);
    EXPECT_NE(events().find("Integrity check was unsuccessful."), std::string::npos);
    EXPECT_NE(events().find("failed even after recovery"), std::string::npos);
}

TEST_F(FirmTrust, ABackEndThatCannotBeExecutedIsAnInternalError)
{
    // Whatever the exec's error number, the child ends with 127: never a
    // back-end verdict (EPERM would read as "failed", ESRCH as "busy").
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "not executable" : "missing");
        if (present) {
            std::filesystem::copy_file(IMGWARDEN, board.at(bmc::firmtrust::backend),
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::permissions(board.at(bmc::firmtrust::backend),
                                         std::filesystem::perms::owner_read);
        } else {
            std::filesystem::remove(board.at(bmc::firmtrust::backend));
        }
        setPin(bmc::firmtrust::holdResetPin, 1);
        Driver d;
        ASSERT_TRUE(settled(d, rotState::InternalError));
        EXPECT_EQ(pin(bmc::firmtrust::holdResetPin), 0);
    }
    EXPECT_TRUE(waitFor([&] {
        return syslog.count("Imgwarden process exited with return code:127") == 2U;
    })) << syslog.text();
    EXPECT_TRUE(waitFor([&] { return syslog.count("Failed to spawn /usr/bin/imgwarden") == 2U; }));
}

TEST_F(FirmTrust, ASensorThatComesAfterTheCheckGetsTheBit)
{
    setOutcome(1);
    Driver d;
    ASSERT_TRUE(settled(d, rotState::Failed));
    EXPECT_FALSE(d.onLoop([&] { return d.object->sensorInitialized(); }));

    // The sensor daemon takes its name, then makes the sensor and says so.
    FakeSensor sensor;
    sensor.own();
    sensor.create(true);
    EXPECT_TRUE(waitFor([&] { return sensor.value() == 2.0; })) << sensor.value();
}

TEST_F(FirmTrust, ASensorMadeBeforeTheDriverStartedGetsTheBitWithoutItsSignal)
{
    FakeSensor sensor;
    sensor.own();
    sensor.create(false);
    setOutcome(1);
    Driver d;
    ASSERT_TRUE(settled(d, rotState::Failed));
    EXPECT_TRUE(waitFor([&] { return sensor.value() == 2.0; })) << sensor.value();
}

TEST_F(FirmTrust, ARestartedSensorDaemonGetsTheBitAgain)
{
    setOutcome(1);
    auto first = std::make_unique<FakeSensor>();
    first->own();
    first->create();
    Driver d;
    ASSERT_TRUE(settled(d, rotState::Failed));
    ASSERT_TRUE(waitFor([&] { return first->value() == 2.0; }));
    first.reset();

    // The new process has its name at once and its sensor later: the bit
    // reaches the sensor either way.
    for (const bool announce : {true, false}) {
        SCOPED_TRACE(announce ? "new sensor announced" : "sensor there when the name is taken");
        FakeSensor again;
        if (announce) {
            again.own();
            again.create(true);
        } else {
            again.create(false);
            again.own();
        }
        EXPECT_TRUE(waitFor([&] { return again.value() == 2.0; })) << again.value();
    }
}

TEST_F(FirmTrust, ASensorSignalFromAnotherSenderIsIgnored)
{
    FakeSensor sensor;
    sensor.own();
    sensor.create(false);
    setOutcome(0);
    Driver d;
    ASSERT_TRUE(settled(d, rotState::Passed));
    // Someone who is not the sensor daemon sends the sensor's signal while
    // the sensor daemon has its name.
    bmc::testing::LoopThread forger;
    auto conn = bmc::dbus::Connection::system(forger.io);
    forger.start();
    forger.onLoop([&] {
        conn->emitSignal(bmc::firmtrust::sensorPath, rot_ns::sensor::interface,
                         "SensorInitializedSignal");
        // Once the bus has answered, it has routed the signal too.
        conn->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetId");
        return 0;
    });
    // The sensor daemon's own signal, sent after it, is the proof that the
    // forged one had its chance to arrive.
    sensor.onLoop([&] {
        sensor.conn->emitSignal(bmc::firmtrust::sensorPath, rot_ns::sensor::interface,
                                "SensorInitializedSignal");
        return 0;
    });
    ASSERT_TRUE(waitFor([&] { return syslog.count("ROT Sensor Initialized!") == 1U; }));
    EXPECT_TRUE(waitFor([&] { return syslog.count("ROT Sensor Event!") == 1U; }));
}

TEST_F(FirmTrust, OnlyRootStartsACheck)
{
    setOutcome(0);
    Driver d;
    ASSERT_TRUE(settled(d, rotState::Passed));
    EXPECT_EQ(bmc::testing::asNobody([](bmc::testing::BusClient& n) {
                  n.call(bmc::firmtrust::busName, bmc::firmtrust::objectPath, biosIface,
                         "meRotTrigger");
              }),
              13);
    EXPECT_EQ(bmc::testing::asNobody([](bmc::testing::BusClient& n) {
                  n.get<std::string>(bmc::firmtrust::busName, bmc::firmtrust::objectPath, biosIface,
                                     "meRotStatus");
              }),
              0);
    EXPECT_EQ(calls().size(), 1U);
}

} // namespace
