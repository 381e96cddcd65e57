// regvoltprobe's core on a private bus with the platform services faked,
// segment 2 behind the read seam and the presence pins behind theirs.

#include "regvoltprobe.hpp"
#include "threshold_daemon_test.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <tuple>

namespace {

using namespace bmc::threshold;
using namespace bmc::threshold::testing;
using ::testing::HasSubstr;
namespace rv = bmc::regvolt;

const std::string vr = rv::configInterface;
const std::string configPath = "/xyz/openbmc_project/inventory/system/board/Board/VR_Volt";

std::string sensorPath(const std::string& name)
{
    return rv::sensorPathPrefix + name;
}

// One numbered sub-interface of the VR object. Nothing is checked here, so a test can hand in a
// type, index or CPU that the daemon has to refuse.
std::map<std::string, FakeValue> regulator(const std::string& name, uint64_t type, uint64_t index,
                                           uint64_t cpu)
{
    return {{"Name", ConfigValue{name}},
            {"Type", ConfigValue{type}},
            {"shmIndex", ConfigValue{index}},
            {"CPU", ConfigValue{cpu}}};
}

// Each regulator goes on the sub-interface numbered by its position in the vector, from 0 without
// gaps. The single threshold is critical high at 2.0 and belongs to the object as a whole, so a
// regulator reading 2.5 raises CriticalAlarmHigh.
FakeInterfaces vrObject(const std::vector<std::map<std::string, FakeValue>>& regulators)
{
    FakeInterfaces out{{vr, {{"Name", ConfigValue{std::string("VR_Volt")}}}},
                       {vr + ".Thresholds0", thresholdProperties(1, "greater than", 2.0)}};
    for (std::size_t i = 0; i < regulators.size(); ++i) {
        out[rv::subInterface(static_cast<unsigned>(i))] = regulators[i];
    }
    return out;
}

// Segment 2 as the platform library shows it.
class Segment
{
public:
    // Copies the four bytes with memcpy because record offsets such as 1517 are odd, where a float
    // pointer would be misaligned. The offset is not checked, so the caller keeps the float within
    // the 4096 bytes.
    void setFloat(int offset, float v)
    {
        std::lock_guard lock(mutex_);
        std::memcpy(bytes_.data() + offset, &v, sizeof v);
    }
    // While this is set, read() returns -1 and leaves the caller's buffer as it was. The stored
    // floats are not touched, so they can be read again once it is cleared.
    void fail(bool f)
    {
        std::lock_guard lock(mutex_);
        failing_ = f;
    }
    int read(int segment, void* buffer, int offset, int length)
    {
        std::lock_guard lock(mutex_);
        // Logged before the checks, so readsAt() counts failed reads too, and a count of 0 means
        // that this offset was not even asked for.
        offsets_.push_back(offset);
        if (failing_ || segment != rv::vrSegment || offset < 0 ||
            offset + length > static_cast<int>(bytes_.size())) {
            return -1;
        }
        std::memcpy(buffer, bytes_.data() + offset, static_cast<std::size_t>(length));
        return 0;
    }
    std::size_t readsAt(int offset)
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(offsets_.begin(), offsets_.end(), offset));
    }

private:
    // Tests store floats and count reads while the daemon is polling, so each method takes this
    // lock.
    std::mutex mutex_;
    std::array<uint8_t, 4096> bytes_{};
    std::vector<int> offsets_;
    bool failing_ = false;
};

class RegVoltProbeTest : public DaemonTest<rv::RegVoltProbeDaemon>
{
protected:
    // 500 ms polls -> 50 ms
    RegVoltProbeTest() : DaemonTest(rv::serviceName, rv::sensorPathPrefix, "0.1")
    {
        // All four CPUs are fitted unless a test changes an entry: 1 is present, 0 is absent and
        // -1 is a pin that cannot be read.
        presence.fill(1);
    }

    void start()
    {
        // The fourth character of the pin name is the CPU's digit, so CPU2_PRES_N gives '2' - '1'
        // = 1, the second entry. A digit outside 1..4 makes at() throw instead of reading past the
        // array.
        startDaemon([this](const char* pin) { return presence.at(pin[3] - '1'); },
                    [this](int s, void* b, int o, int l) { return segment.read(s, b, o, l); });
    }

    // Has no lock, unlike Segment, so tests change it before start().
    std::array<int, 4> presence{};
    Segment segment;
};

