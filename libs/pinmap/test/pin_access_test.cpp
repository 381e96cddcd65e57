// Reading and writing pins and groups by name, against the simulated GPIO
// controller and CPLD of a board root of the test's own. Every case runs
// in a child process: the pin map is loaded once per process.

#include "bmcgpio/gpio.hpp"
#include "bmcgpio/sim.hpp"
#include "gatectl.h"
#include "gpiod_lookup.hpp"
#include "helpers.hpp"
#include "pinmap/pinmap.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <gpiod.hpp>
#include <gtest/gtest.h>

namespace {

using bmc::pinmap::test::ChildResult;
using bmc::pinmap::test::failCpldNumber;
using bmc::pinmap::test::inChild;
using bmc::pinmap::test::TempRoot;

// CPLD numbers follow from the name table, whatever the file says.
constexpr int cpu1Pres = 222;       // bit
constexpr int vrxFailFlag = 768;    // byte
constexpr int planarType = 17;      // byte, no "byteAccess"
constexpr int generationNum = 1803; // group

const char* boardMap = R"([
    {"pin-name": "MM_CPU1_PRES_N", "pin-control-type": "cpld", "pin-num": 0, "byteAccess": 0},
    {"pin-name": "VRX_PG_FAIL_FLAG", "pin-control-type": "cpld", "pin-num": 0, "byteAccess": 1},
    {"pin-name": "PLANAR_TYPE", "pin-control-type": "cpld", "pin-num": 0},
    {"pin-name": "GENERATION_NUM", "pin-control-type": "cpld", "pin-num": 0, "byteAccess": 2},
    {"pin-name": "FM_BMC_READY_N", "pin-control-type": "gpio", "pin-num": 37},
    {"pin-name": "FM_BEYOND", "pin-control-type": "gpio", "pin-num": 300},
    {"pin-name": "I2C_THING", "pin-control-type": "i2c", "pin-num": 5}
])";

class PinAccess : public ::testing::Test
{
protected:
    // The map has to be on disk before a test body starts its child, because the child's first pin
    // operation loads it.
    PinAccess() { root.writePinMap(boardMap); }

    // Runs `body` in a child on this board.
    ChildResult run(const std::function<void()>& body) { return inChild(root.dir(), body); }

    TempRoot root;
};

// One row of a table for runCases: a call, the board it runs on, and the result and text it must
// give. The parent prepares the board; the call itself runs in a child.
struct Case
{
    const char* what;
    // May be null when the plain board will do. It runs in the parent after the map is written and
    // before the child starts, so the child finds the board already changed.
    std::function<void(const TempRoot&)> setUp; // board state before the call
    // Its return value travels as the child's exit status, which keeps just 8 bits. A 16-bit group
    // value is therefore compared inside the call, which then returns 0 or 1; 0x1234 returned
    // directly would arrive as 0x34.
    std::function<int()> call;
    // Compared by its low 8 bits, so -1 is expected as status 255.
    int result;
    const char* out; // exactly what the call prints on standard output
};

// Gives each case a board root and a child of its own, so neither register contents nor a loaded
// map carry over from one case to the next.
void runCases(const std::vector<Case>& cases)
{
    for (const auto& c : cases) {
        TempRoot root;
        root.writePinMap(boardMap);
        // An empty std::function throws when called, so rows with a null setUp must be skipped
        // here.
        if (c.setUp) {
            c.setUp(root);
        }
        int result = 0;
        const auto child = inChild(root.dir(), [&c] {
            const int r = c.call();
            // _exit does not flush stdio buffers; without this flush the text the call printed
            // would be lost and the comparison with out would fail.
            std::fflush(stdout);
            ::_exit(r & 0xff);
        });
        result = child.status;
        EXPECT_EQ(result, c.result & 0xff) << c.what;
        // Also catches an EXPECT that fails inside the call: the exit status carries only the
        // call's result, but the failure message goes to standard output and makes the text
        // differ.
        EXPECT_EQ(child.out, c.out) << c.what;
        EXPECT_EQ(child.err, "") << c.what;
    }
}

// Writes through the register library by number, without the pin map, so a read by name is checked
// against a value set another way. The ASSERT leaves only this helper; the caller goes on after a
// failure.
void setByte(int pin, int value)
{
    ASSERT_EQ(cpld_write_byte(pin, value), 0);
}

