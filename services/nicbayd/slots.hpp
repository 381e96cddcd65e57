#pragma once

// The front NIC slots: the slot table read from slconfig.json, the lines the
// daemon prints, and the presence mask published as BitMask.

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace bmc::nicbayd {

inline constexpr const char* busName = "xyz.openbmc_project.nicbay";
inline constexpr const char* objectPath = "/xyz/openbmc_project/nicbay";
inline constexpr const char* valueInterface = "xyz.openbmc_project.nicbay.Value";
inline constexpr const char* slotConfigPath = "/usr/share/nicbayd/configurations/slconfig.json";

// The board type whose slots this daemon looks after.
inline constexpr int platformId = 179;
// Records of the slot table; every pass walks all of them.
inline constexpr int slotCount = 12;
// Presence code of an empty slot (also taken when the query fails).
inline constexpr int noCard = 15;
// Tallywire link numbers of the slot controllers.
inline constexpr int firstLink = 1;
inline constexpr int lastLink = 32;

// One front slot.
struct SlotRecord
{
    int32_t slIndex = 0; // Tallywire link of the slot's controller; 0: not filled
    int32_t i2cBus = 0;
    int32_t slotNo = 0;
    int32_t presence = 0;    // 4-bit presence code, 15 = no card
    int32_t powerPolicy = 0; // the policy the card must have
    int32_t links = 0;       // links of the card; nothing fills it
    int32_t lastInventoryPresence = 0;

    // The record names a slot controller that can be reached.
    bool hasLink() const { return slIndex >= firstLink && slIndex <= lastLink; }
};

using SlotTable = std::array<SlotRecord, slotCount>;

// Where the daemon's lines go: errors and notices always, the debug lines
// only with `verbose` (NICBAY_OCP_DEBUG set).
struct Printer
{
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool verbose = false;

    void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void line(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

// Fills `table` from the slot configuration `text` for board type
// `platform`: every slot entry of every platform object whose "planarId" is
// `platform`, in order, from record 0 on; entries beyond the table are
// ignored. An entry or platform object with a missing key or a value that
// is not a whole number in range is reported and skipped. Malformed JSON is
// reported and fills nothing. Returns 0.
int parseSlotConfig(SlotTable& table, std::string_view text, int platform, const Printer& print);

// Reads the slot configuration file at `path` (the path as opened) into the
// table: -1 when it cannot be read, else parseSlotConfig's result.
int readSlotConfig(SlotTable& table, const std::string& path, int platform, const Printer& print);

// Bit (slIndex - 1) for every record with a card; links above 16 add nothing.
uint16_t slotBitMask(const SlotTable& table);

// Hands a changed mask towards the BitMask property: prints the change and
// remembers it; the property itself is set by `deliver`, which must carry
// the value to the thread that owns the bus connection.
class BitMaskPublisher
{
public:
    using Deliver = std::function<void(uint16_t)>;

    BitMaskPublisher(Deliver deliver, const Printer& print)
        : deliver_(std::move(deliver)), print_(print)
    {}

    // Publishes `mask` when it differs from the last one published.
    void publishBitMask(uint16_t mask);
    // computeSlotBitMask: the table's mask, published.
    void computeSlotBitMask(const SlotTable& table) { publishBitMask(slotBitMask(table)); }

    uint16_t lastPublished() const { return last_; }

private:
    Deliver deliver_;
    const Printer& print_;
    uint16_t last_ = 0;
};

} // namespace bmc::nicbayd
