#include "boardroot/boardroot.hpp"
#include "cpld_name_table.hpp"
#include "pin_map_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

std::vector<PinChannelMapping> pin_channel_mapping;

namespace pinmap {

namespace {

using nlohmann::json;

// A value of the document that cannot be stored, and why.
struct ContentError
{
    std::string why;
};

// "pin-num", "byteAccess" and "event-type" are numbers; a boolean counts as
// 0 or 1 and a fraction is cut toward zero. Values outside [lo, hi] are
// refused rather than wrapped into some other pin.
int64_t integerIn(const json& element, const char* key, int64_t lo, int64_t hi)
{
    const json& value = element.at(key);
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(hi)) {
            throw ContentError{std::string("\"") + key + "\" is out of range"};
        }
        return static_cast<int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v < lo || v > hi) {
            throw ContentError{std::string("\"") + key + "\" is out of range"};
        }
        return v;
    }
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        // Both bounds are exactly representable as doubles here.
        if (!std::isfinite(v) || v < static_cast<double>(lo) || v > static_cast<double>(hi)) {
            throw ContentError{std::string("\"") + key + "\" is out of range"};
        }
        return static_cast<int64_t>(v);
    }
    throw ContentError{std::string("\"") + key + "\" is not a number"};
}

int32_t int32Of(const json& element, const char* key)
{
    return static_cast<int32_t>(integerIn(element, key, std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max()));
}

const std::string& textOf(const json& element, const char* key)
{
    const json& value = element.at(key);
    if (!value.is_string()) {
        throw ContentError{std::string("\"") + key + "\" is not a string"};
    }
    return value.get_ref<const std::string&>();
}

PinChannelMapping entryOf(const json& element)
{
    if (!element.is_object()) {
        throw ContentError{"not an object"};
    }
    for (const char* key : {"pin-name", "pin-control-type", "pin-num"}) {
        if (!element.contains(key)) {
            throw ContentError{std::string("\"") + key + "\" is missing"};
        }
    }
    PinChannelMapping entry;
    entry.pin_name = std::string{normalise(textOf(element, "pin-name"))};
    if (entry.pin_name.empty()) {
        // No lookup could ever find it: every query names something.
        throw ContentError{"the name is empty without \"MM_\" and \"_N\""};
    }
    entry.pin_control_type = textOf(element, "pin-control-type");
    entry.pin_num = int32Of(element, "pin-num");
    entry.access_type = element.contains("byteAccess") ? int32Of(element, "byteAccess") : -1;
    if (element.contains("event-type")) {
        // Only the low 8 bits of the event type are kept.
        const int64_t type = integerIn(element, "event-type", std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<uint32_t>::max());
        entry.event_type = static_cast<uint8_t>(static_cast<uint64_t>(type) & 0xffU);
    }
    return entry;
}

// "entry 3 (\"MM_CPU1_PRES_N\")" or "entry \"key\"": where a content error
// is, for the message.
std::string entryLabel(const std::string& position, const json& element)
{
    std::string label = "entry " + position;
    if (element.is_object()) {
        const auto name = element.find("pin-name");
        if (name != element.end() && name->is_string()) {
            label += " (" + name->dump() + ")";
        }
    }
    return label;
}

// Steps of one numbering pass, given the first non-gpio entry of each name:
// the same effect as numberingStep for each row, without the scans.
void numberRows(std::vector<PinChannelMapping>& map, int firstRow, int lastRow)
{
    std::unordered_map<std::string_view, std::size_t> firstOther;
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (map[i].pin_control_type != "gpio") {
            firstOther.try_emplace(map[i].pin_name, i);
        }
    }
    // Every gpio entry before the furthest point a scan reached is flagged.
    std::size_t reach = 0;
    for (int row = firstRow; row <= lastRow; ++row) {
        const auto it = firstOther.find(normalise(cpld_name_table[row]));
        if (it == firstOther.end()) {
            reach = map.size();
            continue;
        }
        PinChannelMapping& entry = map[it->second];
        if (entry.pin_num == row) {
            entry.pin_match = true;
        } else {
            entry.pin_num = row;
        }
        entry.name_match = true;
        reach = std::max(reach, it->second);
    }
    for (std::size_t i = 0; i < reach; ++i) {
        if (map[i].pin_control_type == "gpio") {
            map[i].name_match = true;
            map[i].pin_match = true;
        }
    }
}

