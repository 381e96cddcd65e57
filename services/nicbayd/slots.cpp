/*
 * Turns the JSON slot configuration into slot records, and the records' presence codes into a
 * 16-bit mask. readSlotConfig loads the file up to a size cap and hands the text to
 * parseSlotConfig, which passes the slot list of a matching platform object to fillSlots and
 * carries the next free record index from one object to the next. Reading does not clear the table
 * first: records that are not filled keep what they held. BitMaskPublisher compares a mask with
 * the last one it handed over, so repeated passes over unchanged slots stay quiet.
 */
#include "slots.hpp"

#include <cmath>
#include <cstdarg>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace bmc::nicbayd {

namespace {

using Json = nlohmann::json;

// A slot table is a few hundred bytes; anything far larger is not one.
constexpr std::size_t maxConfigSize = 1 << 20;

void vprint(std::FILE* stream, const char* format, va_list args)
{
    // A null stream drops the line. The flush after a line makes it appear at once, even when the
    // stream is a buffered pipe or file.
    if (stream != nullptr) {
        std::vfprintf(stream, format, args);
        std::fflush(stream);
    }
}

// The value as a whole number in [low, high]; nothing for any other value
// (a fraction, a boolean, a text, a number out of range).
std::optional<int> wholeNumber(const Json& value, long long low, long long high)
{
    long long n = 0;
    // The unsigned test must come first, because is_number_integer() is true for unsigned values
    // too. Comparing before the cast keeps a value above the long long range from turning negative
    // and slipping past the upper limit.
    if (value.is_number_unsigned()) {
        const auto u = value.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(high)) {
            return std::nullopt;
        }
        n = static_cast<long long>(u);
    } else if (value.is_number_integer()) {
        n = value.get<long long>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // The range is checked before the cast, since converting a double that does not fit in
        // long long is undefined. 2.5 fails the trunc comparison, while 3.0 passes as 3.
        if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(low) ||
            d > static_cast<double>(high)) {
            return std::nullopt;
        }
        n = static_cast<long long>(d);
    } else {
        return std::nullopt;
    }
    if (n < low || n > high) {
        return std::nullopt;
    }
    return static_cast<int>(n);
}

// What is wrong with a number read for `key`, for the message.
const char* problemOf(const Json& object, const char* key)
{
    return object.contains(key) ? "is not a whole number 0-255" : "is missing";
}

// The slot entries of one matching platform object into the table from
// record `next` on; returns the next free record.
int fillSlots(SlotTable& table, const Json& slots, int next, int platform, const Printer& print)
{
    // Counts the list's elements from 1, skipped ones included, so messages point at the position
    // in the file; `next` advances only for stored records, which leaves no gaps in the table.
    int entry = 0;
    for (const Json& slot : slots) {
        ++entry;
        print.debug("inside cfgdata\n");
        if (!slot.is_object()) {
            print.error("slot entry %d of planarId %d skipped: not an object\n", entry, platform);
            continue;
        }
        // Fresh for each entry, so a value from the entry before cannot fill in for a missing key.
        // The indexes follow the order of `keys`.
        std::optional<int> values[3];
        static constexpr const char* keys[3] = {"i2cBus", "slIndex", "slotNo"};
        bool complete = true;
        for (int k = 0; k < 3; ++k) {
            const auto it = slot.find(keys[k]);
            if (it != slot.end()) {
                values[k] = wholeNumber(*it, 0, 255);
            }
            if (!values[k]) {
                print.error("slot entry %d of planarId %d skipped: \"%s\" %s\n", entry, platform,
                            keys[k], problemOf(slot, keys[k]));
                complete = false;
                break;
            }
        }
        if (!complete) {
            continue;
        }
        // Tested after the entry's values, and with continue rather than break, so a surplus entry
        // is still checked and reported.
        if (next >= slotCount) {
            print.error("slot entry %d of planarId %d ignored: the table holds %d slots\n", entry,
                        platform, slotCount);
            continue;
        }
        const int i2cBus = *values[0];
        const int slIndex = *values[1];
        const int slotNo = *values[2];
        print.debug("i2cBus : %d ,slIndex : %d ,slotNo : %d\n", i2cBus, slIndex, slotNo);
        SlotRecord& record = table[static_cast<std::size_t>(next)];
        record.i2cBus = i2cBus;
        record.slIndex = slIndex;
        record.slotNo = slotNo;
        // -1 is no 4-bit presence code, so SlotOperations::changed holds for a polled slot until
        // its inventory is recorded.
        record.lastInventoryPresence = -1;
        print.debug("NICBAY[%d] Tallywire[%d] Bus[0x%02x] SlotNum[%d]\n", next, slIndex, i2cBus,
                    slotNo);
        ++next;
    }
    return next;
}

} // namespace

