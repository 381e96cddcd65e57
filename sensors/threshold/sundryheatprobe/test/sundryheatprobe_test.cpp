// sundryheatprobe's core on a private bus with the platform services faked
// and the multiplexed I2C transfer behind its seam.

#include "sundryheatprobe.hpp"
#include "threshold_daemon_test.hpp"

#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <tuple>

namespace {

using namespace bmc::threshold;
using namespace bmc::threshold::testing;
using ::testing::HasSubstr;
namespace sh = bmc::sundryheat;

const std::string inlet = sh::inletInterface;
const std::string ocp = sh::ocpInterface;
const std::string boardPath = "/xyz/openbmc_project/inventory/system/board/Board/";

std::string sensorPath(const std::string& name)
{
    return sh::sensorPathPrefix + name;
}

// The address is the 7-bit one of the configuration, whereas MuxBus is keyed by the shifted form:
// a device at 0x48 here answers at 0x90 there.
std::map<std::string, FakeValue> device(const std::string& name, uint64_t address, uint64_t channel,
                                        uint64_t bus = 9)
{
    return {{"Bus", ConfigValue{bus}},
            {"Address", ConfigValue{address}},
            {"GPIO_Pin1", ConfigValue{std::string("FM_MUX_SEL0_N")}},
            {"GPIO_Pin2", ConfigValue{std::string("FM_MUX_SEL1_N")}},
            {"Mux_Channel", ConfigValue{channel}},
            {"Name", ConfigValue{name}}};
}

// The thresholds hang under one interface's name but sit in the same object as the others. The
// first is a warning high at 40, the second a critical high at 50.
FakeInterfaces withThresholds(FakeInterfaces interfaces, const std::string& base)
{
    interfaces[base + ".Thresholds0"] = thresholdProperties(0, "greater than", 40.0);
    interfaces[base + ".Thresholds1"] = thresholdProperties(1, "greater than", 50.0);
    return interfaces;
}

// A transfer as the multiplexed form was asked for it.
struct Transfer
{
    uint8_t bus;
    // The shifted address, as the transfer received it.
    uint8_t address;
    // The register byte written, or 0xFF when the write was not exactly one byte long.
    uint8_t reg;
    std::string pin1;
    uint8_t level1;
    std::string pin2;
    uint8_t level2;
};

// The devices behind the multiplexer: each answers on its bus and 8-bit
// address while the select levels give its channel.
class MuxBus
{
public:
    // A second call with the same key replaces the reply, and a new key makes a silent device
    // answer, so a test can change what is read while the daemon polls.
    void set(uint8_t bus, uint8_t address8, unsigned channel, std::array<uint8_t, 2> reply)
    {
        std::lock_guard lock(mutex_);
        devices_[{bus, address8, channel}] = reply;
    }
    int transfer(uint8_t bus, uint8_t address, uint32_t writeCount, const uint8_t* write,
                 uint32_t readCount, uint8_t* read, const char* pin1, uint8_t level1,
                 const char* pin2, uint8_t level2)
    {
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so transfers that fail are in the list as well.
        transfers_.push_back(
            {bus, address, writeCount == 1 ? write[0] : uint8_t{0xFF}, pin1, level1, pin2, level2});
        // The shift binds tighter than the |, so levels 0 and 1 give 0 | 1 << 1 = channel 2.
        auto it = devices_.find({bus, address, unsigned(level1 | level2 << 1)});
        if (it == devices_.end() || readCount != 2) {
            // A failed transfer leaves a byte behind. A probe that ignored the return code would
            // publish 0x55, or 85 degrees, and the checks for NaN would catch it.
            read[0] = 0x55;
            return -6;
        }
        read[0] = it->second[0];
        read[1] = it->second[1];
        return 0;
    }
    // Returns a copy taken under the lock, so a test can go through it while further transfers are
    // being added.
    std::vector<Transfer> transfers()
    {
        std::lock_guard lock(mutex_);
        return transfers_;
    }

private:
    std::mutex mutex_;
    // By bus, 8-bit address and the channel the select levels give.
    std::map<std::tuple<uint8_t, uint8_t, unsigned>, std::array<uint8_t, 2>> devices_;
    std::vector<Transfer> transfers_;
};

class SundryHeatProbeTest : public DaemonTest<sh::SundryHeatProbeDaemon>
{
protected:
    // 5 s polls -> 50 ms
    SundryHeatProbeTest() : DaemonTest(sh::serviceName, sh::sensorPathPrefix, "0.01") {}

