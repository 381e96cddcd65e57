// Fuzz target: a JED file, as it comes out of a payload's archive. The
// parse never stores past the device's image buffer, and a JED the fit
// check takes is a whole image of the device: its configuration fills the
// configuration pages from the image's start, and its one user flash
// section follows it and lies within the user flash.

#include "fuzz_board_root.hpp"
#include "fuzz_input.hpp"
#include "jed_parser.hpp"

#include <cstdio>
#include <string>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Its log goes to the fuzz board's /dev/log, where nothing listens.
    bmc::fuzzing::boardRoot();
    bmc::fuzz::Input input(data, size);
    // A small device, so that short inputs fill its pages.
    CpldDevice device{};
    device.device_id = 1;
    device.device_num = 1;
    device.nvcm0_pages = 1 + input.byte() % 8;
    device.nvcm1_pages = 32 + input.byte() % 8;
    const auto text = input.bytes(input.left());

    bmc::gateflash_bridge::jed_data jed;
    const std::size_t imageSize =
        static_cast<std::size_t>(device.nvcm0_pages + device.nvcm1_pages) * PEM_PAGE_SIZE;
    jed.image.assign(imageSize, 0);
    std::FILE* file = ::fmemopen(const_cast<uint8_t*>(text.data()), text.size(), "r");
    if (file == nullptr) {
        return 0; // an empty input: nothing to read
    }
    bmc::gateflash_bridge::parse_jed_stream(file, jed, device);
    std::fclose(file);

    check(jed.image.size() == imageSize);
    check(jed.ufmCount >= 0 && jed.ufmCount <= bmc::gateflash_bridge::maxUfmLines);
    check(jed.cfgCount >= 0);
    check(jed.fit.pastBuffer == (jed.fit.bytes > imageSize));
    if (bmc::gateflash_bridge::check_jed_fit(jed, device) == 0) {
        check(!jed.fit.pastBuffer);
        check(jed.cfgCount == device.nvcm0_pages);
        check(jed.fit.cfgBytes == static_cast<std::size_t>(device.nvcm0_pages) * PEM_PAGE_SIZE);
        check(jed.ufmStartPage >= device.nvcm0_pages);
        check(jed.ufmStartPage - device.nvcm0_pages + jed.ufmCount <= device.nvcm1_pages);
        check(jed.ufmByteOffset + static_cast<std::size_t>(jed.ufmCount) * PEM_PAGE_SIZE <=
              imageSize);
        check(jed.fit.usercodeDigits <= 8);
        // The sections lie where they are programmed from.
        check(jed.fit.cfgStart == 0);
        check(jed.ufmByteOffset == static_cast<std::size_t>(device.nvcm0_pages) * PEM_PAGE_SIZE);
        check(jed.fit.ufmTags == 1 && !jed.fit.ufmExtra);
    }
    return 0;
}