void Printer::error(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    vprint(err, format, args);
    va_end(args);
}

void Printer::debug(const char* format, ...) const
{
    if (!verbose) {
        return;
    }
    va_list args;
    va_start(args, format);
    vprint(out, format, args);
    va_end(args);
}

void Printer::line(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    vprint(out, format, args);
    va_end(args);
}

int parseSlotConfig(SlotTable& table, std::string_view text, int platform, const Printer& print)
{
    // The last argument turns exceptions off: a syntax error gives a discarded value instead of a
    // throw.
    const Json document = Json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) {
        print.error("slot configuration is not valid JSON: no slots read\n");
        return 0;
    }
    int next = 0;
    int index = -1;
    auto visit = [&](const Json& element) {
        ++index;
        if (!element.is_object() || !element.contains("planarId")) {
            return;
        }
        const Json& planar = element.at("planarId");
        if (planar.is_string()) {
            print.debug("planerId is not valid\n");
            return;
        }
        const auto id = wholeNumber(planar, 0, std::numeric_limits<uint16_t>::max());
        if (!id) {
            print.error("platform object %d skipped: \"planarId\" is not a whole number 0-65535\n",
                        index);
            return;
        }
        // Goes through error(), so the id shows without verbose, for other boards as well.
        print.error("platformID = %d\n", *id);
        if (*id != platform) {
            print.debug("planarIdnum %dis not equal to platformId %d\n", *id, platform);
            return;
        }
        const auto slots = element.find("slconfig");
        if (slots == element.end() || !slots->is_array()) {
            print.error("platform object %d skipped: no \"slconfig\" list\n", index);
            return;
        }
        // A second matching object continues where the first stopped: two objects with two slots
        // each fill records 0-1 and 2-3.
        next = fillSlots(table, *slots, next, platform, print);
    };
    // The top level is normally an array of platform objects; an object is
    // walked by its member values, a scalar stands for itself.
    if (document.is_array() || document.is_object()) {
        for (const Json& element : document) {
            visit(element);
        }
    } else {
        visit(document);
    }
    return 0;
}

int readSlotConfig(SlotTable& table, const std::string& path, int platform, const Printer& print)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        print.debug("config file open failed \n");
        return -1;
    }
    std::string text;
    char buffer[4096];
    // The last, short read sets the fail state but still delivers bytes, so gcount() must be
    // tested as well. A 5000-byte file comes as 4096 and then 904 bytes.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > maxConfigSize) {
            print.error("slot configuration %s is larger than %zu bytes: not read\n", path.c_str(),
                        maxConfigSize);
            return -1;
        }
    }
    // End of file and a read error both end the loop; bad() tells them apart, so a partly read
    // text is not parsed.
    if (in.bad()) {
        print.error("slot configuration %s cannot be read\n", path.c_str());
        return -1;
    }
    return parseSlotConfig(table, text, platform, print);
}

uint16_t slotBitMask(const SlotTable& table)
{
    uint16_t mask = 0;
    for (const SlotRecord& record : table) {
        // The lower limit keeps unfilled records (slIndex 0) from shifting by -1. Cards on links 3
        // and 5 give 0x04 | 0x10 = 0x14.
        if (record.presence != noCard && record.slIndex > 0 && record.slIndex <= 16) {
            mask = static_cast<uint16_t>(mask | (1u << (record.slIndex - 1)));
        }
    }
    return mask;
}

void BitMaskPublisher::publishBitMask(uint16_t mask)
{
    // last_ starts at 0, so a first mask of 0 is not delivered.
    if (mask == last_) {
        return;
    }
    // last_ is updated after the delivery: if deliver_ throws, the mask still counts as
    // unpublished and the next call tries it again.
    deliver_(mask);
    print_.error("BitMask Changded: 0x%x\n", mask);
    last_ = mask;
}

} // namespace bmc::nicbayd