    void start()
    {
        // The call goes to mux by reference, so a reply that a test sets after start() is seen by
        // the next poll.
        startDaemon([this](uint8_t b, uint8_t a, uint32_t wc, const uint8_t* w, uint32_t rc,
                           uint8_t* r, const char* p1, uint8_t l1, const char* p2, uint8_t l2) {
            return mux.transfer(b, a, wc, w, rc, r, p1, l1, p2, l2);
        });
    }

    MuxBus mux;
};

TEST(SundryHeatProbeConfig, NumbersMustFitTheirFieldsAndNamesBePathElements)
{
    using Props = SensorConfigProperties;
    // Starts from an acceptable record and lets each case spoil one property. GPIO_Pin2 is left
    // out to cover an absent text. Bus 255 and channel 3 sit on their upper limits.
    auto props = [](std::function<void(Props&)> edit) {
        Props p{{"Bus", ConfigValue{uint64_t{255}}},
                {"Address", ConfigValue{uint64_t{0x48}}},
                {"GPIO_Pin1", ConfigValue{std::string("FM_MUX_SEL0_N")}},
                {"Mux_Channel", ConfigValue{uint64_t{3}}},
                {"Name", ConfigValue{std::string("Inlet_Temp")}}};
        edit(p);
        return p;
    };
    using Edit = std::function<void(Props&)>;
    // Each case pairs an edit with part of the expected reason; an empty reason means the record
    // is accepted. The -1 has to be refused as it stands and not wrap round to 255.
    const std::vector<std::pair<Edit, std::string>> cases{
        {[](Props&) {}, ""},
        {[](Props& p) { p["Bus"] = ConfigValue{uint64_t{300}}; },
         "Bus: Value 300 is outside 0..255"},
        {[](Props& p) { p["Address"] = ConfigValue{uint64_t{0x80}}; },
         "Address: Value 128 is outside 0..127"},
        {[](Props& p) { p["Mux_Channel"] = ConfigValue{uint64_t{5}}; },
         "Mux_Channel: Value 5 is outside 0..3"},
        {[](Props& p) { p["Mux_Channel"] = ConfigValue{int32_t{-1}}; },
         "Mux_Channel: Value -1 is outside 0..3"},
        {[](Props& p) { p["Bus"] = ConfigValue{std::string("9")}; }, "Bus: Cannot translate type"},
        {[](Props& p) { p.erase("Name"); }, "Name is missing"},
        {[](Props& p) { p["Name"] = ConfigValue{std::string()}; },
         "Name \"\" is not a valid object path element"},
        {[](Props& p) { p["Name"] = ConfigValue{std::string("Inlet Temp")}; },
         "Name \"Inlet Temp\" is not a valid object path element"},
    };
    for (const auto& [edit, problem] : cases) {
        const auto read = sh::sundryHeatProbeConfigOf(props(edit));
        EXPECT_EQ(read.config.has_value(), problem.empty()) << problem;
        // An empty text is found in any string, so for the accepted record the has_value check
        // above is the one that decides.
        EXPECT_THAT(read.why, HasSubstr(problem));
        if (read.config) {
            // The numbers come out in decimal, 0x48 as 72, and the absent GPIO_Pin2 gets no line.
            EXPECT_EQ(read.printed, "Property: Bus Value: 255\nProperty: Address Value: 72\n"
                                    "Property: GPIO_Pin1 Value: FM_MUX_SEL0_N\n"
                                    "Property: Mux_Channel Value: 3\n"
                                    "Property: Name Value: Inlet_Temp\n");
            EXPECT_EQ(read.config->gpioPin2, "") << "an absent pin is an empty text";
        }
    }
    // What was read before a refused property is still printed.
    const auto read = sh::sundryHeatProbeConfigOf(
        props([](Props& p) { p["Mux_Channel"] = ConfigValue{uint64_t{5}}; }));
    // Reading ends at Mux_Channel, so Name is not printed although it is a good one.
    EXPECT_EQ(read.printed, "Property: Bus Value: 255\nProperty: Address Value: 72\n"
                            "Property: GPIO_Pin1 Value: FM_MUX_SEL0_N\n");
}

TEST_F(SundryHeatProbeTest, EachChannelDrivesTheSelectPinsAndOcpTempIsSkipped)
{
    FakeEntityManager em;
    // Mux_Channel 0 to 3 on four devices; 5 does not fit two select pins.
    for (uint64_t channel : {0, 1, 2, 3, 5}) {
        const auto name = "Sensor_Channel" + std::to_string(channel);
        // Odd channels go under the OCP interface and even ones under the inlet interface, so both
        // kinds are created in the same pass.
        em.addObject(boardPath + name,
                     {{channel % 2 ? ocp : inlet, device(name, 0x48 + channel, channel)}});
        // Address and reply both follow from the channel: channel 3 is device 0x4B, answers at
        // 0x96 and reads 23. The second byte, 0x80, must not show in the value. Channel 5 has to
        // be refused, because its two low bits alone would select channel 1.
        mux.set(9, static_cast<uint8_t>((0x48 + channel) << 1), static_cast<unsigned>(channel),
                {static_cast<uint8_t>(20 + channel), 0x80});
    }
    em.addObject(boardPath + "OCP", {{ocp, device("OCP_Temp", 0x50, 0)}});
    FakeObjectMapper mapper(&em);
    auto host = fakeHost(hostRunning);
    CapturedOutput out(1);
    CapturedOutput err(2);
    start();
    // Six objects are published; channel 5 and OCP_Temp make no sensor.
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 4; }));
    Client c;
    // Waiting for each value also makes sure that every device has been read before the list of
    // transfers is examined.
    for (unsigned channel = 0; channel < 4; ++channel) {
        const auto name = "Sensor_Channel" + std::to_string(channel);
        ASSERT_TRUE(waitFor([&] { return value(c, name) == 20.0 + channel; })) << name;
    }
    for (const auto& t : mux.transfers()) {
        EXPECT_EQ(t.pin1, "FM_MUX_SEL0_N");
        EXPECT_EQ(t.pin2, "FM_MUX_SEL1_N");
        EXPECT_EQ(t.reg, 0);
        // Undoes the shift and the base address: 0x96 >> 1 is 0x4B, less 0x48 is 3, which both
        // levels at 1 must give.
        EXPECT_EQ(t.level1 | t.level2 << 1, (t.address >> 1) - 0x48) << "channel bits";
        EXPECT_NE(t.address, 0x50 << 1) << "OCP_Temp is never read";
    }
    EXPECT_TRUE(err.waitFor("Mux_Channel: Value 5 is outside 0..3"));
    EXPECT_EQ(loop.onLoop([&] { return daemon->sensors().count("OCP_Temp"); }), 0u);
    // Asking the bus for the skipped sensor's value has to end in an error, so no object was
    // published for it either.
    EXPECT_NE(errorName([&] { value(c, "OCP_Temp"); }), "");
    // OCP_Temp's properties are printed all the same; bus and address in decimal.
    EXPECT_TRUE(out.waitFor("Property: Name Value: OCP_Temp\n"));
    EXPECT_TRUE(out.waitFor("Sensor_Channel0 9 72 is created \n"));
    // One pass covers all the objects; there is not one pass for each.
    EXPECT_EQ(out.count("createSensors\n"), 1u);
    EXPECT_EQ(c.get<std::string>(sh::serviceName, sensorPath("Sensor_Channel1"), valueInterfaceName,
                                 "Unit"),
              sh::unitDegreesC);
    EXPECT_EQ(c.get<double>(sh::serviceName, sensorPath("Sensor_Channel1"), valueInterfaceName,
                            "MaxValue"),
              100.0);
}

