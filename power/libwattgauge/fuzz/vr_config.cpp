// Fuzz target: the regulator table. The first two bytes are the board's
// planar type, the rest the file's text. Whatever the text, the parse gives
// 0 or -1; a text without a platform record leaves the table as it was, and
// a text the parse takes has a record with a regulator list.

#include "fuzz_input.hpp"
#include "vrconfig.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    const auto planar = in.value<uint16_t>();
    const std::string text = in.rest();

    std::array<VrI2cInfo, WATTGAUGE_VR_COUNT> table;
    std::memset(table.data(), 0xA5, sizeof table);
    const auto before = table;
    const int rc = bmc::wattgauge::parseVrConfig(text, planar, table);
    check(rc == 0 || rc == -1);
    if (text.find("planarId") == std::string::npos) {
        check(rc == -1);
        check(std::memcmp(table.data(), before.data(), sizeof table) == 0);
    }
    if (rc == 0) {
        check(text.find("vri2cCfg") != std::string::npos);
    }
    return 0;
}