std::atomic<bool> loaded{false};
// Serialises the first load and the numbering functions that write the map.
std::mutex writeMutex;

NameIndex& lookupIndex()
{
    // Never destroyed: a detached event or callback thread may still look a
    // name up while the process exits.
    static NameIndex& index = *new NameIndex;
    return index;
}

} // namespace

std::string_view normalise(std::string_view name)
{
    if (name.starts_with("MM_")) {
        name.remove_prefix(3);
    }
    if (name.ends_with("_N")) {
        name.remove_suffix(2);
    }
    return name;
}

ReadResult parsePinMapping(std::string_view text, std::vector<PinChannelMapping>& entries,
                           std::string* why)
{
    std::vector<PinChannelMapping> read;
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& e) {
        if (why != nullptr) {
            *why = std::string("not JSON: ") + e.what();
        }
        return ReadResult::parseFailed;
    }
    // An array gives its elements, an object its member values in key
    // order, null nothing.
    std::size_t index = 0;
    for (auto it = document.begin(); it != document.end(); ++it, ++index) {
        std::string problem;
        try {
            read.push_back(entryOf(*it));
            continue;
        } catch (const ContentError& e) {
            problem = e.why;
        } catch (const json::exception& e) {
            problem = e.what();
        }
        if (why != nullptr) {
            const std::string position =
                document.is_object() ? json(it.key()).dump() : std::to_string(index);
            *why = entryLabel(position, *it) + ": " + problem;
        }
        return ReadResult::parseFailed;
    }
    entries.insert(entries.end(), std::make_move_iterator(read.begin()),
                   std::make_move_iterator(read.end()));
    return ReadResult::ok;
}

ReadResult readPinMapping(const std::string& path, std::vector<PinChannelMapping>& entries,
                          std::string* why)
{
    // Only a regular file is read: a FIFO would block the first pin
    // operation for ever, a directory or a device is no pin map.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return ReadResult::openFailed;
    }
    const std::unique_ptr<const int, void (*)(const int*)> closer{
        &fd, [](const int* f) { ::close(*f); }};
    struct stat st
    {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return ReadResult::openFailed;
    }
    std::string text;
    std::string buffer(65536, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            text.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            if (why != nullptr) {
                *why = std::string("cannot read: ") + std::strerror(errno);
            }
            return ReadResult::parseFailed;
        }
    }
    return parsePinMapping(text, entries, why);
}

bool numberingStep(std::vector<PinChannelMapping>& map, std::string_view name, int number)
{
    for (PinChannelMapping& entry : map) {
        if (entry.pin_control_type == "gpio") {
            entry.name_match = true;
            entry.pin_match = true;
            continue;
        }
        if (entry.pin_name == name) {
            if (entry.pin_num == number) {
                entry.pin_match = true;
            } else {
                entry.pin_num = number;
            }
            entry.name_match = true;
            return true;
        }
    }
    return false;
}

void numberPinRows(std::vector<PinChannelMapping>& map)
{
    numberRows(map, firstPinRow, lastPinRow);
}

void numberGroupRows(std::vector<PinChannelMapping>& map)
{
    numberRows(map, firstGroupRow, lastGroupRow);
}

void NameIndex::build(const std::vector<PinChannelMapping>& map)
{
    first_.clear();
    first_.reserve(map.size());
    for (std::size_t i = 0; i < map.size(); ++i) {
        first_.try_emplace(map[i].pin_name, i);
    }
    size_ = map.size();
}