// Runs the parser alone, without bus or daemon. The offsets pin down the record layout: type 5
// begins at 1517 with 28 bytes a record, so index 11 is at 1517 + 11 * 28 = 1825. The type 3
// records follow at 1853, which puts index 7 at 1853 + 7 * 28 = 2049.
TEST(RegVoltProbeConfig, TypesIndexesAndRanges)
{
    auto reply = [](uint64_t type, uint64_t index, uint64_t cpu) {
        return bmc::dbus::PropertyMap{{"Name", sdbus::Variant(std::string("CPU1_VCore"))},
                                      {"Type", sdbus::Variant(type)},
                                      {"shmIndex", sdbus::Variant(index)},
                                      {"CPU", sdbus::Variant(cpu)}};
    };
    // Type, shmIndex, CPU; the record's offset, or the reason it is refused.
    const std::vector<std::tuple<uint64_t, uint64_t, uint64_t, int, std::string>> cases{
        {5, 0, 1, 1517, ""},
        {5, 11, 4, 1825, ""},
        {3, 0, 2, 1853, ""},
        {3, 7, 1, 2049, ""},
        {5, 12, 1, 0, "shmIndex 12 is beyond the 12 records of type 5"},
        {3, 8, 1, 0, "shmIndex 8 is beyond the 8 records of type 3"},
        {4, 0, 1, 0, "Type 4 is neither 5 (CPU core) nor 3 (memory)"},
        {261, 0, 1, 0, "Type is 261, outside 0..255"},
        {5, 256 + 3, 1, 0, "shmIndex is 259, outside 0..255"},
        {5, 0, 0, 0, "CPU is 0, outside 1..4"},
        {5, 0, 5, 0, "CPU is 5, outside 1..4"},
    };
    // The cases 261 and 259 guard against narrowing before the range check: cut to one byte they
    // would become type 5 and index 3, both acceptable, and a bad configuration would pass
    // unnoticed.
    for (const auto& [type, index, cpu, offset, problem] : cases) {
        std::string why;
        const auto config = rv::regVoltProbeConfigOf(reply(type, index, cpu), why);
        if (problem.empty()) {
            ASSERT_TRUE(config) << why;
            EXPECT_EQ(rv::recordOffset(config->vrType, config->shmIndex), offset);
            EXPECT_EQ(config->cpu, cpu);
        } else {
            EXPECT_FALSE(config) << type << " " << index << " " << cpu;
            EXPECT_EQ(why, problem);
        }
    }
    std::string why;
    // The name becomes the last element of the sensor's object path, and D-Bus allows no space
    // there.
    auto spaced = reply(5, 0, 1);
    spaced["Name"] = sdbus::Variant(std::string("CPU1 VCore"));
    EXPECT_FALSE(rv::regVoltProbeConfigOf(spaced, why));
    EXPECT_THAT(why, HasSubstr("not a valid object path element"));
    auto noName = reply(5, 0, 1);
    noName.erase("Name");
    EXPECT_FALSE(rv::regVoltProbeConfigOf(noName, why));
    EXPECT_EQ(why, "Name is missing");
}

// Printing is looser than parsing. Type 261 gets its line although the parser refuses it, while a
// shmIndex held as text gets none, and the cpu line still follows.
TEST(RegVoltProbeConfig, ThePropertyLinesOfAReply)
{
    const bmc::dbus::PropertyMap reply{{"Name", sdbus::Variant(std::string("CPU1_VCore"))},
                                       {"Type", sdbus::Variant(uint64_t{261})},
                                       {"shmIndex", sdbus::Variant(std::string("3"))},
                                       {"CPU", sdbus::Variant(uint64_t{2})}};
    EXPECT_EQ(rv::describeRegVoltProbe(reply), "sensorName:CPU1_VCore\nVRType:261\ncpu:2\n");
}

