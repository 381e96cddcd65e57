// procstateprobe: the throttle runs, the status word, the override file,
// the sensors created from the configuration, the exported vendor switch,
// and the built daemon end to end on a private bus with a simulated board.

#include "harness.hpp"
#include "in_process.hpp"
#include "procstateprobe.hpp"
#include "sel_broadcast.hpp"
#include "testing/bus_client.hpp"
#include "testing/private_bus.hpp"
#include "testing/wait.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <pinmap/pinmap.hpp>
#include <segmem.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using bmc::discrete::testing::DaemonProcess;
using bmc::discrete::testing::FakeConfigManager;
using bmc::discrete::testing::FakeProperties;
using bmc::discrete::testing::FakeSelBroadcast;
using bmc::discrete::testing::FakeValue;
using bmc::discrete::testing::Loop;
using bmc::discrete::testing::selRecord;
using bmc::procstateprobe::CpuStatus;
using bmc::testing::waitFor;
using ::testing::HasSubstr;

namespace {

// These names are written out instead of being taken from procstateprobe.hpp, so a changed bus
// name or path in the program shows up as a failing test.
constexpr const char* service = "xyz.openbmc_project.ProcStateProbe";
constexpr const char* configIface = "xyz.openbmc_project.Configuration.CPUStatus";
constexpr const char* propsIface = "xyz.openbmc_project.Sensor.Properties";
// The trailing slash matters here and in `board`: object names are appended directly.
const std::string sensors = "/xyz/openbmc_project/sensors/cpusensors/";
const std::string board = "/xyz/openbmc_project/inventory/system/board/";

// The CPLD numbers of the pins below, as the CPLD name table gives them.
constexpr int cpu1PresenceNumber = 222;

// The map spells the pins with a leading "MM_", while the tests and the configuration leave it
// out. The numbers are used too: 222 is cpu1PresenceNumber, and the StatusWord test makes 112 and
// 238 fail.
constexpr const char* pinMap = R"([
  {"pin-name": "MM_CPU1_PRES_N", "pin-control-type": "cpld", "pin-num": 222, "byteAccess": 0},
  {"pin-name": "MM_CPU2_PRES_N", "pin-control-type": "cpld", "pin-num": 221, "byteAccess": 0},
  {"pin-name": "MM_CPU1_THERMTRIP_CPLD_N_LATCH", "pin-control-type": "cpld", "pin-num": 112, "byteAccess": 0},
  {"pin-name": "MM_CPU2_THERMTRIP_CPLD_N_LATCH", "pin-control-type": "cpld", "pin-num": 111, "byteAccess": 0},
  {"pin-name": "MM_CPU_MISMATCH", "pin-control-type": "cpld", "pin-num": 238, "byteAccess": 0},
  {"pin-name": "MM_SLED_MISMATCH", "pin-control-type": "cpld", "pin-num": 969, "byteAccess": 0}
])";

// A board root of its own, made the process's path root while it lives:
// the pin map, the simulated CPLD and shared memory.
class Board : public bmc::discrete::testing::BoardRoot
{
public:
    Board() : BoardRoot(pinMap) {}

    // An ASSERT in a helper leaves just the helper, so after a failed write the calling test is
    // marked failed but runs on.
    void pin(const std::string& name, int value)
    {
        ASSERT_EQ(BMC_WriteToPin(name.c_str(), value, nullptr), 0) << name;
    }
    // Every access of a CPLD pin fails.
    void failPin(int number) { fail(number); }
    // The throttle data of CPU number n: its valid flag and value.
    void throttle(unsigned n, uint8_t valid, float value)
    {
        // The offsets repeat those of procstateprobe.cpp as plain numbers, so both places must
        // change together. For CPU number 2 the flag goes to 923 and the value to 910.
        ASSERT_EQ(Quor_shm_memwrite(14, &valid, 921 + static_cast<int>(n), 1), 0);
        ASSERT_EQ(Quor_shm_memwrite(14, &value, 902 + 4 * static_cast<int>(n), 4), 0);
    }
    // For files the tests plant with ordinary file calls, which need the full path below the board
    // root.
    std::string at(const std::string& relative) const { return path() + "/" + relative; }
};

// Throttle values that count as ON and OFF with the default threshold.
constexpr float on = 0.1f;
// Against the default limit of 0.25, 0.1 lies below it and is ON, and 0.9 lies above it and is
// OFF.
constexpr float off = 0.9f;

