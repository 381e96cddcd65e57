// Fuzz target: a payload file's header, as parse_header reads it from a
// file of the payload directory. Each result is the one its fields call
// for: a short file for its missing field, a primary image older than the
// board's minimum (0 on this board), a CPLD count other than the board's
// one CPLD; anything that passes the header is then refused for its
// signature, which nothing the fuzzer makes can carry (this board has no
// key). Nothing reaches the raw flash device.

#include "fuzz_board_root.hpp"
#include "fuzz_input.hpp"
#include "gatesign/gatesign.h"
#include "payload_check.hpp"

#include <cstring>
#include <filesystem>
#include <string>

using bmc::fuzz::check;
using bmc::fuzzing::boardRoot;
using bmc::fuzzing::writeBoardFile;

namespace {

// The revision groups the primary image's check reads, all at 0.
constexpr const char* pinMap = R"([
  {"pin-name": "MM_MAJOR_REV", "pin-control-type": "cpld", "pin-num": 1767, "byteAccess": 2},
  {"pin-name": "MM_MINOR_REV", "pin-control-type": "cpld", "pin-num": 1768, "byteAccess": 2},
  {"pin-name": "MM_MAINT_REV", "pin-control-type": "cpld", "pin-num": 1769, "byteAccess": 2},
  {"pin-name": "MM_CPLD_MIN_MINOR_REV", "pin-control-type": "cpld", "pin-num": 1890, "byteAccess": 2},
  {"pin-name": "MM_CPLD_MIN_MAINT_REV", "pin-control-type": "cpld", "pin-num": 1891, "byteAccess": 2},
  {"pin-name": "MM_CPLD_MIN_MAJOR_REV", "pin-control-type": "cpld", "pin-num": 1894, "byteAccess": 2}
])";

constexpr const char* directory = "/media/hostfw/cpldupdate/V/payload";

int32_t field(const uint8_t* data, std::size_t at)
{
    return static_cast<int32_t>(uint32_t{data[at]} | (uint32_t{data[at + 1]} << 8) |
                                (uint32_t{data[at + 2]} << 16) | (uint32_t{data[at + 3]} << 24));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        writeBoardFile("/usr/share/libpinmap/configurations/pin-mapping.json",
                       reinterpret_cast<const uint8_t*>(pinMap), std::strlen(pinMap));
        return true;
    }();
    (void)ready;
    writeBoardFile(std::string(directory) + "/pri_x.jbcplus", data, size);
    const int rc = bmc::gateflash_bridge::parse_header(directory, "pri_x.jbcplus");

    if (size < bmc::gateflash_bridge::typeAt + bmc::gateflash_bridge::typeBytes) {
        check(rc == bmc::gateflash_bridge::headerShort);
    } else if (std::strncmp(reinterpret_cast<const char*>(data), "pri", 3) == 0 &&
               field(data, bmc::gateflash_bridge::versionAt) < 0) {
        check(rc == bmc::gateflash_bridge::headerTooOld);
    } else if (field(data, bmc::gateflash_bridge::countAt) != 1) {
        check(rc == bmc::gateflash_bridge::headerCountMismatch);
    } else {
        check(rc == bmc::gateflash_bridge::headerNotVerified);
    }
    check(!std::filesystem::exists(boardRoot() + CPLD_RAW_DEVICE));
    return 0;
}
