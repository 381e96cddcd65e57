// Fuzz target: the boot's entries the authentication reads, the watchdog's
// boot status and the boot loader's fuse entry. A reset cause is told only
// from a decimal number; the fuse is set only by exactly "yes".

#include "fuzz_board_root.hpp"
#include "fuzz_input.hpp"
#include "gatesign/gatesign.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

using bmc::fuzz::check;
using bmc::fuzzing::writeBoardFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    writeBoardFile(CPLD_BOOT_STATUS_FILE, data, size);
    writeBoardFile(CPLD_FUSE_FILE, data, size);

    // The first line as it is read: at most 99 (boot status) or 19 (fuse)
    // bytes, up to and with its newline, cut at a zero byte.
    const auto firstLine = [&](std::size_t most) {
        std::string line(reinterpret_cast<const char*>(data), std::min(size, most));
        if (const auto nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl + 1);
        }
        return line.substr(0, std::strlen(line.c_str()));
    };

    const int reset = check_reset_cause();
    const std::string status = firstLine(99);
    std::string digits = status;
    if (!digits.empty() && digits.back() == '\n') {
        digits.pop_back();
    }
    std::optional<unsigned long long> value;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
        try {
            value = std::stoull(digits);
        } catch (const std::out_of_range&) {
        }
    }
    check(reset == 0 || reset == CPLDAUTH_RESET_UNREADABLE || reset == CPLDAUTH_DISABLED ||
          reset == CPLDAUTH_RESET_AC);
    if (!value) {
        check(reset == CPLDAUTH_RESET_UNREADABLE);
    } else {
        const int expected = (*value & 0x60) != 0   ? CPLDAUTH_RESET_AC
                             : (*value & 0x0C) != 0 ? CPLDAUTH_DISABLED
                                                    : 0;
        check(reset == expected);
    }

    int fuse = 0;
    check(check_fuses(&fuse) == 0);
    check(fuse == (firstLine(19) == "yes" ? 1 : 0));
    return 0;
}
