#include "vrconfig.hpp"

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "powerpelma.h"
#include "sensorutil/hex.hpp"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace bmc::wattgauge {

namespace {

constexpr int logSource = 100;

using Json = nlohmann::ordered_json;

// A JSON number that is a whole number in 0-`high` (5 and 5.0 alike).
int64_t wholeNumber(const Json& value, int64_t high, const char* what)
{
    if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(high)) {
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && d >= 0 && d <= static_cast<double>(high)) {
            return static_cast<int64_t>(d);
        }
    }
    throw std::runtime_error(std::string(what) + " " + value.dump() + " is not a whole number 0-" +
                             std::to_string(high));
}

// A string holding a hexadecimal byte, with or without a 0x prefix, as the
// configuration tables write them; a number past 0xFF is refused, not cut.
uint8_t hexByte(const Json& value, const char* what)
{
    if (!value.is_string()) {
        throw std::runtime_error(std::string(what) + " " + value.dump() + " is not a string");
    }
    const auto number = bmc::sensorutil::parseHex(value.get_ref<const std::string&>(), 8);
    if (!number) {
        throw std::runtime_error(std::string(what) + " " + value.dump() + " " + number.error);
    }
    return static_cast<uint8_t>(number.value);
}

// The record's planar type; none, reported, for a planarId that is no whole
// number 0-65535 (no planar type could be it: 70000 is not 4464).
std::optional<int64_t> planarIdOf(const Json& id)
{
    try {
        return wholeNumber(id, 65535, "planarId");
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s: record skipped: %s\n", "ParseVrCfgData", e.what());
        return std::nullopt;
    }
}

int fillTable(const Json& record, VrTable table)
{
    const Json& entries = record.at(Json::json_pointer("/vri2cCfg"));
    if (!entries.is_array()) {
        throw std::runtime_error("vri2cCfg is not an array");
    }
    std::size_t i = 0;
    for (const Json& entry : entries) {
        if (i == table.size()) {
            break; // only the first twelve regulators are monitored
        }
        if (!entry.is_object()) {
            throw std::runtime_error("vri2cCfg entry " + entry.dump() + " is not an object");
        }
        // An entry is stored whole or not at all.
        VrI2cInfo vr{};
        vr.bus = static_cast<uint8_t>(wholeNumber(entry.at("bus"), 255, "bus"));
        vr.address = hexByte(entry.at("address"), "address");
        vr.cmd = hexByte(entry.at("cmd"), "cmd");
        table[i++] = vr;
        wattsuite_logger(6, logSource, "%s: bus : %d ,address : %d, pmbuscmd:%d\n",
                         "ParseVrCfgData", vr.bus, vr.address, vr.cmd);
    }
    return 0;
}

} // namespace

int parseVrConfig(std::string_view text, uint16_t planarType, VrTable table)
{
    try {
        const Json document = Json::parse(text.begin(), text.end());
        for (const Json& record : document) {
            if (!record.is_object()) {
                continue;
            }
            const auto id = record.find("planarId");
            if (id == record.end() || id->is_string()) {
                continue;
            }
            const auto planarId = planarIdOf(*id);
            if (!planarId) {
                continue; // another platform's record cannot be ours
            }
            if (*planarId != planarType) {
                wattsuite_logger(6, logSource, "%s:platform_Id: %d is not equal to planar_id :%d ",
                                 "ParseVrCfgData", static_cast<int>(*planarId),
                                 static_cast<int>(planarType));
                continue;
            }
            return fillTable(record, table);
        }
        return -1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parsing config file: %s\n", e.what());
        return -1;
    }
}

int ParseVrCfgData(uint16_t planarType, VrTable table)
{
    std::string text;
    try {
        auto in = bmc::readTextFile(bmc::rooted(vrConfigFile));
        if (!in) {
            wattsuite_logger(6, logSource, "%s  vr config file open failed \n", "ParseVrCfgData");
            return -1;
        }
        text = std::move(*in);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parsing config file: %s\n", e.what());
        return -1;
    }
    return parseVrConfig(text, planarType, table);
}

} // namespace bmc::wattgauge