// Drives updateStatusWord one poll per step and checks the whole word after each, so a bit that
// comes one poll too early or too late is caught.
TEST(Throttle, ThreeResultsInARowSetOrClearTheThrottledBit)
{
    struct Step
    {
        uint8_t valid;
        float value;
        bool throttled; // 0x0400 after this poll
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    // In "invalid_reading_between" the ON count goes 1, 2, stays 2 at 255, then reaches 3 and sets
    // the bit. In "off_breaks_the_run" the OFF result returns it to 0, so the two ON results after
    // it reach only 2. "three_off_clear_it" shows the bit surviving the first two OFF results. The
    // value of negative infinity would count as ON by comparison alone, so it shows that the
    // finite check comes first.
    const std::vector<Case> cases{
        {"on_three_times", {{1, on, false}, {1, on, false}, {1, on, true}, {1, on, true}}},
        {"invalid_reading_between",
         {{1, on, false}, {1, on, false}, {1, 255.0f, false}, {1, on, true}}},
        {"flag_cleared_between", {{1, on, false}, {1, on, false}, {0, on, false}, {1, on, true}}},
        {"nan_and_infinity_are_no_reading",
         {{1, on, false}, {1, on, false}, {1, nan, false}, {1, -inf, false}, {1, on, true}}},
        {"off_breaks_the_run",
         {{1, on, false}, {1, on, false}, {1, off, false}, {1, on, false}, {1, on, false}}},
        {"threshold_itself_is_on", {{1, 0.25f, false}, {1, 0.25f, false}, {1, 0.25f, true}}},
        {"three_off_clear_it",
         {{1, on, false},
          {1, on, false},
          {1, on, true},
          {1, off, true},
          {1, off, true},
          {1, off, false}}},
        {"off_three_times", {{1, off, false}, {1, off, false}, {1, off, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board and a new CpuStatus for each case, since run counters and words would
        // otherwise carry over.
        Board hw;
        CpuStatus status;
        status.cpuPresenceMask = 0x02; // CPU 2 (index 1)
        int poll = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE("poll " + std::to_string(++poll));
            // The throttle data goes by CPU number 2 and the word by index 1; both mean the same
            // CPU.
            hw.throttle(2, step.valid, step.value);
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(status.updateStatusWord(1), 0);
            ::testing::internal::GetCapturedStderr();
            // No pin names are set, so the thermal-trip and mismatch bits stay clear and the word
            // is 0x0080, or 0x0080 | 0x0400 = 0x0480 when throttled.
            EXPECT_EQ(status.cpuStatusWord[1], step.throttled ? 0x0480 : 0x0080);
        }
        EXPECT_EQ(status.cpuStatusWord[0], 0) << "another CPU's word is left alone";
    }
}

// Calls the throttle function directly and compares its output in full, so an unexpected extra
// line fails as well. The board has no override file, so nothing about a threshold may appear.
TEST(Throttle, ResultsAndWhatTheyPrint)
{
    Board hw;
    hw.throttle(0, 1, on);
    // The value alone would be ON; the flag of 0 must make it no reading.
    hw.throttle(1, 0, on);
    hw.throttle(2, 1, off);
    struct Case
    {
        unsigned n;
        int result;
        const char* printed;
    };
    const std::vector<Case> cases{
        {0, 1, "QuorProcAutoThrottleStatus: Throttling is ON \n"},
        {1, 2, ""},
        {2, 0, "QuorProcAutoThrottleStatus: Throttling is OFF \n"},
        {3, 2, "QuorProcAutoThrottleStatus: CPU Number Out of range# - 3\n"},
    };
    // One status serves the whole table, so the counters checked afterwards show that each valid
    // result was counted once under its own number. Number 3 is turned away before it could index
    // the three counters.
    CpuStatus status;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(status.QuorProcAutoThrottleStatus(c.n), c.result);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
    }
    EXPECT_EQ(status.throttleOnCount[0], 1);
    EXPECT_EQ(status.throttleOffCount[2], 1);
    EXPECT_EQ(status.updateStatusWord(2), 1) << "no CPU of index 2";
}

// The throttle value of 0.4 lies between the default limit of 0.25 and the file's 0.5, so the
// result is 1 exactly when the file was applied. The accepted cases need the files to belong to
// user 0, and one case gives a file away with chown, so the test has to run as root.
TEST(Throttle, TheOverrideFileCountsOnlyWhenRootAloneMayWriteIt)
{
    const std::string file = "var/tmp/overwrite_cpu_throttle_threshold";
    struct Case
    {
        const char* name;
        std::function<void(Board&)> plant;
        int result; // for a throttle value of 0.4
        const char* printed;
    };
    // The returned function copies the text and the mode, because it runs long after this call has
    // ended. The mode is set with chmod since the one a new file gets depends on the umask.
    auto plain = [&](const std::string& text, mode_t mode = 0644) {
        return [=](Board& hw) {
            std::filesystem::create_directories(hw.at("var/tmp"));
            std::ofstream(hw.at(file)) << text;
            ::chmod(hw.at(file).c_str(), mode);
        };
    };
    const char* success = "Auto-throttle threshold overwrite success! \n";
    const std::vector<Case> cases{
        {"missing", [](Board&) {}, 0, ""},
        {"half", plain("0.5\n"), 1, success},
        {"blanks_before", plain("  0.5"), 1, success},
        {"planted_by_nobody",
         [&](Board& hw) {
             // The mode stays 0644, which would be accepted, so the owner is the sole ground for
             // the refusal.
             plain("0.5")(hw);
             ASSERT_EQ(::chown(hw.at(file).c_str(), 65534, 65534), 0);
         },
         0, "ignored: it is not owned by root or may be written by others"},
        {"group_writable", plain("0.5", 0664), 0, "may be written by others"},
        {"world_writable", plain("0.5", 0646), 0, "may be written by others"},
        {"symlink",
         [&](Board& hw) {
             // The target is itself an acceptable file holding 0.5, so a result of 0 shows that
             // the link was not followed.
             std::filesystem::create_directories(hw.at("var/tmp"));
             std::ofstream(hw.at("var/tmp/good")) << "0.5";
             std::filesystem::create_symlink(hw.at("var/tmp/good"), hw.at(file));
         },
         0, "ignored: it cannot be opened"},
        {"fifo",
         [&](Board& hw) {
             std::filesystem::create_directories(hw.at("var/tmp"));
             // No process writes to the FIFO. A blocking open for reading would wait for a writer
             // and hang the test, so finishing at all is part of what is checked.
             ASSERT_EQ(::mkfifo(hw.at(file).c_str(), 0600), 0);
         },
         0, "ignored: it is not a regular file"},
        {"nan", plain("nan"), 0, "ignored: it holds no finite number"},
        {"infinity", plain("inf"), 0, "holds no finite number"},
        {"no_number", plain("high"), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board hw;
        c.plant(hw);
        hw.throttle(1, 1, 0.4f);
        CpuStatus status;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(status.QuorProcAutoThrottleStatus(1), c.result);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(printed, HasSubstr(c.printed));
        // HasSubstr accepts any output for an empty string, so silence needs checks of its own.
        // "no_number" is among these cases: a text without a number is passed over without a
        // message, unlike "nan".
        if (std::string(c.printed).empty()) {
            EXPECT_EQ(printed.find("overwrite"), std::string::npos) << printed;
            EXPECT_EQ(printed.find("ignored"), std::string::npos) << printed;
        }
    }
}

// The words are sums of bits: presence 0x0080, thermal trip 0x0002 and mismatch 0x0020, so "both"
// gives 0x00A2. Each case also checks the other CPU's word, which catches a pin read for the wrong
// index.
TEST(StatusWord, PinsSetTheirBitsForTheirOwnCpu)
{
    struct Case
    {
        const char* name;
        std::map<std::string, int> pins;
        // CPLD numbers, not names: 112 is CPU1's thermal-trip pin and 238 the mismatch pin in
        // pinMap. Their level is 1 in that case, so just the failed read can explain a clear bit.
        std::vector<int> failing;
        bool namesPins;
        uint16_t cpu1;
        uint16_t cpu2;
    };
    const std::vector<Case> cases{
        {"none", {}, {}, true, 0x0080, 0x0080},
        {"thermal_trip", {{"CPU1_THERMTRIP_CPLD_N_LATCH", 1}}, {}, true, 0x0082, 0x0080},
        {"mismatch", {{"CPU_MISMATCH", 1}}, {}, true, 0x00A0, 0x0080},
        {"both",
         {{"CPU1_THERMTRIP_CPLD_N_LATCH", 1}, {"CPU_MISMATCH", 1}},
         {},
         true,
         0x00A2,
         0x0080},
        {"cpu2_pins",
         {{"CPU2_THERMTRIP_CPLD_N_LATCH", 1}, {"SLED_MISMATCH", 1}},
         {},
         true,
         0x0080,
         0x00A2},
        {"failed_reads_clear",
         {{"CPU1_THERMTRIP_CPLD_N_LATCH", 1}, {"CPU_MISMATCH", 1}},
         {112, 238},
         true,
         0x0080,
         0x0080},
        {"no_pin_names",
         {{"CPU1_THERMTRIP_CPLD_N_LATCH", 1}, {"CPU_MISMATCH", 1}},
         {},
         false,
         0x0080,
         0x0080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board hw;
        for (const auto& [name, level] : c.pins) {
            hw.pin(name, level);
        }
        for (int n : c.failing) {
            hw.failPin(n);
        }
        CpuStatus status;
        status.cpuPresenceMask = 0x03;
        // Without this the names stay empty, and pins that stand at 1 must have no effect on the
        // word.
        if (c.namesPins) {
            status.thermalTripPins = {"CPU1_THERMTRIP_CPLD_N_LATCH", "CPU2_THERMTRIP_CPLD_N_LATCH"};
            status.mismatchPins = {"CPU_MISMATCH", "SLED_MISMATCH"};
        }
        // A bit set before is cleared as well as set.
        status.cpuStatusWord = {0x0022, 0x0022};
        EXPECT_EQ(status.updateStatusWord(0), 0);
        EXPECT_EQ(status.updateStatusWord(1), 0);
        EXPECT_EQ(status.cpuStatusWord[0], c.cpu1);
        EXPECT_EQ(status.cpuStatusWord[1], c.cpu2);
    }

    // The default presence mask is 0, so the function returns before it touches the word: the old
    // bits stay and the presence bit is not added.
    CpuStatus absent;
    absent.cpuStatusWord = {0x0022, 0};
    EXPECT_EQ(absent.updateStatusWord(0), 0);
    EXPECT_EQ(absent.cpuStatusWord[0], 0x0022) << "an absent CPU's word is left alone";
}

// The dynamic symbols of an ELF file: name to (type, defined).
std::map<std::string, std::pair<int, bool>> dynamicSymbols(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The whole file is held in memory, and the header, section and symbol pointers below point
    // into this string, so it has to stay unchanged while they are in use.
    const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::map<std::string, std::pair<int, bool>> out;
    // Size, magic and class are checked before the bytes are read as 64-bit ELF structures. Any
    // other file gives an empty map, which the caller reports as having no dynamic symbols.
    if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, 4, ELFMAG) != 0 ||
        image[EI_CLASS] != ELFCLASS64) {
        return out;
    }
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + eh->e_shoff);
    for (unsigned s = 0; s < eh->e_shnum; ++s) {
        if (sections[s].sh_type != SHT_DYNSYM) {
            continue;
        }
        // For a dynamic symbol section, sh_link is the index of the string table holding its
        // names, and st_name is an offset into that table.
        const auto& strtab = sections[sections[s].sh_link];
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[s].sh_offset);
        for (size_t i = 0; i < sections[s].sh_size / sizeof(Elf64_Sym); ++i) {
            const std::string name = image.data() + strtab.sh_offset + syms[i].st_name;
            // A symbol with section index SHN_UNDEF is merely used here and defined in another
            // module, so it is recorded as not defined.
            out[name] = {ELF64_ST_TYPE(syms[i].st_info), syms[i].st_shndx != SHN_UNDEF};
        }
    }
    return out;
}