// With two sub-interfaces, reads 0 and 1 succeed and read 2 fails, which ends the pass after three
// calls. With twelve, the pass has to stop at its own limit without a failed read, even though a
// thirteenth sub-interface is there.
TEST_F(RegVoltProbeTest, GetAllCallsEndAtTheFirstMissingSubInterface)
{
    // Number of sub-interfaces, GetAll calls made, whether one failed.
    for (const auto& [count, calls, failed] :
         std::vector<std::tuple<unsigned, unsigned, bool>>{{2, 3, true}, {12, 12, false}}) {
        FakeEntityManager em;
        std::vector<std::map<std::string, FakeValue>> regs;
        for (unsigned i = 0; i < count; ++i) {
            regs.push_back(regulator("VR" + std::to_string(i), 5, i, 1));
            // Sixteenths are exact in single precision, so VR11 can be compared with == to 1 +
            // 11/16 = 1.6875. The values also stay below the 2.0 threshold.
            segment.setFloat(rv::recordOffset(5, static_cast<uint8_t>(i)), 1.0F + i / 16.0F);
        }
        auto object = vrObject(regs);
        object[rv::subInterface(12)] = regulator("VR12", 3, 0, 1); // never asked for
        em.addObject(configPath, object);
        FakeObjectMapper mapper(&em);
        auto host = fakeHost(hostRunning);
        // Both captures are in place before start(), because the lines checked below come from the
        // first creation pass.
        CapturedOutput err(2);
        CapturedOutput out(1);
        start();
        ASSERT_TRUE(waitFor([&, n = count] { return sensorCount() == n; })) << count;
        // The lookup reads every sub-interface there is once; the daemon's
        // own reads are the rest, up to the first that fails.
        unsigned made = 0;
        for (unsigned i = 0; i <= 12; ++i) {
            const bool there = i < count || i == 12;
            // For two sub-interfaces the sum is (2 - 1) + (2 - 1) + (1 - 0) = 3, and number 12,
            // read by the lookup alone, adds 1 - 1 = 0.
            made += static_cast<unsigned>(em.getAllCalls(configPath, rv::subInterface(i))) -
                    (there ? 1 : 0);
        }
        EXPECT_EQ(made, calls) << count;
        EXPECT_EQ(em.getAllCalls(configPath, rv::subInterface(12)), 1) << "no thirteenth read";
        EXPECT_EQ(err.count("VR Sensor is not configured\n"), failed ? 1u : 0u) << count;
        if (count == 12) {
            // Indexes 10 and 11 are written with two digits.
            EXPECT_EQ(em.getAllCalls(configPath, vr + ".RegVoltProbe10"), 2);
            EXPECT_EQ(em.getAllCalls(configPath, vr + ".RegVoltProbe11"), 2);
            Client c;
            ASSERT_TRUE(waitFor([&] { return value(c, "VR11") == 1.0 + 11 / 16.0; }));
        }
        EXPECT_TRUE(out.waitFor("Path: " + configPath + "\nInterface: " + vr + "\n"));
        EXPECT_TRUE(out.waitFor("sensorName:VR1\nVRType:5\nshmIndex:1\ncpu:1\n"));
        EXPECT_TRUE(out.waitFor("VR1  is created \n"));
        // The next round starts a daemon of its own, so this one has to end first, while the fakes
        // it talks to are still in scope.
        stop();
    }
}