TEST(PinAccessReads, Results)
{
    runCases({
        {"bit", nullptr,
         [] {
             setByte(cpu1Pres, 1);
             // The entry is spelled MM_CPU1_PRES_N in the map; the query leaves out both the
             // prefix and the suffix and still has to find it.
             return BMC_ReadPin("CPU1_PRES");
         },
         1, ""},
        {"byte of 200 is not negative", nullptr,
         [] {
             setByte(planarType, 200);
             return BMC_ReadPin("MM_PLANAR_TYPE");
         },
         200, ""},
        {"failed byte", [](const TempRoot& r) { failCpldNumber(r, vrxFailFlag); },
         [] { return BMC_ReadPin("VRX_PG_FAIL_FLAG"); }, -1, "cpld read byte error\n"},
        {"failed bit", [](const TempRoot& r) { failCpldNumber(r, cpu1Pres); },
         [] { return BMC_ReadPin("CPU1_PRES_N"); }, -1, "cpld read bit error\n"},
        {"gpio", nullptr,
         [] {
             bmc::gpio::sim::drive(1, 5, 1);
             return BMC_ReadPin("FM_BMC_READY");
         },
         1, ""},
        {"gpio beyond the chips", nullptr, [] { return BMC_ReadPin("FM_BEYOND"); }, -1, ""},
        {"unknown name", nullptr, [] { return BMC_ReadPin("NO_SUCH_PIN"); }, -1, ""},
        {"null name", nullptr, [] { return BMC_ReadPin(nullptr); }, -1, ""},
        {"other control type", nullptr, [] { return BMC_ReadPin("I2C_THING"); }, -1, ""},
        // A group is no pin: refused without touching the CPLD.
        {"group through the pin read", nullptr, [] { return BMC_ReadPin("GENERATION_NUM"); }, -1,
         ""},
        {"group", nullptr,
         [] {
             EXPECT_EQ(cpld_write_group(generationNum, 0x1234), 0);
             return BMC_ReadGroup("GENERATION_NUM") == 0x1234 ? 0 : 1;
         },
         0, ""},
        {"group of 0xff00 is not negative", nullptr,
         [] {
             // As a signed 16-bit number 0xff00 would be -256, so this shows that a group with its
             // top bit set comes back as 65280 and is not mistaken for an error.
             EXPECT_EQ(cpld_write_group(generationNum, 0xff00), 0);
             return BMC_ReadGroup("GENERATION_NUM") == 0xff00 ? 0 : 1;
         },
         0, ""},
        {"group read of a byte entry", nullptr, [] { return BMC_ReadGroup("PLANAR_TYPE"); }, -1,
         ""},
        {"group read of a gpio entry", nullptr, [] { return BMC_ReadGroup("FM_BMC_READY"); }, -1,
         "Incorrect entries in json file\n"},
        {"failed group", [](const TempRoot& r) { failCpldNumber(r, generationNum); },
         [] { return BMC_ReadGroup("GENERATION_NUM"); }, -1, "cpld read group error\n"},
        {"unknown group", nullptr, [] { return BMC_ReadGroup("NO_SUCH_GROUP"); }, -1, ""},
        // A pin looked up once fails as the read by name does.
        {"pin object, failed byte", [](const TempRoot& r) { failCpldNumber(r, vrxFailFlag); },
         [] { return bmc::pinmap::Pin{"VRX_PG_FAIL_FLAG"}.read(); }, -1, "cpld read byte error\n"},
        {"pin object, failed bit", [](const TempRoot& r) { failCpldNumber(r, cpu1Pres); },
         [] { return bmc::pinmap::Pin{"CPU1_PRES_N"}.read(); }, -1, "cpld read bit error\n"},
    });
}