// Calling isAMD shows its value in the test program; whether the daemon exports it can be seen
// only in the daemon's own file, whose path comes from the environment. A mangled name or a
// missing export would leave "isAMD" out of the map.
TEST(VendorSwitch, IsAmdIsExportedByItsPlainName)
{
    EXPECT_EQ(isAMD(), 0);
    const char* exe = std::getenv("PROCSTATEPROBE");
    // Stops here when the variable is unset, because a null pointer must not be turned into the
    // path string.
    ASSERT_NE(exe, nullptr);
    const auto symbols = dynamicSymbols(exe);
    ASSERT_FALSE(symbols.empty()) << "no dynamic symbols in " << exe;
    ASSERT_EQ(symbols.count("isAMD"), 1u);
    EXPECT_EQ(symbols.at("isAMD").first, STT_FUNC);
    EXPECT_TRUE(symbols.at("isAMD").second) << "defined in the program";
}

// The configuration object of the CPUs: pin interfaces per CPU index (none
// for an index without one) and the status sensors' IPMI description.
void publish(FakeConfigManager& config, const std::string& path,
             const std::vector<std::optional<FakeProperties>>& pins, bool listed = true)
{
    // The position in `pins` becomes the interface suffix, so the first element describes CPU1
    // under GpioCpldPinName0.
    config.addIndexed(path, configIface, "CPUStatus", ".GpioCpldPinName", pins, listed);
    // These values equal the defaults of statusProperties in the header. The assertion mask 0x04A2
    // is the sum of the four bits the status word uses: 0x0400 + 0x0080 + 0x0020 + 0x0002.
    config.addInterface(path, std::string(configIface) + ".Properties0",
                        {{"SensorType", uint64_t{0x07}},
                         {"EventType", uint64_t{0x6F}},
                         {"EntityID", uint64_t{0x03}},
                         {"AssertionMask", uint64_t{0x04A2}},
                         {"DeassertionMask", uint64_t{0x04A2}},
                         {"ReadingMask", uint64_t{0x14A2}}},
                        listed);
}