// Two of the five regulators become sensors. The valid ones each have their own record, so a read
// at an offset tells which regulator caused it.
TEST_F(RegVoltProbeTest, ReadingsOfBothTypesAndFailedReads)
{
    FakeEntityManager em;
    // The Type 4 entry comes before CPU3_VCore1, so the printed lines of the latter also show that
    // a refused record does not end the pass.
    em.addObject(configPath,
                 vrObject({regulator("CPU1_VCore11", 5, 11, 1), regulator("CPU1_VDDQ7", 3, 7, 1),
                           regulator("CPU2_VCore0", 5, 0, 2), regulator("Odd_Type", 4, 0, 1),
                           regulator("CPU3_VCore1", 5, 1, 3)}));
    FakeObjectMapper mapper(&em);
    auto host = fakeHost(hostRunning);
    // The index is one below the CPU number. A pin that cannot be read has to count as absent,
    // with a message, rather than as present.
    presence[1] = -1; // CPU 2's pin cannot be read
    presence[2] = 0;  // CPU 3 is not fitted
    segment.setFloat(1825, 1.8F);
    segment.setFloat(2049, 1.2F);
    CapturedOutput err(2);
    CapturedOutput out(1);
    start();
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 2; }));
    Client c;
    // The stored single-precision number, widened: 1.8f is not 1.8.
    ASSERT_TRUE(waitFor([&] { return value(c, "CPU1_VCore11") == 1.7999999523162842; }));
    ASSERT_TRUE(waitFor([&] { return value(c, "CPU1_VDDQ7") == static_cast<double>(1.2F); }));
    EXPECT_THAT(err.text(), HasSubstr("CPU2_PRES_N cannot be read"));
    EXPECT_THAT(err.text(), HasSubstr("Type 4 is neither 5 (CPU core) nor 3 (memory)"));
    // Checked after both sensors have shown a value, so the pass and some polling are already
    // behind and a count of 0 means something.
    EXPECT_EQ(segment.readsAt(rv::recordOffset(5, 0)), 0u) << "CPU 2 counts as absent";
    EXPECT_EQ(segment.readsAt(rv::recordOffset(5, 1)), 0u) << "CPU 3 is absent";
    EXPECT_TRUE(out.waitFor("sensorName:CPU3_VCore1\n")) << "an absent CPU's lines are printed";
    EXPECT_EQ(
        c.get<std::string>(rv::serviceName, sensorPath("CPU1_VDDQ7"), valueInterfaceName, "Unit"),
        rv::unitVolts);
    EXPECT_EQ(
        c.get<double>(rv::serviceName, sensorPath("CPU1_VDDQ7"), valueInterfaceName, "MaxValue"),
        3.0);

    // Every read now returns -1. The last good value must not stay visible: it turns into NaN and
    // Functional goes false, with one message text for each of the two types.
    segment.fail(true);
    ASSERT_TRUE(waitFor([&] { return std::isnan(value(c, "CPU1_VCore11")); }));
    EXPECT_FALSE(c.get<bool>(rv::serviceName, sensorPath("CPU1_VCore11"), operationalInterfaceName,
                             "Functional"));
    EXPECT_TRUE(out.waitFor("Error in reading CPU VCore VR readings from SHM\n"));
    EXPECT_TRUE(out.waitFor("Error in reading CPU Mem VR readings from SHM\n"));
    // Polling has gone on through the failures, so the sensor recovers without being created
    // again. A poll between these two lines may still see 1.8, which waitFor rides out. The 2.5
    // that follows is above the 2.0 threshold.
    segment.fail(false);
    segment.setFloat(1825, 2.5F);
    ASSERT_TRUE(waitFor([&] { return value(c, "CPU1_VCore11") == 2.5; }));
    EXPECT_TRUE(c.get<bool>(rv::serviceName, sensorPath("CPU1_VCore11"), criticalInterfaceName,
                            "CriticalAlarmHigh"));
}

// A good edit moves the sensor to another record; a bad edit after it must leave that sensor
// polling as before.
TEST_F(RegVoltProbeTest, AnEditThatRefusesTheRecordLeavesTheSensor)
{
    FakeEntityManager em;
    em.addObject(configPath, vrObject({regulator("CPU1_VCore", 5, 0, 1)}));
    FakeObjectMapper mapper(&em);
    auto host = fakeHost(hostRunning);
    segment.setFloat(1517, 1.0F);
    // Record 1 of type 5, one stride of 28 bytes after record 0. Its different value shows which
    // record is being read.
    segment.setFloat(1517 + 28, 1.5F);
    start();
    Client c;
    ASSERT_TRUE(waitFor([&] { return sensorCount() == 1 && value(c, "CPU1_VCore") == 1.0; }));

    // Adding the object again under the same path puts the edited properties in place; the daemon
    // learns of it from the change signal on the next line.
    em.addObject(configPath, vrObject({regulator("CPU1_VCore", 5, 1, 1)}));
    em.emitChanged(configPath, rv::subInterface(0));
    ASSERT_TRUE(waitFor([&] { return value(c, "CPU1_VCore") == 1.5; }));
    // Fetched on the loop, where the daemon changes its sensor map.
    const auto kept = loop.onLoop([&] { return daemon->sensors().at("CPU1_VCore"); });

    CapturedOutput err(2);
    em.addObject(configPath, vrObject({regulator("CPU1_VCore", 5, 12, 1)}));
    em.emitChanged(configPath, rv::subInterface(0));
    ASSERT_TRUE(err.waitFor("shmIndex 12 is beyond the 12 records of type 5"));
    // Three further reads of record 1 after the refusal show that the sensor is still being polled
    // and not merely still listed.
    const auto reads = segment.readsAt(1517 + 28);
    ASSERT_TRUE(waitFor([&] { return segment.readsAt(1517 + 28) >= reads + 3; }));
    EXPECT_EQ(loop.onLoop([&] { return daemon->sensors().at("CPU1_VCore"); }), kept);
    EXPECT_EQ(segment.readsAt(rv::recordOffset(5, 12)), 0u);
    EXPECT_EQ(value(c, "CPU1_VCore"), 1.5);
}

} // namespace