// A pin looked up once reads what the read by name reads, read after read
// as the pin changes, for every kind of entry.
TEST_F(PinAccess, PinObjectReadsAsTheReadByName)
{
    const auto child = run([] {
        // Counts the mismatches and becomes the exit status. Seven names with three values each
        // give at most 21, which fits the 8 bits of a status.
        int differ = 0;
        for (const char* name : {"CPU1_PRES", "MM_PLANAR_TYPE", "FM_BMC_READY", "FM_BEYOND",
                                 "NO_SUCH_PIN", "I2C_THING", "GENERATION_NUM"}) {
            // Made outside the value loop on purpose: the same object has to follow three changes
            // of the pin, not just report the first value it saw.
            bmc::pinmap::Pin pin{name};
            // The byte takes each value whole, while the bit and the GPIO line take the lowest
            // bit: 1, 0, and 0 again for 200.
            for (const int value : {1, 0, 200}) {
                setByte(cpu1Pres, value & 1);
                setByte(planarType, value);
                bmc::gpio::sim::drive(1, 5, value & 1);
                const int read = pin.read();
                if (read != BMC_ReadPin(name)) {
                    std::printf("%s: %d against %d\n", name, read, BMC_ReadPin(name));
                    ++differ;
                }
            }
        }
        std::fflush(stdout);
        ::_exit(differ);
    });
    EXPECT_EQ(child.status, 0) << child.out;
}

// A map that cannot be read at the first read is tried again at the next,
// as the read by name tries it.
TEST_F(PinAccess, PinObjectLooksUpOnceTheMapLoads)
{
    // Takes away the map that the fixture's constructor wrote, so the Pin is created and first
    // read with no file to load.
    root.removePinMap();
    const auto child = run([this] {
        bmc::pinmap::Pin pin{"MM_PLANAR_TYPE"};
        const int before = pin.read();
        // Written by the child itself, between the two reads of the same Pin object, under the
        // root it shares with the parent.
        root.writePinMap(boardMap);
        setByte(planarType, 200);
        const int after = pin.read();
        ::_exit(before == -1 && after == 200 ? 0 : 1);
    });
    EXPECT_EQ(child.status, 0);
    // Exactly one message: creating the Pin and its failed read report one failed open between
    // them, and the read after the map appears reports none.
    EXPECT_EQ(child.err, "gpiochannelFile open failed \n");
}

TEST(PinAccessReads, IntoData)
{
    runCases({
        {"unknown name", nullptr,
         [] {
             // The 7 shows whether a failing call touches the caller's byte. A return of 1 with
             // the byte unchanged gives 1 * 10 + 7 = 17; the other refusals in this table that
             // expect 17 are built the same way.
             uint8_t data = 7;
             return BMC_ReadPin_Data("NO_SUCH_PIN", &data) * 10 + data;
         },
         17, "\nnullptr error\n"},
        {"no data byte", nullptr, [] { return BMC_ReadPin_Data("CPU1_PRES", nullptr); }, 1,
         "\nnullptr error\n"},
        {"gpio at 1", nullptr,
         [] {
             bmc::gpio::sim::drive(1, 5, 1);
             uint8_t data = 7;
             return BMC_ReadPin_Data("FM_BMC_READY", &data) * 10 + data;
         },
         1, ""},
        {"gpio that cannot be read keeps the byte", nullptr,
         [] {
             uint8_t data = 7;
             // GPIO 300 is a valid entry in the map but has no line behind it, so the failure
             // comes from the GPIO read and, unlike an unknown name, prints nothing.
             return BMC_ReadPin_Data("FM_BEYOND", &data) * 10 + data;
         },
         17, ""},
        {"byte", nullptr,
         [] {
             setByte(vrxFailFlag, 42);
             uint8_t data = 0;
             return BMC_ReadPin_Data("VRX_PG_FAIL_FLAG", &data) + data;
         },
         42, ""},
        {"failed bit", [](const TempRoot& r) { failCpldNumber(r, cpu1Pres); },
         [] {
             uint8_t data = 7;
             return BMC_ReadPin_Data("CPU1_PRES", &data) * 10 + data;
         },
         17, "cpld read bit error\n"},
        {"group", nullptr,
         [] {
             uint8_t data = 7;
             return BMC_ReadPin_Data("GENERATION_NUM", &data) * 10 + data;
         },
         17, ""},
        {"other control type", nullptr,
         [] {
             uint8_t data = 7;
             return BMC_ReadPin_Data("I2C_THING", &data) * 10 + data;
         },
         17, ""},
    });
}

// Reads the register by number, so that the write cases do not depend on the library's own read by
// name. A failed read gives -1, which no register byte can be.
int readByte(int pin)
{
    uint8_t value = 0;
    return cpld_read_byte(pin, &value) == 0 ? value : -1;
}

