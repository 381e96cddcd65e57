// Fuzz target: railokprobes.json as railokprobe reads it, the bytes as the
// file's text. The rails read are those of the file's list, in its order,
// with their SensorName as written; a table read through has every one of
// them, and no rail number is above 65535.

#include "fuzz_input.hpp"
#include "railokprobe.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto table = railokprobe::readTable(text);
    if (table.rails.empty() && table.gpioLines.empty()) {
        return 0;
    }
    // Something was read, so the text is a JSON object.
    const auto config = nlohmann::json::parse(text, nullptr, false);
    check(config.is_object());
    const auto rails = config.find("railokprobe");
    if (table.rails.empty()) {
        return 0;
    }
    check(rails != config.end() && rails->is_array());
    check(table.rails.size() <= rails->size());
    if (table.complete) {
        check(table.rails.size() == rails->size());
    }
    for (std::size_t i = 0; i < table.rails.size(); ++i) {
        const auto& rail = (*rails)[i];
        check(rail.at("SensorName") == table.rails[i].name);
        check(rail.at("PGNum") == table.rails[i].pgNum);
        check(rail.contains("Presence") == table.rails[i].presence.has_value());
    }
    return 0;
}
