/*
 * Loads the parameter file into fixed tables and answers lookups from them by planar id. The
 * constructor runs the two readers in turn, each parsing the file afresh through the object's own
 * stream, and throws if either fails, so a finished object holds the results of both. The
 * connector reader keeps only entries for the planar it was given, while the threshold reader
 * keeps those of every planar plus a default. Lookups never touch the file: they scan the tables
 * and return pointers into them, so running a reader again changes what earlier pointers show.
 */
#include "bpparms.hpp"

#include "boardroot/boardroot.hpp"
#include "bplog.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;

// The parsed file; a syntax error gives a discarded document, in which no
// entry is found. The integer -1 is thrown when the file cannot be opened.
json readFile(BpParms& stream)
{
    // The stream is the BpParms object itself, and opening one that is already open fails. Each
    // reader must therefore close it before the next one starts.
    stream.open(bmc::rooted(bpParmsFile));
    if (!stream.is_open()) {
        BP_ERROR("%s open failed", bpParmsFile);
        throw -1;
    }
    // The cast selects the library's stream input for the derived class; the last argument turns
    // parse exceptions off.
    return json::parse(static_cast<std::istream&>(stream), nullptr, false);
}

// The value of `key` as a T. A boolean counts as 0 or 1; a number outside
// T's range or with a fraction is a type error, as any other type is.
template <typename T>
T number(const json& value, const char* key)
{
    using limits = std::numeric_limits<T>;
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (!value.is_number()) {
        return value.get<T>(); // the library's own type error
    }
    bool fits = false;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The range is tested before the conversion, which would be undefined outside it. As an
        // int8_t, 85.0 passes, while 85.5 and 200.0 do not.
        fits = d >= limits::min() && d <= limits::max() && d == std::trunc(d);
    } else if (value.is_number_unsigned()) {
        // Compared as unsigned, since a value above INT64_MAX read as int64_t would turn negative.
        fits = value.get<uint64_t>() <= static_cast<uint64_t>(limits::max());
    } else {
        const int64_t i = value.get<int64_t>();
        fits = i >= limits::min() && i <= limits::max();
    }
    if (!fits) {
        // Derives from std::exception, so the readers catch it and refuse the whole file.
        throw std::domain_error(
            "type must be a whole number from " + std::to_string(+limits::min()) + " to " +
            std::to_string(+limits::max()) + ", but " + key + " is " + value.dump());
    }
    return value.is_number_float() ? static_cast<T>(value.get<double>())
                                   : static_cast<T>(value.get<int64_t>());
}

void fillThresholds(BpNvmeThreshT& t, const json& thresholds)
{
    t.criticalHigh = number<int8_t>(thresholds.at("criticalHigh"), "criticalHigh");
    t.warningHigh = number<int8_t>(thresholds.at("warningHigh"), "warningHigh");
    t.maxValue = number<int8_t>(thresholds.at("maxValue"), "maxValue");
    t.minValue = number<int8_t>(thresholds.at("minValue"), "minValue");
    // Set last: at() and number() throw on a missing or unsuitable entry, and a record left half
    // filled must not be marked valid.
    t.valid = 1;
}

} // namespace

BpParms::BpParms(uint8_t planarId)
{
    // The thresholds are read only if the connectors were. Throwing here means no object exists,
    // so no lookup can see partly loaded tables.
    if (i2c_read_info(planarId) != 0 || nvme_read_temp_thresh() != 0) {
        throw -1;
    }
}

int BpParms::i2c_read_info(int planarId)
{
    BP_DEBUG("read I2C info from JSON config file");
    // Zeroing clears the used and init marks, which the lookups rely on to tell filled records
    // from empty ones.
    std::memset(platforms_, 0, sizeof platforms_);
    std::memset(default_, 0, sizeof default_);
    const json doc = readFile(*this);
    try {
        // Counts stored records, not entries seen, so skipped entries take no room in the table.
        int j = 0;
        for (const json& entry : doc) {
            if (j == bpMaxPlanars) {
                BP_DEBUG("reached max planar config: %d", bpMaxPlanars);
                break;
            }
            // The key must be known to exist before the [] below, which on a constant document
            // does not check for it.
            if (!entry.is_object() || !entry.contains("planarId")) {
                continue;
            }
            const json& id = entry["planarId"];
            if (id.is_string()) {
                BP_DEBUG("planerId is not valid");
                continue;
            }
            // Converted before it is compared, so an id such as 70000 refuses the file even when
            // it belongs to another planar.
            const uint16_t num = number<uint16_t>(id, "planarId");
            if (num != planarId) {
                BP_DEBUG("planarIdnum: %d is not equal to planar_id:%d", num, planarId);
                continue;
            }
            BpPlatformCfgT& record = platforms_[j];
            record.planarId = num;
            // Unlike [], at() throws when the entry is missing, which makes a matching planar
            // without connectors an error.
            const json& pouts = entry.at("/bpi2cCfg"_json_pointer);
            if (!pouts.is_array()) {
                throw std::domain_error(std::string("type must be array, but bpi2cCfg is ") +
                                        pouts.type_name());
            }
            // This bound is what keeps k inside record.cfg in the loop below; 12 entries fit, 13
            // refuse the file.
            if (pouts.size() > bpMaxPouts) {
                BP_ERROR("planar %d has %zu bpi2cCfg entries, no more than %d fit", num,
                         pouts.size(), bpMaxPouts);
                close();
                return -1;
            }
            int k = 0;
            for (const json& element : pouts) {
                BpI2cCfgT& slot = record.cfg[k++];
                slot.pout = number<uint8_t>(element.at("pout"), "pout");
                slot.bus = number<uint8_t>(element.at("bus"), "bus");
                slot.speed = number<uint8_t>(element.at("speed"), "speed");
                slot.sepAddr = bpSepAddr;
                slot.nvmeAddr = bpNvmeAddr;
                slot.init = 1;
                slot.offsetSize = bpOffsetSize;
            }
            // Marked only after all its connectors were converted, so the lookups pass over a
            // record abandoned midway.
            record.used = 1;
            ++j;
        }
    } catch (const std::exception& e) {
        BP_DEBUG("parsing config file %s", e.what());
        close();
        return -1;
    }
    close();
    return 0;
}