TEST(PinAccessWrites, Results)
{
    runCases({
        {"gpio value 5 drives 1", nullptr,
         [] {
             EXPECT_EQ(BMC_WriteToPin("FM_BMC_READY", 5, nullptr), 0);
             // The level is taken from the simulator and not from the return code: a value of 5
             // must have reached the line as 1.
             return bmc::gpio::sim::level(1, 5);
         },
         1, ""},
        {"gpio value 0", nullptr,
         [] {
             // Raised first, so that the 0 found afterwards can only come from the write.
             bmc::gpio::sim::drive(1, 5, 1);
             EXPECT_EQ(BMC_WriteToPin("FM_BMC_READY", 0, nullptr), 0);
             return bmc::gpio::sim::level(1, 5);
         },
         0, ""},
        {"bit", nullptr,
         [] {
             EXPECT_EQ(BMC_WriteToPin("CPU1_PRES", 5, nullptr), 0);
             // The whole byte is read back to show that 5 was stored as 1 for a bit entry.
             return readByte(cpu1Pres);
         },
         1, ""},
        {"byte", nullptr,
         [] {
             EXPECT_EQ(BMC_WriteToPin("PLANAR_TYPE", 0x5a, nullptr), 0);
             return readByte(planarType);
         },
         0x5a, ""},
        {"failed byte", [](const TempRoot& r) { failCpldNumber(r, vrxFailFlag); },
         [] { return BMC_WriteToPin("VRX_PG_FAIL_FLAG", 1, nullptr); }, -1,
         "cpld write byte error \n"},
        {"failed bit", [](const TempRoot& r) { failCpldNumber(r, cpu1Pres); },
         [] { return BMC_WriteToPin("CPU1_PRES", 1, nullptr); }, -1, "cpld write bit error \n"},
        {"group through the pin write", nullptr,
         [] {
             EXPECT_EQ(BMC_WriteToPin("GENERATION_NUM", 3, nullptr), -1);
             // Starts at 9 so that the final 0 must come from the CPLD: the refused write of 3
             // left the group as it was.
             uint16_t group = 9;
             EXPECT_EQ(cpld_read_group(generationNum, &group), 0);
             return static_cast<int>(group);
         },
         0, ""},
        {"unknown pin", nullptr, [] { return BMC_WriteToPin("NO_SUCH_PIN", 1, nullptr); }, -1, ""},
        {"other control type", nullptr, [] { return BMC_WriteToPin("I2C_THING", 1, nullptr); }, -1,
         ""},
        {"group", nullptr,
         [] {
             // Only the low 16 bits reach a group: 0x10002 is written as 2, and the call still
             // reports success.
             EXPECT_EQ(BMC_WriteToGroup("GENERATION_NUM", 0x10002), 0);
             uint16_t group = 0;
             EXPECT_EQ(cpld_read_group(generationNum, &group), 0);
             return static_cast<int>(group);
         },
         2, ""},
        {"group write of a gpio entry", nullptr, [] { return BMC_WriteToGroup("FM_BMC_READY", 1); },
         -1, "Incorrect entries in json file\n"},
        {"group write of a bit entry", nullptr, [] { return BMC_WriteToGroup("CPU1_PRES", 1); }, -1,
         ""},
        {"failed group", [](const TempRoot& r) { failCpldNumber(r, generationNum); },
         [] { return BMC_WriteToGroup("GENERATION_NUM", 1); }, -1, "cpld write group error \n"},
    });
}

// -1 is no line level, so it remains visible if the callback never ran. The callback stores its
// findings in these variables, and they are checked in the child, since the parent's copies do not
// change.
std::atomic<int> levelDuringHold{-1};
std::string holderDuringHold;

// Called by BMC_WriteToPin while it still holds the line. The data pointer is expected to be null,
// so the results have to leave through the variables above.
void checkHold(void* data)
{
    EXPECT_EQ(data, nullptr);
    levelDuringHold = bmc::gpio::sim::level(1, 5);
    // Opens a second handle on the same line just to ask who holds it; it makes no request of its
    // own, which would compete with the write.
    holderDuringHold = bmc::gpio::openLine(1, 5)->consumer();
}

