#pragma once

// The regulator table /usr/share/power/RegVoltProbe/VRConfigParams.json:
// platform records {"planarId": N, "vri2cCfg": [{"bus": B, "address":
// "0xNN", "cmd": "0xNN"}, ...]}; the first record for the board's planar
// type gives the I2C place and PMBus command of the twelve regulators.

#include "wattgauge.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace bmc::wattgauge {

inline constexpr const char* vrConfigFile = "/usr/share/power/RegVoltProbe/VRConfigParams.json";

using VrTable = std::span<VrI2cInfo, WATTGAUGE_VR_COUNT>;

// Fills `table` from the first record of `text` for `planarType`: 0, or -1
// when there is none or the document is malformed ("parsing config file: "
// and why on standard error; records filled before the fault stay filled).
int parseVrConfig(std::string_view text, uint16_t planarType, VrTable table);

// parseVrConfig on the table file under the path root; -1 when it cannot
// be read.
int ParseVrCfgData(uint16_t planarType, VrTable table);

} // namespace bmc::wattgauge
