/*
 * Turns the SEL log under a board root back into records: selLines collects the raw lines, and
 * selEntries splits each at whitespace and decodes the first field.
 */
#include "sel_log_reader.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bmc::discrete::testing {

std::vector<std::string> selLines(const std::string& root)
{
    std::vector<std::string> lines;
    std::ifstream in(root + "/var/log/ipmi_sel");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<SelEntry> selEntries(const std::string& root)
{
    std::vector<SelEntry> out;
    for (const auto& line : selLines(root)) {
        std::istringstream fields(line);
        std::string hex;
        SelEntry e;
        fields >> hex >> e.name >> e.path;
        // Checked before decoding so that substr stays in range: 16 bytes need exactly 32 digits.
        // A blank line leaves hex empty and so throws too.
        if (hex.size() != 2 * e.record.size()) {
            throw std::runtime_error("bad SEL line: " + line);
        }
        for (size_t i = 0; i < e.record.size(); ++i) {
            e.record[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        }
        out.push_back(std::move(e));
    }
    return out;
}

} // namespace bmc::discrete::testing