TEST_F(PinAccess, HoldCallbackRunsWhileTheLineIsHeld)
{
    const auto child = run([] {
        ::pthread_setname_np(::pthread_self(), "holdtest");
        EXPECT_EQ(BMC_WriteToPin("FM_BMC_READY", 1, checkHold), 0);
        EXPECT_EQ(levelDuringHold, 1);
        // The holder's name is the name given to the calling thread just before the write.
        EXPECT_EQ(holderDuringHold, "holdtest");
        // An empty consumer means the line was released when the write returned; the next check
        // shows that the level stays at 1 even so.
        EXPECT_EQ(bmc::gpio::openLine(1, 5)->consumer(), "");
        EXPECT_EQ(bmc::gpio::sim::level(1, 5), 1);
    });
    EXPECT_CHILD_OK(child);
}

TEST_F(PinAccess, GpioNumbers)
{
    const auto child = run([] {
        // 256 is the first number past eight chips of 32 lines.
        EXPECT_EQ(BMC_ReadGPIO(256), -1);
        EXPECT_EQ(BMC_WriteGPIO(300, 1, nullptr), -1);
        EXPECT_EQ(bmc::gpio::sim::drive(1, 5, 1), 0);
        EXPECT_EQ(BMC_ReadGPIO(37), 1);
        EXPECT_EQ(BMC_WriteGPIO(255, 7, nullptr), 0);
        EXPECT_EQ(bmc::gpio::sim::level(7, 31), 1);
        // A line held by another holder cannot be read or written.
        auto held = bmc::gpio::openLine(0, 9);
        // The request belongs to held, which must stay in scope until both calls below have been
        // refused.
        ASSERT_EQ(held->request(bmc::gpio::RequestType::Input, 0, 0, "other"), 0);
        EXPECT_EQ(BMC_ReadGPIO(9), -1);
        EXPECT_EQ(BMC_WriteGPIO(9, 1, nullptr), -1);
    });
    EXPECT_CHILD_OK(child);
    EXPECT_EQ(child.out, "");
}

TEST(PinAccessBuffers, Results)
{
    // Static, so the captureless lambdas can use it. Each child works on its own copy, and the
    // successful round trips clear it first.
    static std::array<uint8_t, CPLD_BUF_SIZE> image;
    runCases({
        {"bit round trip", nullptr,
         [] {
             image.fill(0);
             EXPECT_EQ(BMC_WriteBitByteToBuf("CPU1_PRES", 1, image.data()), 0);
             uint8_t bit = 0;
             EXPECT_EQ(BMC_ReadBitByteFromBuf("CPU1_PRES", image.data(), &bit), 0);
             // Number n lies at offset 2 * n of the image, here 444. The 11 is made of the bit
             // read back (1 * 10) and the byte found there (1).
             return bit * 10 + image[2 * cpu1Pres];
         },
         11, ""},
        {"byte round trip", nullptr,
         [] {
             image.fill(0);
             EXPECT_EQ(BMC_WriteBitByteToBuf("PLANAR_TYPE", 0x44, image.data()), 0);
             uint8_t byte = 0;
             EXPECT_EQ(BMC_ReadBitByteFromBuf("PLANAR_TYPE", image.data(), &byte), 0);
             return byte == 0x44 && image[2 * planarType] == 0x44 ? 0 : 1;
         },
         0, ""},
        {"group round trip", nullptr,
         [] {
             image.fill(0);
             EXPECT_EQ(BMC_WriteGroupToBuf("GENERATION_NUM", 0x0102, image.data()), 0);
             uint16_t group = 0;
             EXPECT_EQ(BMC_ReadGroupFromBuf("GENERATION_NUM", image.data(), &group), 0);
             // The low byte comes first: 0x0102 puts 2 at offset 3606.
             return group == 0x0102 && image[2 * generationNum] == 2 ? 0 : 1;
         },
         0, ""},
        {"null name", nullptr, [] { return BMC_WriteBitByteToBuf(nullptr, 1, image.data()); }, 1,
         "\nnullptr error for pin_name\n"},
        {"null buffer", nullptr,
         [] {
             const int rc = BMC_WriteBitByteToBuf("CPU1_PRES", 1, nullptr);
             uint8_t bit = 9;
             // Reads the CPLD itself. The 9 must turn into 0, which shows that a null buffer is
             // refused and the 1 does not go to the device instead; the result is 1 * 10 + 0.
             EXPECT_EQ(cpld_read_bit(cpu1Pres, &bit), 0);
             return rc * 10 + bit;
         },
         10, "\nnullptr error\n"},
        {"null value", nullptr,
         [] { return BMC_ReadGroupFromBuf("GENERATION_NUM", image.data(), nullptr); }, 1,
         "\nnullptr error\n"},
        {"unknown name", nullptr,
         [] { return BMC_WriteGroupToBuf("NO_SUCH_GROUP", 1, image.data()); }, 1,
         "\nnullptr error\n"},
        {"gpio entry", nullptr,
         [] {
             uint8_t bit = 0;
             // The expected message repeats the name as the caller spelled it, with its _N,
             // although the lookup ignores that suffix.
             return BMC_ReadBitByteFromBuf("FM_BMC_READY_N", image.data(), &bit);
         },
         1, "Opetation not supportd for pin name FM_BMC_READY_N"},
        {"group entry through the bit and byte form", nullptr,
         [] {
             image.fill(0);
             const int rc = BMC_WriteBitByteToBuf("GENERATION_NUM", 1, image.data());
             // The refusal returns 1 and leaves the group's place in the image at 0, so the result
             // is 10.
             return rc * 10 + image[2 * generationNum];
         },
         10, ""},
    });
}

