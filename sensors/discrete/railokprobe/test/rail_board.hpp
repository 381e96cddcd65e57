#pragma once

// A simulated board for railokprobe, shared by its tests and its
// benchmark: a board root with the pin map and the rail table, and the
// configuration object the daemon reads.

#include "harness.hpp"

#include <optional>
#include <string>
#include <vector>

namespace bmc::railokprobe::testing {

inline constexpr const char* configIface = "xyz.openbmc_project.Configuration.RailOkProbes";
inline const std::string boardPath = "/xyz/openbmc_project/inventory/system/board/";

// A board root of its own, made the process's path root while it lives:
// the failed-rail register as a CPLD byte, the CPU presence bits and one
// other presence bit, the rail table (none for ""), the simulated CPLD and
// the SEL log.
class Board
{
public:
    explicit Board(const std::string& rails);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Sets a pin through the pin library; false when that fails.
    bool setPin(const std::string& name, int value);
    // Makes every read of the failed-rail register fail (or work again).
    void failRegister(bool failing = true);
    std::vector<std::string> selLines() const;
    const std::string& path() const { return root_.path(); }

private:
    discrete::testing::TempDir root_;
};

// One entry of railokprobes.json.
std::string rail(const std::string& name, int pgNum, int index, const std::string& presence = "");
// railokprobes.json with these entries.
std::string table(const std::vector<std::string>& rails);

// The IPMI description of the rails: voltage, digital discrete, a failure
// (offset 1) logged when it comes and when it goes.
const discrete::testing::FakeProperties& ipmiDescription();

// The configuration object: its Index list (none: no "Index" property)
// and its IPMI description; `listed`: the object mapper knows of it.
void publish(discrete::testing::FakeConfigManager& config, const std::string& path,
             std::optional<discrete::testing::FakeValue> index, bool listed = true);

} // namespace bmc::railokprobe::testing