// Takes the CPU number, 1 or 2. The names match those in pinMap without the "MM_", and each CPU
// gets a mismatch pin of its own so that mixed-up pins would show.
FakeProperties cpuPins(unsigned n)
{
    return {{"CPUPresence", "CPU" + std::to_string(n) + "_PRES_N"},
            {"CPUMismatch", std::string(n == 1 ? "CPU_MISMATCH" : "SLED_MISMATCH")},
            {"CPUThermalTrip", "CPU" + std::to_string(n) + "_THERMTRIP_CPLD_N_LATCH"}};
}

class ProcStateProbeTest : public bmc::discrete::testing::SensorTest
{
protected:
    ProcStateProbeTest() : SensorTest(service, sensors, "0.05") {}
};

// createSensors in the test's own process.
class Factory : public ProcStateProbeTest
{
protected:
    // What creating the sensors prints on both streams.
    std::string create(const std::string& path)
    {
        // A daemon ignores createSensors once it has created its sensors, so each call works on
        // the daemon that renew() returns.
        auto& daemon = in.renew();
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        in.onLoop([&] {
            daemon.createSensors(in.loop.io, *in.server, *in.loop.conn, path);
            return 0;
        });
        // The two streams are joined one after the other, not in the order of printing. An
        // expected text of several lines must therefore come from a single stream, as "gpioName"
        // and "ret" do.
        const std::string out = ::testing::internal::GetCapturedStdout();
        return ::testing::internal::GetCapturedStderr() + out;
    }