TEST_F(SundryHeatProbeTest, ReadingsThresholdsAndFailedTransfers)
{
    FakeEntityManager em;
    // One object with both interfaces: two sensors, each with every threshold.
    em.addObject(boardPath + "Temps", withThresholds({{inlet, device("Inlet_Temp", 0x48, 0)},
                                                      {ocp, device("OCP1_Temp", 0x49, 1)}},
                                                     inlet));
    FakeObjectMapper mapper(&em);
    auto host = fakeHost(hostRunning);
    // Only the inlet device, 0x48 shifted to 0x90, answers at first. The OCP device has no reply
    // yet, so its transfers fail from the start.
    mux.set(9, 0x90, 0, {0x1E, 0x80});
    start();
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 2; }));
    Client c;
    // {0x1E, 0x80}: 30 degrees.
    ASSERT_TRUE(waitFor([&] { return value(c, "Inlet_Temp") == 30.0; }));
    // The thresholds were added under the inlet interface alone, yet the OCP sensor must show the
    // same limits.
    for (const auto* name : {"Inlet_Temp", "OCP1_Temp"}) {
        EXPECT_EQ(
            c.get<double>(sh::serviceName, sensorPath(name), warningInterfaceName, "WarningHigh"),
            40.0);
        EXPECT_EQ(
            c.get<double>(sh::serviceName, sensorPath(name), criticalInterfaceName, "CriticalHigh"),
            50.0);
    }
    // Nothing answers for OCP1_Temp: no reading, not 0 or the bytes left.
    EXPECT_TRUE(std::isnan(value(c, "OCP1_Temp")));
    // The sensor exists without ever having had a good reading, and it is marked as not
    // functional.
    EXPECT_FALSE(c.get<bool>(sh::serviceName, sensorPath("OCP1_Temp"), operationalInterfaceName,
                             "Functional"));
    // The device at 0x49 begins to answer on channel 1. Its 45 degrees lie between the warning at
    // 40 and the critical limit at 50, so the warning alarm is the one to look for.
    mux.set(9, 0x92, 1, {45, 0});
    ASSERT_TRUE(waitFor([&] { return value(c, "OCP1_Temp") == 45.0; }));
    EXPECT_TRUE(c.get<bool>(sh::serviceName, sensorPath("OCP1_Temp"), warningInterfaceName,
                            "WarningAlarmHigh"));
    EXPECT_EQ(
        c.get<std::string>(sh::serviceName, sensorPath("OCP1_Temp"), valueInterfaceName, "Unit"),
        sh::unitDegreesC);
}

