// Fuzz target: railokprobes.json as railokprobe reads it, the bytes as the
// file's text. The rails read are those of the file's list, in its order,
// with their SensorName as written, each a name that makes one path
// element; every entry of the list is either read or has its problem, and
// a file that cannot be read as a whole gives nothing.

#include "fuzz_input.hpp"
#include "railokprobe.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto table = bmc::railokprobe::readTable(text);
    if (!table.complete) {
        check(table.rails.empty() && table.gpioLines.empty() && table.problems.size() == 1);
        return 0;
    }
    // Read whole, so the text is a JSON object.
    const auto config = nlohmann::json::parse(text, nullptr, false);
    check(config.is_object());
    const auto rails = config.find("railokprobe");
    const auto gpios = config.find("gpio_definitions");
    const std::size_t railCount = rails == config.end() ? 0 : rails->size();
    const std::size_t gpioCount = gpios == config.end() ? 0 : gpios->size();
    check(table.rails.size() + table.gpioLines.size() + table.problems.size() ==
          railCount + gpioCount);
    // The rails read, in the list's order: each is an entry of the list
    // after the one before it, every value as the entry has it. The
    // earliest such entry is taken (an entry left out for its problem may
    // look like a later one in the values it does have).
    const auto holds = [](const nlohmann::json& entry, const bmc::railokprobe::RailEntry& rail) {
        return entry.is_object() && entry.value("SensorName", nlohmann::json()) == rail.name &&
               entry.value("PGNum", nlohmann::json()) == rail.pgNum &&
               entry.value("Index", nlohmann::json()) == rail.index &&
               (rail.presence ? entry.value("Presence", nlohmann::json()) == *rail.presence
                              : !entry.contains("Presence"));
    };
    std::size_t next = 0;
    for (const auto& rail : table.rails) {
        check(bmc::railokprobe::validName(rail.name));
        while (next < railCount && !holds((*rails)[next], rail)) {
            ++next;
        }
        check(next < railCount);
        ++next;
    }
    return 0;
}