std::size_t NameIndex::find(const std::vector<PinChannelMapping>& map,
                            std::string_view normalisedName) const
{
    // A hit is checked against the map; a miss, rare and reported by every
    // caller, is confirmed by the scan.
    if (map.size() == size_) {
        const auto it = first_.find(normalisedName);
        if (it != first_.end() && map[it->second].pin_name == normalisedName) {
            return it->second;
        }
    }
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (map[i].pin_name == normalisedName) {
            return i;
        }
    }
    return npos;
}

int loadPinMapping()
{
    if (loaded.load(std::memory_order_acquire)) {
        return 0;
    }
    std::lock_guard lock{writeMutex};
    if (loaded.load(std::memory_order_relaxed)) {
        return 0;
    }
    const std::size_t before = pin_channel_mapping.size();
    try {
        std::vector<PinChannelMapping> entries;
        std::string why;
        switch (readPinMapping(bmc::rooted(pinMappingFile), entries, &why)) {
            case ReadResult::openFailed:
                std::fputs("gpiochannelFile open failed \n", stderr);
                return -1;
            case ReadResult::parseFailed:
                std::fputs("Error parsing config file\n", stderr);
                std::fprintf(stderr, "%s: %s\n", pinMappingFile, why.c_str());
                return -1;
            case ReadResult::ok:
                break;
        }
        pin_channel_mapping.insert(pin_channel_mapping.end(),
                                   std::make_move_iterator(entries.begin()),
                                   std::make_move_iterator(entries.end()));
        numberPinRows(pin_channel_mapping);
        numberGroupRows(pin_channel_mapping);
        lookupIndex().build(pin_channel_mapping);
    } catch (const std::exception&) {
        // Out of memory while reading: the document could not be read, and
        // what was appended goes again so that a retry does not add twice.
        pin_channel_mapping.erase(pin_channel_mapping.begin() + static_cast<std::ptrdiff_t>(before),
                                  pin_channel_mapping.end());
        std::fputs("Error parsing config file\n", stderr);
        return -1;
    }
    loaded.store(true, std::memory_order_release);
    return 0;
}

const PinChannelMapping* findPinMapping(const char* name)
{
    if (loadPinMapping() != 0 || name == nullptr) {
        return nullptr;
    }
    const std::size_t i = lookupIndex().find(pin_channel_mapping, normalise(name));
    return i == NameIndex::npos ? nullptr : &pin_channel_mapping[i];
}

} // namespace pinmap

bool validate_pin_mapping(std::string& name, int number)
{
    if (pinmap::loadPinMapping() != 0) {
        return false;
    }
    std::lock_guard lock{pinmap::writeMutex};
    return pinmap::numberingStep(pin_channel_mapping, name, number);
}

void cpld_pin_number_mapping()
{
    if (pinmap::loadPinMapping() != 0) {
        return;
    }
    std::lock_guard lock{pinmap::writeMutex};
    pinmap::numberPinRows(pin_channel_mapping);
}

void cpld_group_number_mapping()
{
    if (pinmap::loadPinMapping() != 0) {
        return;
    }
    std::lock_guard lock{pinmap::writeMutex};
    pinmap::numberGroupRows(pin_channel_mapping);
}

extern "C" void displayGPIOChannelFile(void)
{
    if (pinmap::loadPinMapping() != 0) {
        std::fputs("parsing failed\n", stdout);
        return;
    }
    for (const PinChannelMapping& e : pin_channel_mapping) {
        std::fputs("pin-name: ", stdout);
        std::fwrite(e.pin_name.data(), 1, e.pin_name.size(), stdout);
        std::fputs(" pin-control-type: ", stdout);
        std::fwrite(e.pin_control_type.data(), 1, e.pin_control_type.size(), stdout);
        std::printf(" pin-num: %d EventType: %u AccessType: %d NameMatch: %d PinMatch: %d\n",
                    static_cast<int>(e.pin_num), static_cast<unsigned>(e.event_type),
                    static_cast<int>(e.access_type), e.name_match ? 1 : 0, e.pin_match ? 1 : 0);
    }
}
