/*
 * Lays out a temporary board root on disk and points the process at it, so that the pin library
 * and the daemon work against simulated hardware. The text of the rail table is put together from
 * single entries and handed to the board, while the configuration object with the Index list is
 * published separately over D-Bus. A rail gets a sensor only when both sides agree: its entry in
 * the file and its index on the bus.
 */
#include "rail_board.hpp"

#include "sel_log_reader.hpp"

#include <cstdlib>
#include <pinmap/pinmap.hpp>

namespace bmc::railokprobe::testing {

namespace {

constexpr const char* pinMap = R"([
  {"pin-name": "VRX_PG_FAIL_FLAG", "pin-control-type": "cpld", "pin-num": 1900, "byteAccess": 1},
  {"pin-name": "MM_CPU1_PRES_N", "pin-control-type": "cpld", "pin-num": 223, "byteAccess": 0},
  {"pin-name": "MM_CPU2_PRES_N", "pin-control-type": "cpld", "pin-num": 222, "byteAccess": 0},
  {"pin-name": "MM_CPU3_PRES_N", "pin-control-type": "cpld", "pin-num": 221, "byteAccess": 0},
  {"pin-name": "MM_CPU4_PRES_N", "pin-control-type": "cpld", "pin-num": 220, "byteAccess": 0},
  {"pin-name": "MM_TPM_MODULE_PRES_N", "pin-control-type": "cpld", "pin-num": 143, "byteAccess": 0}
])";

// The CPLD number of VRX_PG_FAIL_FLAG: the CPLD name table's, which the
// pin library takes over the map's "pin-num".
constexpr int failFlagNumber = 768;

} // namespace

Board::Board(const std::string& rails)
{
    root_.write("usr/share/libpinmap/configurations/pin-mapping.json", pinMap);
    // An empty string writes no file at all, which is how a test gets the case of a missing table.
    if (!rails.empty()) {
        root_.write("usr/share/sensors/configurations/railokprobes.json", rails);
    }
    ::setenv("BMC_SYSROOT", root_.path().c_str(), 1);
    // Zero is the number of no rail in the tests' tables, so the rails start good. The path root
    // has to be set before this write.
    setPin("VRX_PG_FAIL_FLAG", 0);
}

Board::~Board()
{
    ::unsetenv("BMC_SYSROOT");
}

bool Board::setPin(const std::string& name, int value)
{
    return BMC_WriteToPin(name.c_str(), value, nullptr) == 0;
}

void Board::failRegister(bool failing)
{
    // Works on the CPLD number and not on the pin name, hence the constant instead of the map's
    // 1900.
    discrete::testing::failCpldNumber(root_.path(), failFlagNumber, failing);
}

std::vector<std::string> Board::selLines() const
{
    return discrete::testing::selLines(root_.path());
}

std::string rail(const std::string& name, int pgNum, int index, const std::string& presence)
{
    std::string entry = R"({"SensorName": ")" + name + R"(", "PGNum": )" + std::to_string(pgNum) +
                        R"(, "Index": )" + std::to_string(index);
    // Without a presence pin the key is left out, not written empty: rail("A", 1, 1) gives
    // {"SensorName": "A", "PGNum": 1, "Index": 1}.
    if (!presence.empty()) {
        entry += R"(, "Presence": ")" + presence + "\"";
    }
    return entry + "}";
}

std::string table(const std::vector<std::string>& rails)
{
    std::string out = R"({"gpio_definitions": [{"name": "VRX_PG_FAIL_FLAG", "pin": 7, )"
                      R"("direction": "in"}], "railokprobe": [)";
    for (size_t i = 0; i < rails.size(); ++i) {
        out += (i ? ", " : "") + rails[i];
    }
    return out + "]}";
}

const discrete::testing::FakeProperties& ipmiDescription()
{
    static const discrete::testing::FakeProperties ipmi{
        {"SensorType", uint64_t{0x02}},        {"EventType", uint64_t{0x03}},
        {"EntityID", uint64_t{0x07}},          {"AssertionMask", uint64_t{0x0002}},
        {"DeassertionMask", uint64_t{0x0002}}, {"ReadingMask", uint64_t{0x0003}},
    };
    return ipmi;
}

void publish(discrete::testing::FakeConfigManager& config, const std::string& path,
             std::optional<discrete::testing::FakeValue> index, bool listed)
{
    discrete::testing::FakeProperties main{{"Name", std::string("RailOkProbes")}};
    if (index) {
        main["Index"] = *index;
    }
    config.addInterface(path, configIface, main, listed);
    config.addInterface(path, std::string(configIface) + ".Properties0", ipmiDescription(), listed);
}

} // namespace bmc::railokprobe::testing
