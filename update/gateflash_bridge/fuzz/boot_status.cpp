// Fuzz target: the watchdog's boot status, as the update check reads it
// for the reset cause. Only a whole decimal number (a line end after it at
// most) is a reset cause; anything else is none (-1), never a cause made
// from part of it.

#include "completion.hpp"
#include "fuzz_board_root.hpp"
#include "fuzz_input.hpp"

#include <string>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzzing::writeBoardFile(bmc::gateflash_bridge::bootStatusFile, data, size);
    const int cause = bmc::gateflash_bridge::check_reset_cause_update();

    // The first line as the reader takes it: up to 99 characters and its
    // line end, up to a zero byte.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    const std::size_t end = text.find('\n');
    std::string line = text.substr(0, end == std::string::npos ? text.size() : end + 1);
    line = line.substr(0, 99);
    const auto status = bmc::gateflash_bridge::parseBootStatus(line);
    if (status) {
        check(line.find_first_not_of("0123456789\n") == std::string::npos);
        check(cause == bmc::gateflash_bridge::classifyResetCause(*status));
        check(cause == bmc::gateflash_bridge::resetAc ||
              cause == bmc::gateflash_bridge::resetCorst ||
              cause == bmc::gateflash_bridge::resetOther);
    } else {
        check(cause == bmc::gateflash_bridge::resetUnknown);
    }
    return 0;
}
