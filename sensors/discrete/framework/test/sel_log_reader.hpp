#pragma once

// The SEL entries the event log wrote under a board root: one line each,
// the 16 record bytes in hex, the sensor name and the sensor path.

#include "discrete/sel_log.hpp"

#include <string>
#include <vector>

namespace bmc::discrete::testing {

struct SelEntry
{
    SelRecord record{};
    std::string name;
    std::string path;
};

// The entries of <root>/var/log/ipmi_sel, oldest first; none when the log
// does not exist.
std::vector<SelEntry> selEntries(const std::string& root);

// The same entries as the log's lines.
std::vector<std::string> selLines(const std::string& root);

} // namespace bmc::discrete::testing
