// The asset tag library's own checks, without a bus: the board object path
// taken from an image, the tags it refuses before any call, the dump lines.

#include "ownermark.h"
#include "ownermark.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace bmc::ownermark;

std::vector<uint8_t> imageWithName(const std::string& name, std::size_t size = 512)
{
    std::vector<uint8_t> image(size, 0);
    for (std::size_t i = 0; i < name.size() && boardNameOffset + i < size; ++i) {
        image[boardNameOffset + i] = static_cast<uint8_t>(name[i]);
    }
    return image;
}

TEST(BoardObjectPath, NameBytesMakeTheLastElement)
{
    struct Case
    {
        std::string name;
        std::size_t size;
        std::optional<std::string> path;
    } cases[] = {
        {"SIM_BASEBOARD_01", 512, "/xyz/openbmc_project/FruDevice/SIM_BASEBOARD_01"},
        {"Main Board      ", 512, "/xyz/openbmc_project/FruDevice/Main_Board______"},
        {std::string("Main\0Board", 10), 512, "/xyz/openbmc_project/FruDevice/Main"},
        {"SIM_BASEBOARD_01", 152, "/xyz/openbmc_project/FruDevice/SIM_BASEBOARD_01"},
        // Too short to hold the whole name, however much of it is there.
        {"SIM_BASEBOARD_01", 151, std::nullopt},
        {"", 100, std::nullopt},
        // Not one element of a path.
        {"", 512, std::nullopt},
        {"a/../../x", 512, std::nullopt},
        {"name.with.dots", 512, std::nullopt},
        {"caf\xc3\xa9", 512, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boardObjectPath(imageWithName(c.name, c.size)), c.path)
            << c.name << " in " << c.size << " bytes";
    }
}

TEST(AcceptableTag, LengthAndControlCharacters)
{
    EXPECT_TRUE(acceptableTag(""));
    EXPECT_TRUE(acceptableTag(std::string(63, 'x')));
    EXPECT_TRUE(acceptableTag("Rack 4 / U12 ~"));
    EXPECT_FALSE(acceptableTag(std::string(64, 'x')));
    EXPECT_FALSE(acceptableTag(std::string("AB\0CD", 5)));
    EXPECT_FALSE(acceptableTag("line\nbreak"));
    EXPECT_FALSE(acceptableTag("tab\there"));
    EXPECT_FALSE(acceptableTag("del\x7f"));
}

TEST(Exports, RefusedBeforeAnyCall)
{
    // No bus at all: each of these must give up before reaching for one.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(updateAssetTag(std::string(64, 'x')), -1);
    EXPECT_EQ(updateAssetTag(std::string("AB\0CD", 5)), -1);
    EXPECT_EQ(updateAssetTag(static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(readRAWFruData(0x10001), -1);
    EXPECT_EQ(readRAWFru(0x10001), -1);
    EXPECT_EQ(dumpFruData(0x10001), -1);
    // An empty buffer dumps nothing, whatever the count.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dumpFruData(0), 0);
    EXPECT_EQ(dumpFruData(-3), 0);
    EXPECT_EQ(dumpFruData(40), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DumpLines, HexAndCharacterColumns)
{
    const std::vector<uint8_t> abc{0x41, 0x42, 0x43};
    EXPECT_EQ(dumpLines(abc), "000000: 41 42 43 " + std::string(13 * 3, ' ') + " ABC\n");

    std::vector<uint8_t> seventeen(17);
    for (std::size_t i = 0; i < seventeen.size(); ++i) {
        seventeen[i] = static_cast<uint8_t>(i == 16 ? 'z' : 0x1F + i);
    }
    const std::string lines = dumpLines(seventeen);
    EXPECT_EQ(lines, "000000: 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e  . !\"#$%&'()*+,-.\n"
                     "000010: 7a " +
                         std::string(15 * 3, ' ') + " z\n");
    EXPECT_EQ(dumpLines({}), "");
}

} // namespace