TEST_F(PinAccess, BufferFailuresAreReturnedUnchanged)
{
    const auto child = run([] {
        std::array<uint8_t, CPLD_BUF_SIZE> image{};
        // A byte of 300 does not fit: the register library refuses it.
        EXPECT_EQ(BMC_WriteBitByteToBuf("PLANAR_TYPE", 300, image.data()), CPLD_EINVAL);
        // Ten bytes cannot hold the image. The register library's code comes back as it is, and
        // nothing is printed.
        EXPECT_EQ(BMC_ReadBuf(image.data(), 10), CPLD_EINVAL);
        EXPECT_EQ(cpld_write_byte(planarType, 99), 0);
        // With the full size the current registers are copied, so the 99 written by number shows
        // up at offset 34.
        EXPECT_EQ(BMC_ReadBuf(image.data(), image.size()), 0);
        EXPECT_EQ(image[2 * planarType], 99);
        size_t length = 0;
        EXPECT_EQ(BMC_GetOneWirePayloads(0, image.data(), image.size(), &length), CPLD_EIO);
    });
    EXPECT_CHILD_OK(child);
    EXPECT_EQ(child.out, "cpld write byte to buf error\n");
}

TEST_F(PinAccess, GetGpioLineNeverThrows)
{
    const auto child = run([] {
        gpiod::line line;
        for (std::string name : {"FM_BMC_READY", "CPU1_PRES", "FM_BEYOND", "NO_SUCH_PIN"}) {
            // 0 means that the line was not filled. Even FM_BMC_READY, a good GPIO entry, gives 0
            // here, because a simulated line is no line of the kernel.
            EXPECT_EQ(getGPIOline(name, line), 0) << name;
        }
        // Off the simulated board the chip is looked for among the kernel's;
        // a missing chip is a 0, not an exception.
        ::unsetenv("BMC_SYSROOT");
        // The name still resolves without the variable, because the loop above already loaded the
        // map from the test's root.
        std::string name = "FM_BMC_READY";
        const int filled = getGPIOline(name, line);
        // GPIO 37 is on chip 1, so whether the machine running the test has that chip decides the
        // result.
        EXPECT_EQ(filled, std::filesystem::exists("/dev/gpiochip1") ? 1 : 0);
    });
    EXPECT_CHILD_OK(child);
}

// getGPIOline's look-up of the kernel's line, in the library the call opens.
TEST(GpiodLookup, AMissingChipOrLineIsAZeroNotAnException)
{
    gpiod::line line;
    // Takes a chip and a line number instead of a name, so no pin map is loaded and no child is
    // needed.
    EXPECT_EQ(pinmap_gpiod_find_line(250, 0, &line), 0);
    if (std::filesystem::exists("/dev/gpiochip0")) {
        EXPECT_EQ(pinmap_gpiod_find_line(0, 100000, &line), 0);
    }
}

} // namespace
