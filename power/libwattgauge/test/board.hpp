#pragma once

// A board for the monitor's tests: the pin map with the planar type, the
// regulator table, the regulators on their buses, the CPU's energy
// counters and the power library's active flag.

#include "peci_sim.h"
#include "platformtest/power.hpp"
#include "vrconfig.hpp"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace bmc::wattgauge::test {

// The reading regulator i answers with: two bytes, first in the low half.
inline uint16_t vrReading(std::size_t i)
{
    return static_cast<uint16_t>(0x0180 + 0x11 * i);
}

class MonitorBoard : public bmc::platformtest::PowerBoard
{
public:
    explicit MonitorBoard(uint8_t planar = 5)
    {
        write("/usr/share/libpinmap/configurations/pin-mapping.json",
              R"([{"pin-name": "MM_PLANAR_TYPE", "pin-control-type": "cpld", "pin-num": 17,)"
              R"( "byteAccess": 1}])");
        std::string values(4096, '\0');
        values[2 * 17] = static_cast<char>(planar);
        write("/run/bmcsim/cpld/values", values);
        settings({{"generation", 5}});
    }

    // A table of `count` regulators for planar type 5: regulator i at bus
    // 4 + i / 6, address 0xc0 + 2 * (i % 6), command 0x8b.
    static std::string table(std::size_t count, int planar = 5)
    {
        nlohmann::json entries = nlohmann::json::array();
        for (std::size_t i = 0; i < count; ++i) {
            char address[8];
            std::snprintf(address, sizeof address, "0x%02x", unsigned(0xc0 + 2 * (i % 6)));
            entries.push_back({{"bus", 4 + i / 6}, {"address", address}, {"cmd", "0x8b"}});
        }
        return nlohmann::json::array({{{"planarId", planar}, {"vri2cCfg", entries}}}).dump();
    }

    void vrTable(const std::string& text) const { write(vrConfigFile, text); }

    // The twelve regulators of table(), answering vrReading(i).
    void regulators() const
    {
        for (std::size_t i = 0; i < WATTGAUGE_VR_COUNT; ++i) {
            regulator(i, true);
        }
    }
    void regulator(std::size_t i, bool present) const
    {
        char file[64];
        std::snprintf(file, sizeof file, "/run/bmcsim/i2c/%zu/0x%02x.json", 4 + i / 6,
                      unsigned(0xc0 + 2 * (i % 6)));
        char reply[8];
        std::snprintf(reply, sizeof reply, "%02x%02x", vrReading(i) & 0xff, vrReading(i) >> 8);
        write(file,
              nlohmann::json(
                  {{"type", "registers"}, {"present", present}, {"registers", {{"0x8b", reply}}}})
                  .dump());
    }

    void powerdActive(bool active) const
    {
        std::string seg(4096, '\0');
        {
            std::ifstream in(at("/run/bmcsim/shm/seg16"), std::ios::binary);
            in.read(seg.data(), static_cast<std::streamsize>(seg.size()));
        }
        seg[656] = active ? 1 : 0;
        write("/run/bmcsim/shm/seg16", seg);
    }

    void failCpldPin(unsigned pin) const
    {
        std::string fail(2048, '\0');
        fail[pin] = 1;
        write("/run/bmcsim/cpld/fail", fail);
    }
};

} // namespace bmc::wattgauge::test
