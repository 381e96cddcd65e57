/*
 * Answers transfers on a simulated bus from the files in that bus's directory. transfer() takes
 * the directory's stat, loads the descriptions found at the address, looks for the one device that
 * answers at this moment, and runs the model its type names. A model works on the device's stored
 * value, which is written back to the state file with a transfer counter. The stat in dirStat_
 * must be fresh before descriptions or state files are looked up, and the bus lock must be held
 * throughout, since the state is read, changed and written in separate steps.
 */
#include "simbus.hpp"

#include "fileio/fileio.hpp"
#include "kept.hpp"
#include "pins.hpp"
#include "simstate/simstate.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace bmc::quori2c {
namespace {

using nlohmann::json;

// Bounds the climb in answers(): a device may sit behind a chain of up to four multiplexers.
// Descriptions that name each other as parent would otherwise recurse without end.
constexpr int maxMuxDepth = 4;
constexpr std::size_t maxEepromSize = 65536;

// A byte given as a number or as a text ("0xe0", "224"); nullopt when it is
// neither or out of range.
std::optional<uint8_t> byteOf(const json& value)
{
    // Stays -1 for JSON types other than integer and text, so the range check below refuses them.
    long long n = -1;
    if (value.is_number_integer()) {
        n = value.get<long long>();
    } else if (value.is_string()) {
        const std::string s = value.get<std::string>();
        std::size_t used = 0;
        try {
            // Base 0 goes by the prefix: "0xe0" and "224" both give 224, while "010" is octal and
            // gives 8. An empty text throws and ends as nullopt.
            n = std::stoll(s, &used, 0);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        // Refuses trailing characters, as in "12x", where stoll stops after two.
        if (used != s.size()) {
            return std::nullopt;
        }
    }
    if (n < 0 || n > 0xFF) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(n);
}

// Takes two digits per byte in either case, so "1aF0" gives 0x1a, 0xf0. An empty text is valid and
// gives no bytes; spaces or a "0x" prefix make the whole text invalid.
std::optional<std::vector<uint8_t>> bytesOfHex(const std::string& hex)
{
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        for (char c : hex.substr(i, 2)) {
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// The digits are lower case and so must be those in the file names: address 0xA0 looks for "0xa0".
std::string addressName(uint8_t address)
{
    char name[8];
    std::snprintf(name, sizeof name, "0x%02x", address);
    return name;
}

} // namespace

// Touches no file; the directory is first looked at in transfer(). `op` is kept as a pointer, so
// its text must outlive the object.
SimBus::SimBus(uint8_t bus, const char* op)
    : bus_(bus), op_(op), dir_(simstate::path("i2c/" + std::to_string(bus)))
{}

std::string SimBus::file(const std::string& stem, const char* suffix) const
{
    return dir_ + "/" + stem + suffix;
}

// Returns -EIO so that a caller can report and fail in one statement.
int SimBus::bad(const Device& device, const std::string& why) const
{
    std::fprintf(stderr, "%s: bus %u device %s: %s\n", op_, bus_, device.stem.c_str(), why.c_str());
    return -EIO;
}

// A missing file gives -ENXIO without a message, which load() takes as a device removed since the
// listing. Past this check the description is an object with a text "type", and later code relies
// on both.
int SimBus::loadOne(uint8_t address, const std::string& stem, Device& device) const
{
    device.address = address;
    device.stem = stem;
    int error = 0;
    device.description = description(file(stem, ".json"), error);
    if (error == -ENXIO) {
        return -ENXIO;
    }
    if (device.description == nullptr || !device.description->is_object()) {
        return bad(device, "the description is not a JSON object");
    }
    if (!device.description->contains("type") || !(*device.description)["type"].is_string()) {
        return bad(device, "the description has no type");
    }
    return 0;
}

int SimBus::load(uint8_t address, std::vector<Device>& devices) const
{
    const std::string base = addressName(address);
    std::vector<std::string> stems;
    for (const auto& name : *descriptionNames(dir_, dirStat_)) {
        if (name.size() < base.size() + 5 || name.compare(0, base.size(), base) != 0) {
            continue;
        }
        // Drops ".json". For base "0xa0", the stems "0xa0" and "0xa0-1" are taken, while "0xa01"
        // and "0xa0-" (no slot name) are not.
        const std::string stem = name.substr(0, name.size() - 5);
        if (stem == base || (stem.size() > base.size() + 1 && stem[base.size()] == '-')) {
            stems.push_back(stem);
        }
    }
    // Gives a fixed order, whatever order the names were listed in.
    std::sort(stems.begin(), stems.end());
    for (const auto& stem : stems) {
        Device device;
        if (int rc = loadOne(address, stem, device); rc == -ENXIO) {
            continue; // removed meanwhile
        } else if (rc < 0) {
            // One unusable description fails the whole address, even when another device there
            // could have answered.
            return rc;
        }
        devices.push_back(std::move(device));
    }
    return devices.empty() ? -ENXIO : 0;
}

namespace {

// The byte order is fixed as little-endian, whatever the host's: 34 12 00 00 reads as 0x1234.
uint32_t word(const uint8_t* b)
{
    return static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24));
}

void putWord(uint8_t* b, uint32_t value)
{
    b[0] = static_cast<uint8_t>(value);
    b[1] = static_cast<uint8_t>(value >> 8);
    b[2] = static_cast<uint8_t>(value >> 16);
    b[3] = static_cast<uint8_t>(value >> 24);
}

} // namespace

KeptState SimBus::stateFile(const std::string& stem) const
{
    int error = 0;
    // The error is dropped because the returned state shows the failure itself: words() then reads
    // zeros and keep() reports that nothing could be stored.
    return bmc::quori2c::stateFile(file(stem, ".state"), stateSize, dirStat_, error);
}

SimBus::Words SimBus::words(const KeptState& state) const
{
    uint8_t b[stateSize] = {};
    if (state.bytes != nullptr) {
        // A copy, not a view: the caller compares the old words with the new ones after changing
        // them.
        std::memcpy(b, state.bytes, stateSize);
    } else if (state.fd < 0 || bmc::readAt(state.fd, b, stateSize, 0) < 0) {
        return {};
    }
    return {word(b), word(b + 4)};
}

uint32_t SimBus::state(const std::string& stem) const
{
    return words(stateFile(stem)).value;
}

void SimBus::keep(const Device& device, const KeptState& state, const Words& was,
                  const Words& now) const
{
    // The counter changes at every transfer; the value before it only when
    // the transfer changed it (a device polled with the same command keeps
    // its state).
    uint8_t b[stateSize];
    putWord(b, now.value);
    putWord(b + 4, now.count);
    const bool both = now.value != was.value;
    // The value lies at offset 0 and the counter at 4, so either all 8 bytes are written from the
    // start or just the last 4.
    const uint8_t* from = both ? b : b + 4;
    const std::size_t length = both ? stateSize : 4;
    const std::size_t at = both ? 0 : 4;
    if (state.bytes != nullptr) {
        std::memcpy(state.bytes + at, from, length);
        return;
    }
    // A failed write is reported but does not change the transfer's result, since the device has
    // already answered.
    if (state.fd < 0 || bmc::writeAt(state.fd, from, length, static_cast<off_t>(at)) < 0) {
        std::fprintf(stderr, "%s: bus %u device %s: its state cannot be kept\n", op_, bus_,
                     device.stem.c_str());
    }
}

int SimBus::flaky(const Device& device, uint32_t& every) const
{
    const json& d = *device.description;
    every = 0;
    if (d.contains("flaky")) {
        // Negative and fractional numbers are refused, and the limit is tested at 64 bits, so
        // 4294967296 is an error and does not wrap to 0.
        if (!d["flaky"].is_number_unsigned() || d["flaky"].get<uint64_t>() > UINT32_MAX) {
            return bad(device, "\"flaky\" must be a number of transfers (0 to 4294967295)");
        }
        every = d["flaky"].get<uint32_t>();
    }
    return 0;
}

int SimBus::shortTransfer(const Device& device, bool& first) const
{
    const json& d = *device.description;
    first = false;
    if (d.contains("short_transfer")) {
        if (!d["short_transfer"].is_boolean()) {
            return bad(device, "\"short_transfer\" must be true or false");
        }
        first = d["short_transfer"].get<bool>();
    }
    return 0;
}

// Checks presence, then the multiplexer path, then the pins, and stops at the first that fails. A
// faulty "behind" or "pins" is reported but counts only as not answering, so other devices at the
// address still get their chance.
bool SimBus::answers(const Device& device, int depth) const
{
    const json& d = *device.description;
    // A missing "present" means present; one that is not a boolean counts as absent.
    if (d.contains("present") && !(d["present"].is_boolean() && d["present"].get<bool>())) {
        return false;
    }
    if (d.contains("behind")) {
        const json& behind = d["behind"];
        if (!behind.is_object() || !behind.contains("mux") || !behind.contains("channel")) {
            bad(device, "\"behind\" needs \"mux\" and \"channel\"");
            return false;
        }
        const auto muxAddress = byteOf(behind["mux"]);
        const auto channel = byteOf(behind["channel"]);
        if (!muxAddress || !channel || *channel > 7) {
            bad(device, "\"behind\" names no multiplexer channel");
            return false;
        }
        // The one multiplexer answering at that address carries the channel.
        std::vector<Device> candidates;
        // The multiplexer's own address is loaded like a device's. At the depth limit, or when
        // nothing usable is described there, the channel cannot be reached and the device stays
        // silent.
        if (depth >= maxMuxDepth || load(*muxAddress, candidates) < 0) {
            return false;
        }
        const Device* mux = nullptr;
        for (const auto& c : candidates) {
            // The multiplexer must itself be reachable, hence the recursion one level deeper.
            // Devices of other types at its address are passed over.
            if ((*c.description)["type"] == "mux" && answers(c, depth + 1)) {
                // With two multiplexers answering, neither can be said to carry the channel.
                if (mux != nullptr) {
                    return false;
                }
                mux = &c;
            }
        }
        // A multiplexer's stored value is its channel mask, so channel 2 is open when bit 0x04 is
        // set. Without a stored state the value is 0 and all channels are closed.
        if (mux == nullptr || (state(mux->stem) & (1u << *channel)) == 0) {
            return false;
        }
    }
    if (d.contains("pins")) {
        if (!d["pins"].is_object()) {
            bad(device, "\"pins\" is not an object");
            return false;
        }
        for (const auto& [name, level] : d["pins"].items()) {
            // All listed pins must match. An unreadable pin gives -1, which equals neither 0 nor
            // 1.
            if (!level.is_number_integer() || readPin(name.c_str()) != level.get<int>()) {
                return false;
            }
        }
    }
    return true;
}

int SimBus::transfer(uint8_t address, std::span<const uint8_t> write, std::span<uint8_t> read,
                     bool* firstOnly)
{
    // Taken anew for each transfer, because load() and stateFile() judge by this stat whether what
    // the process keeps still holds.
    if (keptStat(dir_, dirStat_) < 0 || !S_ISDIR(dirStat_.st_mode)) {
        std::fprintf(stderr, "%s: bus %u does not exist\n", op_, bus_);
        return -ENODEV;
    }
    std::vector<Device> devices;
    if (int rc = load(address, devices); rc < 0) {
        return rc;
    }
    const Device* answering = nullptr;
    for (const auto& d : devices) {
        // The loop goes on after the first match, since a second answering device turns the
        // transfer into a collision.
        if (!answers(d, 0)) {
            continue;
        }
        if (answering != nullptr) {
            // Two devices drive the bus at once: the transfer is garbled.
            return -EIO;
        }
        answering = &d;
    }
    if (answering == nullptr) {
        return -ENXIO;
    }
    const Device& device = *answering;
    uint32_t every = 0;
    // An error in "flaky" or "short_transfer" returns before the state file is opened, so such a
    // transfer is not counted.
    if (int rc = flaky(device, every); rc < 0) {
        return rc;
    }
    if (firstOnly != nullptr) {
        if (int rc = shortTransfer(device, *firstOnly); rc < 0) {
            return rc;
        }
        // A call with a read alone is left as it is: there the read is the first message. Emptying
        // the span changes this local view and not the caller's buffer.
        if (*firstOnly && !write.empty()) {
            read = {}; // the read message never reaches the device
        }
    }
    // The state file's second word counts the transfers the device
    // answered, failed ones included (the caller holds the bus lock).
    const KeptState kept = stateFile(device.stem);
    const Words was = words(kept);
    Words now = was;
    ++now.count;
    int rc = 0;
    // With "flaky" at 3, the transfers that bring the counter to 3, 6, 9 and so on fail; with 1
    // all of them do. The counter lives in the state file, so the rhythm carries on across
    // processes.
    if (every != 0 && now.count % every == 0) {
        rc = -EIO; // this is one of the transfers the device fails: nothing changes
    } else {
        const std::string type = (*device.description)["type"].get<std::string>();
        if (type == "eeprom") {
            rc = eeprom(device, write, read, now.value);
        } else if (type == "registers") {
            rc = registers(device, write, read, now.value);
        } else if (type == "mux") {
            rc = mux(device, write, read, now.value);
        } else {
            rc = bad(device, "unknown type \"" + type + "\"");
        }
        // A failed transfer leaves the pointer, command or channels as they were, while the
        // counter still moves on.
        if (rc < 0) {
            now.value = was.value;
        }
    }
    keep(device, kept, was, now);
    return rc;
}

int SimBus::eeprom(const Device& device, std::span<const uint8_t> write, std::span<uint8_t> read,
                   uint32_t& value)
{
    const json& d = *device.description;
    // A text where a number belongs makes value() throw. The exception leaves transfer() before
    // keep(), so that transfer is not counted.
    const long long size = d.value("size", 256LL);
    const long long offsetBytes = d.value("offset_bytes", 1LL);
    const bool writable = d.value("writable", false);
    if (size < 1 || size > static_cast<long long>(maxEepromSize)) {
        return bad(device, "size must be 1 to 65536");
    }
    if (offsetBytes != 1 && offsetBytes != 2) {
        return bad(device, "offset_bytes must be 1 or 2");
    }
    const auto n = static_cast<std::size_t>(size);

    // Cells without stored content read 0xFF: a missing .mem file gives a blank memory, a short
    // one is padded, and a long one is cut at `size`.
    std::vector<uint8_t> memory(n, 0xFF);
    {
        const std::string content = bmc::readTextFile(file(device.stem, ".mem")).value_or("");
        std::copy_n(content.begin(), std::min(content.size(), n), memory.begin());
    }

    // The stored pointer may lie beyond the end if the description's size has shrunk since, hence
    // the modulo.
    std::size_t pointer = value % n;
    bool changed = false;
    if (!write.empty()) {
        std::size_t consumed = 1;
        if (offsetBytes == 1) {
            pointer = write[0];
        } else if (write.size() == 1) {
            // Only the high byte of the address came: the low byte is
            // whatever the device's counter holds.
            pointer = (static_cast<std::size_t>(write[0]) << 8) | (pointer & 0xFF);
        } else {
            // With two offset bytes, writing 01 20 aa bb puts aa at 0x120 and bb at 0x121 and
            // leaves the pointer at 0x122.
            pointer = (static_cast<std::size_t>(write[0]) << 8) | write[1];
            consumed = 2;
        }
        // Offsets past the end wrap: 200 in a memory of 128 bytes becomes 72.
        pointer %= n;
        for (std::size_t i = consumed; i < write.size(); ++i) {
            // A read-only memory accepts the data bytes without storing them; the pointer advances
            // all the same and the transfer succeeds.
            if (writable) {
                memory[pointer] = write[i];
                changed = true;
            }
            pointer = (pointer + 1) % n;
        }
    }
    for (auto& b : read) {
        b = memory[pointer];
        pointer = (pointer + 1) % n;
    }
    // The whole image is replaced once, after all bytes are in. Transfers that just set the offset
    // or read cost no file write.
    if (changed && simstate::replaceFile(file(device.stem, ".mem"), memory) < 0) {
        return bad(device, "its memory cannot be written");
    }
    // Where the read stopped, so that a later read without an offset continues from there.
    value = static_cast<uint32_t>(pointer);
    return 0;
}

int SimBus::registers(const Device& device, std::span<const uint8_t> write, std::span<uint8_t> read,
                      uint32_t& value)
{
    const json& d = *device.description;
    if (!d.contains("registers") || !d["registers"].is_object()) {
        return bad(device, "\"registers\" is not an object");
    }
    // A write selects the command; a bare read answers the one selected last.
    const uint8_t command = !write.empty() ? write[0] : static_cast<uint8_t>(value);
    const json* reply = nullptr;
    for (const auto& [key, value] : d["registers"].items()) {
        // Keys are compared as numbers, so "0x1a" and "26" name the same command, and a key that
        // is no byte matches nothing. Inside this loop `value` is the register's entry and hides
        // the parameter.
        if (byteOf(json(key)) == command) {
            reply = &value;
            break;
        }
    }
    if (reply == nullptr) {
        return -EIO; // the device refuses a command it does not know
    }
    if (!reply->is_string()) {
        return bad(device, "a register's bytes must be a hex text");
    }
    const auto bytes = bytesOfHex(reply->get<std::string>());
    if (!bytes) {
        return bad(device, "a register's bytes must be a hex text");
    }
    // The reply is fitted to the read length: "1234" read as four bytes gives 12 34 ff ff, and
    // read as one byte gives 12.
    for (std::size_t i = 0; i < read.size(); ++i) {
        read[i] = i < bytes->size() ? (*bytes)[i] : 0xFF;
    }
    // Stored only on success, so a refused command does not replace the one selected before.
    value = command;
    return 0;
}

int SimBus::mux(const Device& device, std::span<const uint8_t> write, std::span<uint8_t> read,
                uint32_t& value)
{
    const long long channels = device.description->value("channels", 4LL);
    if (channels < 1 || channels > 8) {
        return bad(device, "channels must be 1 to 8");
    }
    // One bit per channel: 4 channels give 0x0f, 8 give 0xff.
    const auto mask = static_cast<uint8_t>((1u << channels) - 1);
    // Of several written bytes the last one counts, cut to the channels that exist: 0xf2 on 4
    // channels becomes 0x02, which opens channel 1. More than one channel may be open at once.
    const auto reg =
        !write.empty() ? static_cast<uint8_t>(write.back() & mask) : static_cast<uint8_t>(value);
    // Filled after the write took effect, so a combined transfer reads back the new mask, repeated
    // for the whole length.
    for (auto& b : read) {
        b = reg;
    }
    // answers() tests this stored mask to see which devices behind the multiplexer can be reached.
    value = reg;
    return 0;
}

} // namespace bmc::quori2c