    bmc::discrete::testing::InProcess<ProcStateProbeDaemon> in{service};
};

// Each case publishes a configuration, sets pin levels and reads the sensors back over the bus.
// All cases end with four sensors: a CPU that is absent, unknown or badly configured still gets
// both of its own.
TEST_F(Factory, FourSensorsFromTheConfiguredPins)
{
    struct Sensor
    {
        double value;
        uint8_t enabled;
    };
    struct Case
    {
        const char* name;
        std::vector<std::optional<FakeProperties>> pins;
        std::map<std::string, int> levels;
        bool failPresence; // CPU1's presence pin fails
        std::map<std::string, Sensor> expected;
        std::vector<const char*> printed;
    };
    auto wrongType = cpuPins(2);
    // The bad key is the last of the three, and CPU2's presence pin is good and reads 1. A result
    // of absent therefore shows that one wrong type rejects the CPU as a whole.
    wrongType["CPUThermalTrip"] = uint64_t{7};
    auto noPresence = cpuPins(2);
    // A missing key is no error, so CPU2 counts as absent without a message even though its pin
    // stands at 1.
    noPresence.erase("CPUPresence");
    // Values are status words as doubles: 128.0 is 0x0080 and 130.0 is 0x0082, presence plus
    // thermal trip. A status sensor with enabled 0 is not polled, so its 128.0 is an initial value
    // and does not mean that the CPU is present.
    const std::vector<Case> cases{
        {"cpu1_present",
         {cpuPins(1), cpuPins(2)},
         {{"CPU1_PRES_N", 1}},
         false,
         {{"CPU1_Presence", {1.0, 1}},
          {"CPU2_Presence", {2.0, 1}},
          {"CPU_Status1", {128.0, 1}},
          {"CPU_Status2", {128.0, 0}}},
         {"CPU1_Presence : Enabled\n", "gpioName:CPU1_PRES_N\nret:1\n",
          "CPUMismatchPin:CPU_MISMATCH\n", "CPUThermalTripPin :CPU1_THERMTRIP_CPLD_N_LATCH\n"}},
        {"both_present_with_a_trip",
         {cpuPins(1), cpuPins(2)},
         {{"CPU1_PRES_N", 1}, {"CPU2_PRES_N", 1}, {"CPU2_THERMTRIP_CPLD_N_LATCH", 1}},
         false,
         {{"CPU1_Presence", {1.0, 1}},
          {"CPU2_Presence", {1.0, 1}},
          {"CPU_Status1", {128.0, 1}},
          {"CPU_Status2", {130.0, 1}}},
         {}},
        {"no_interface_for_cpu2",
         {cpuPins(1), std::nullopt},
         {{"CPU1_PRES_N", 1}, {"CPU2_PRES_N", 1}},
         false,
         {{"CPU1_Presence", {1.0, 1}},
          {"CPU2_Presence", {2.0, 1}},
          {"CPU_Status1", {128.0, 1}},
          {"CPU_Status2", {128.0, 0}}},
         {"gpio Properties were not configured\n"}},
        {"pin_key_of_another_type",
         {cpuPins(1), wrongType},
         {{"CPU1_PRES_N", 1}, {"CPU2_PRES_N", 1}},
         false,
         {{"CPU2_Presence", {2.0, 1}}, {"CPU_Status2", {128.0, 0}}},
         {"CPUThermalTrip has the wrong type (t, not s) in "
          "xyz.openbmc_project.Configuration.CPUStatus.GpioCpldPinName1: CPU2 is not "
          "configured\n"}},
        {"no_presence_pin",
         {cpuPins(1), noPresence},
         {{"CPU1_PRES_N", 1}, {"CPU2_PRES_N", 1}},
         false,
         {{"CPU2_Presence", {2.0, 1}}, {"CPU_Status2", {128.0, 0}}},
         {}},
        {"presence_read_fails",
         {cpuPins(1), cpuPins(2)},
         {{"CPU1_PRES_N", 1}, {"CPU2_PRES_N", 1}},
         true,
         // A presence not read is unknown: no state, not "present".
         {{"CPU1_Presence", {0.0, 0}},
          {"CPU2_Presence", {1.0, 1}},
          {"CPU_Status1", {128.0, 0}},
          {"CPU_Status2", {128.0, 1}}},
         {"CPU1 presence pin CPU1_PRES_N cannot be read: presence unknown\n",
          "CPU1_Presence : Disabled\n"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board hw;
        for (const auto& [pin, level] : c.levels) {
            hw.pin(pin, level);
        }
        if (c.failPresence) {
            // The pin was set to 1 before, so a daemon that took a failed read for a level could
            // not pass by chance.
            hw.failPin(cpu1PresenceNumber);
        }
        // The counter gives each case an object path of its own.
        const std::string path = board + "CPUStatus" + std::to_string(n++);
        publish(config, path, c.pins);
        const std::string printed = create(path);
        for (const char* p : c.printed) {
            EXPECT_THAT(printed, HasSubstr(p));
        }
        EXPECT_EQ(in.daemon->allSensors().size(), 4u);
        for (const auto& [name, s] : c.expected) {
            SCOPED_TRACE(name);
            EXPECT_EQ(value(name), s.value);
            EXPECT_EQ(enabled(name), s.enabled);
        }
        // The daemon's sensors go first, then the configuration, and the board last at the end of
        // the loop body, so nothing is polled on a board that no longer exists.
        in.release();
        config.clear();
    }
}

// The daemon reuses one properties object per sensor kind and changes its instance number between
// the CPUs. Reading all four sensors after creation shows that the second CPU's number did not end
// up on the first.
TEST_F(Factory, EntityInstancesAreTheCpuNumbers)
{
    Board hw;
    hw.pin("CPU1_PRES_N", 1);
    hw.pin("CPU2_PRES_N", 1);
    publish(config, board + "CPUStatus", {cpuPins(1), cpuPins(2)});
    create(board + "CPUStatus");
    struct Case
    {
        const char* name;
        uint8_t instance;
        uint8_t type;
        uint16_t readingMask;
    };
    const std::vector<Case> cases{
        {"CPU1_Presence", 1, 0x25, 0x0003},
        {"CPU2_Presence", 2, 0x25, 0x0003},
        {"CPU_Status1", 1, 0x07, 0x14A2},
        {"CPU_Status2", 2, 0x07, 0x14A2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string obj = sensors + c.name;
        EXPECT_EQ(client.get<uint8_t>(service, obj, propsIface, "EntityInstance"), c.instance);
        EXPECT_EQ(client.get<uint8_t>(service, obj, propsIface, "EntityId"), 0x03);
        EXPECT_EQ(client.get<uint8_t>(service, obj, propsIface, "SensorType"), c.type);
        EXPECT_EQ(client.get<uint16_t>(service, obj, propsIface, "ReadingMask"), c.readingMask);
    }
}

// The built daemon, started as the controller starts it.
class Daemon : public ProcStateProbeTest
{
protected:
    // The board is prepared before the process starts: CPU1 is present and its throttle value is
    // valid and OFF, so the first word is plain 0x0080. CPU2's presence pin is not set, and the
    // test expects that CPU to be absent.
    Daemon()
    {
        hw.pin("CPU1_PRES_N", 1);
        hw.throttle(1, 1, off);
    }
    // Runs before the fixture's members are destroyed, so the process has been finished while its
    // board still exists.
    void TearDown() override { built.finish(); }
    DaemonProcess& start()
    {
        // The child process gets the path of the same board root, so pins and throttle data
        // changed in the test are what the daemon reads.
        return built.start({{"BMC_SYSROOT", hw.path()}, {"BMC_TIME_SCALE", "0.05"}});
    }
    // Until the daemon has put the object on the bus, reading it throws. Answering false instead
    // lets waitFor try again.
    bool reads(const std::string& name, double expected)
    {
        try {
            return value(name) == expected;
        } catch (const sdbus::Error&) {
            return false;
        }
    }

    Board hw;
    FakeSelBroadcast broadcast;
    bmc::discrete::testing::BuiltDaemon built{"PROCSTATEPROBE"};
};

// Covers what the in-process tests leave out: the timer that repeats the polls and the SEL record
// arriving over the bus.
TEST_F(Daemon, TheStatusWordFollowsTheBoard)
{
    publish(config, board + "CPUStatus", {cpuPins(1), cpuPins(2)});
    auto& daemon = start();
    ASSERT_TRUE(waitFor([&] { return reads("CPU_Status1", 128.0); })) << daemon.output();
    EXPECT_EQ(value("CPU1_Presence"), 1.0);
    EXPECT_EQ(value("CPU2_Presence"), 2.0);
    EXPECT_EQ(enabled("CPU_Status2"), 0);

    struct Step
    {
        const char* name;
        std::function<void()> change;
        double value;
    };
    // The steps build on each other on one board: trip gives 0x0082, mismatch on top gives 0x00A2,
    // clearing both returns to 0x0080. The last step needs three polls with ON before 0x0480
    // appears, so it also shows that the timer keeps rearming.
    const std::vector<Step> steps{
        {"thermal_trip", [&] { hw.pin("CPU1_THERMTRIP_CPLD_N_LATCH", 1); }, 0x0082},
        {"mismatch_too", [&] { hw.pin("CPU_MISMATCH", 1); }, 0x00A2},
        {"both_cleared",
         [&] {
             hw.pin("CPU1_THERMTRIP_CPLD_N_LATCH", 0);
             hw.pin("CPU_MISMATCH", 0);
         },
         0x0080},
        {"throttled", [&] { hw.throttle(1, 1, on); }, 0x0480},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_TRUE(waitFor([&] { return reads("CPU_Status1", step.value); }))
            << value("CPU_Status1");
    }

    // A record only prompts a publication; nothing changes.
    broadcast.emit(selRecord(0xB1, 0x10));
    // Waiting for this output makes sure the record has arrived before the values are compared;
    // otherwise the checks could pass without it.
    EXPECT_TRUE(daemon.waitOutput("SEL timer is called\n"));
    // The throttle data still says ON from the last step, so the word has to remain 0x0480.
    EXPECT_EQ(value("CPU_Status1"), 0x0480);
    EXPECT_EQ(value("CPU_Status2"), 128.0);
    // With no time to wait, -1 stands for a process that has not ended, so the record did not
    // bring the daemon down.
    EXPECT_EQ(daemon.waitExit(0ms), -1) << "still running";
}

} // namespace