// An accepted edit has to take effect under the same name; a refused one must leave the running
// sensor alone.
TEST_F(SundryHeatProbeTest, AnEditKeepingTheNameReplacesTheSensorABadEditLeavesIt)
{
    FakeEntityManager em;
    em.addObject(boardPath + "Inlet", {{inlet, device("Inlet_Temp", 0x48, 0)}});
    FakeObjectMapper mapper(&em);
    auto host = fakeHost(hostRunning);
    // Bus and address are the same for both replies, so 25 or 26 tells which channel the sensor is
    // using.
    mux.set(9, 0x90, 0, {25, 0});
    mux.set(9, 0x90, 2, {26, 0}); // the same device, reached on channel 2
    start();
    Client c;
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 1 && value(c, "Inlet_Temp") == 25.0; }));

    // Captured after the first pass, so the createSensors line found below can only come from the
    // edit.
    CapturedOutput out(1);
    em.addObject(boardPath + "Inlet", {{inlet, device("Inlet_Temp", 0x48, 2)}});
    em.emitChanged(boardPath + "Inlet", inlet);
    ASSERT_TRUE(waitFor([&] { return value(c, "Inlet_Temp") == 26.0; }));
    EXPECT_TRUE(out.waitFor("createSensors\n"));
    // A shared pointer copied on the loop. Holding it keeps the sensor's address from being used
    // again, so the later comparison cannot match a new sensor by chance.
    const auto kept = loop.onLoop([&] { return daemon->sensors().at("Inlet_Temp"); });
    EXPECT_EQ(kept->muxChannel, 2);

    CapturedOutput err(2);
    // Channel 4 has both low bits clear, so without the range check it would select channel 0 and
    // read 25.
    em.addObject(boardPath + "Inlet", {{inlet, device("Inlet_Temp", 0x48, 4)}});
    em.emitChanged(boardPath + "Inlet", inlet);
    ASSERT_TRUE(err.waitFor("Mux_Channel: Value 4 is outside 0..3"));
    // Three more transfers after the refusal show that the polling goes on. The sensor must still
    // be the one kept, and its value still 26.
    const auto before = mux.transfers().size();
    ASSERT_TRUE(waitFor([&] { return mux.transfers().size() >= before + 3; }));
    EXPECT_EQ(loop.onLoop([&] { return daemon->sensors().at("Inlet_Temp"); }), kept);
    EXPECT_EQ(value(c, "Inlet_Temp"), 26.0);
}

} // namespace
