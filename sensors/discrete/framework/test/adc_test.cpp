// readAdcRaw: the reading of a channel's text file, and what counts as a
// failed read.

#include "discrete/adc.hpp"
#include "harness.hpp"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using bmc::discrete::testing::TempDir;
using ::testing::HasSubstr;

TEST(Adc, AReadingIsTheNumberAtTheStartOfTheChannelsFile)
{
    struct Case
    {
        const char* name;
        // An empty string makes an empty file, which is a different case from no file at all.
        std::optional<std::string> content; // none: no file
        std::optional<int32_t> raw;
    };
    // The value is not held to the converter's range, so 1024 passes, but it must fit 32 bits:
    // 99999999999 is above 2147483647 and counts as a failed read.
    const std::vector<Case> cases{
        {"kernel_form", "700\n", 700},
        {"blanks_and_sign", "  -5\n", -5},
        {"beyond_the_adc_range", "1024\n", 1024},
        {"not_a_number", "abc\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"out_of_int_range", "99999999999\n", std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so that "missing" cannot find the file of the case before it.
        TempDir root;
        ::setenv("BMC_SYSROOT", root.path().c_str(), 1);
        if (c.content) {
            root.write("sys/bus/iio/devices/iio:device0/in_voltage1_raw", *c.content);
        }
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(bmc::discrete::readAdcRaw(1), c.raw);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // A good reading prints nothing; each kind of failure gives the same line on stdout.
        if (c.raw) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_THAT(out, HasSubstr("error reading sysFSEntry\n"));
        }
        ::unsetenv("BMC_SYSROOT");
    }
    EXPECT_EQ(bmc::discrete::adcPath(0), "/sys/bus/iio/devices/iio:device0/in_voltage0_raw");
}

} // namespace
