/*
 * Lays out a temporary root directory that stands in for the board and points BMC_SYSROOT at it.
 * The pin map written on construction is generated from three name tables, and the two CPLD tables
 * later turn a name into the number whose access is to fail. Pins are driven through the pin
 * library, while ADC channels, EEPROMs and buses are files and directories under the root. The
 * variable is process-wide and is unset on destruction, so boards must not overlap in time.
 */
#include "sundry_board.hpp"

#include "sel_log_reader.hpp"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <pinmap/pinmap.hpp>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace bmc::sundryprobe::testing {

namespace {

// Names and numbers as the board's name table has them.
const std::map<std::string, int> cpldPins{
    {"BMC_INTRUDED_COVER_STATUS", 63},
    {"BMC_INTRUDED_COVER_LATCH_CLEAR", 64},
    {"ID_BTN_AS_PWRBTN_HOLD_15_SEC", 90},
    {"DIMM_VR_SHORT_DET", 128},
    {"INTRUSION_CABLE_DET_N", 129},
    {"KAVO_TYPE_1", 130},
    {"KAVO_TYPE_0", 131},
    {"LFT_CP_PRES_N", 135},
    {"RGT_CP_PRES_N", 137},
    {"TPM_MODULE_PRES_N", 142},
    {"FRONT_VGA_CBL_PRES_N", 144},
    {"SERIAL_PECI_PRESENT", 317},
    {"FAILSAFE", 335},
    {"MODULAR_KAVO_TYPE_1", 453},
    {"MODULAR_KAVO_TYPE_0", 454},
    {"LOM_PRES_N", 797},
    {"VGA_CBL_PRES", 1310},
};
const std::map<std::string, int> cpldGroups{
    {"KAVO_PRES", 1802},
    {"RIO_1_GSB", 1858},
    {"OCP1_PWR_EN", 1885},
    {"OCP1_PRSNT", 1887},
};
const std::map<std::string, int> gpioPins{
    {"FM_MUX_SEL0_N", 64},
    {"FM_MUX_SEL1_N", 65},
    {"CMOS_BAT_MEAS_EN", 66},
};

// Joins the tables into one JSON array. CPLD names gain an MM_ prefix that the tables lack, and
// groups differ from single pins by byteAccess 2 instead of 0: KAVO_PRES comes out as MM_KAVO_PRES
// with pin-num 1802.
std::string pinMap()
{
    std::ostringstream out;
    out << "[\n";
    const char* sep = "";
    for (const auto& [name, n] : gpioPins) {
        out << sep << R"(  {"pin-name": ")" << name << R"(", "pin-control-type": "gpio", )"
            << R"("pin-num": )" << n << "}";
        // Set in this loop alone, so the two loops below depend on gpioPins having at least one
        // entry to get their commas.
        sep = ",\n";
    }
    for (const auto& [name, n] : cpldPins) {
        out << sep << R"(  {"pin-name": "MM_)" << name << R"(", "pin-control-type": "cpld", )"
            << R"("pin-num": )" << n << R"(, "byteAccess": 0})";
    }
    for (const auto& [name, n] : cpldGroups) {
        out << sep << R"(  {"pin-name": "MM_)" << name << R"(", "pin-control-type": "cpld", )"
            << R"("pin-num": )" << n << R"(, "byteAccess": 2})";
    }
    out << "\n]\n";
    return out.str();
}

} // namespace

int cpldNumber(const std::string& name)
{
    if (auto it = cpldPins.find(name); it != cpldPins.end()) {
        return it->second;
    }
    if (auto it = cpldGroups.find(name); it != cpldGroups.end()) {
        return it->second;
    }
    throw std::invalid_argument("no CPLD pin " + name);
}

Board::Board()
{
    root_.write("usr/share/libpinmap/configurations/pin-mapping.json", pinMap());
    ::setenv("BMC_SYSROOT", root_.path().c_str(), 1);
}

Board::~Board()
{
    ::unsetenv("BMC_SYSROOT");
}

bool Board::setPin(const std::string& name, int value)
{
    // The name goes to the library unchanged, unlike in fail(), which looks it up in the tables
    // and so takes it without the MM_ prefix.
    return BMC_WriteToPin(name.c_str(), value, nullptr) == 0;
}

bool Board::setGroup(const std::string& name, int value)
{
    return BMC_WriteToGroup(name.c_str(), value) == 0;
}

int Board::pin(const std::string& name)
{
    return BMC_ReadPin(name.c_str());
}

void Board::fail(const std::string& name, bool failing)
{
    discrete::testing::failCpldNumber(root_.path(), cpldNumber(name), failing);
}

void Board::adc(unsigned channel, const std::optional<std::string>& text)
{
    const std::string rel =
        "sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(channel) + "_raw";
    if (text) {
        root_.write(rel, *text);
    } else {
        // Removing a file that is not there is no error, so a channel can be cleared twice.
        std::filesystem::remove(root_.path() + "/" + rel);
    }
}

void Board::eeprom(int bus, int address, int offsetBytes, int size, int sel0, int sel1,
                   const std::string& memory)
{
    // An 8-bit address needs four characters and the terminator: 0xA0 gives 0xa0.json for the
    // description and 0xa0.mem for the contents.
    char name[8];
    std::snprintf(name, sizeof name, "0x%02x", address);
    const std::string dir = "run/bmcsim/i2c/" + std::to_string(bus) + "/";
    root_.write(dir + name + ".json",
                R"({"type": "eeprom", "offset_bytes": )" + std::to_string(offsetBytes) +
                    R"(, "size": )" + std::to_string(size) + R"(, "pins": {"FM_MUX_SEL0_N": )" +
                    std::to_string(sel0) + R"(, "FM_MUX_SEL1_N": )" + std::to_string(sel1) + "}}");
    root_.write(dir + name + ".mem", memory);
}

void Board::bus(int number)
{
    std::filesystem::create_directories(root_.path() + "/run/bmcsim/i2c/" + std::to_string(number));
}

std::vector<std::string> Board::selLines() const
{
    return discrete::testing::selLines(root_.path());
}

bool Board::exists(const std::string& path) const
{
    return std::filesystem::exists(root_.path() + path);
}

std::string Board::read(const std::string& path) const
{
    // Drops the leading slash to make the path relative to the root; an empty path makes substr
    // throw.
    return root_.read(path.substr(1));
}

} // namespace bmc::sundryprobe::testing