int BpParms::nvme_read_temp_thresh()
{
    BP_DEBUG("read nvme info from JSON config file");
    std::memset(nvme_, 0, sizeof nvme_);
    std::memset(&nvmeDefault_, 0, sizeof nvmeDefault_);
    const json doc = readFile(*this);
    try {
        int j = 0;
        for (const json& entry : doc) {
            if (j == bpMaxNvme) {
                BP_DEBUG("reached max planar config: %d", bpMaxNvme);
                break;
            }
            // An entry without thresholds is skipped here, not refused, so a planar may list
            // connectors alone.
            if (!entry.is_object() || !entry.contains("planarId") ||
                !entry.contains("nvmeThreshold")) {
                continue;
            }
            const json& id = entry["planarId"];
            if (id.is_string()) {
                const std::string name = id.get<std::string>();
                if (name == "default") {
                    BP_DEBUG("default nvme config found");
                    // Kept apart from the table and not counted in j. If several defaults are
                    // given, the last one stands.
                    fillThresholds(nvmeDefault_, entry["nvmeThreshold"]);
                } else {
                    BP_DEBUG("planarIdstr: %s, not default", name.c_str());
                }
                continue;
            }
            nvme_[j].planarId = number<uint16_t>(id, "planarId");
            // Filled in place, with used set only afterwards; j moves on last, so records stay
            // packed from index 0.
            fillThresholds(nvme_[j].thresh, entry["nvmeThreshold"]);
            nvme_[j].used = 1;
            ++j;
        }
    } catch (const std::exception& e) {
        BP_DEBUG("error: parsing config file %s", e.what());
        close();
        return -1;
    }
    close();
    return 0;
}

BpI2cCfgT* BpParms::i2c_find_platform_data(int planarId)
{
    BP_DEBUG("check platform config");
    for (auto& p : platforms_) {
        if (p.used != 0 && p.planarId == planarId) {
            // Gives the first of bpMaxPouts slots, unused ones included, so the caller must check
            // init. With duplicate planar ids the first record wins.
            return p.cfg;
        }
    }
    return nullptr;
}

int BpParms::i2c_platform_id_match(int planarId)
{
    BP_DEBUG("check platform config");
    for (const auto& p : platforms_) {
        if (p.used != 0 && p.planarId == planarId) {
            return 1;
        }
    }
    return 0;
}

BpI2cCfgT* BpParms::i2c_get_info(int planarId, int pout)
{
    BpI2cCfgT* slots = i2c_find_platform_data(planarId);
    if (slots == nullptr) {
        BP_DEBUG("platform ID cfg not found, check default");
        slots = default_;
    }
    for (int k = 0; k < bpMaxPouts; ++k) {
        if (slots[k].pout != pout) {
            continue;
        }
        // An unused slot is all zero and so matches pout 0; init tells it from a real connector 0.
        // Slots are filled from the front, so no used one can follow and the search ends.
        if (slots[k].init == 0) {
            break;
        }
        BP_DEBUG("found i2c config for pout %d", pout);
        return &slots[k];
    }
    BP_ERROR("no i2c config found for specified platformID %d pout %d", planarId, pout);
    return nullptr;
}

BpNvmeThreshT* BpParms::nvme_get_temp_thresh(int planarId)
{
    BpNvmeThreshT* thresh = nullptr;
    for (auto& n : nvme_) {
        if (n.used != 0 && n.planarId == planarId) {
            thresh = &n.thresh;
            break;
        }
    }
    if (thresh == nullptr) {
        BP_DEBUG("platform ID cfg not found, check default");
        thresh = &nvmeDefault_;
    }
    // Also covers the fallback: valid is still 0 in the default when the file gave none, and the
    // lookup then returns null.
    if (thresh->valid != 0) {
        BP_DEBUG("found nvme threshold config");
        return thresh;
    }
    BP_ERROR("no nvme threshold json config found for specified platformID %d", planarId);
    return nullptr;
}
