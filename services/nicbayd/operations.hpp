#pragma once

// The hardware steps of the front NIC slots, all through libgatectl: the
// slot controllers' commands over their Tallywire links, the cards' power
// policy, the OCP hold-S5 bit and its gate, and the slots' inventory bytes
// in the CPLD. They run on the slot thread only.

#include "slots.hpp"

#include <cstdint>
#include <mutex>

namespace bmc::nicbayd {

// Slot controller commands.
inline constexpr uint8_t commandPolicyQuery = 2;
inline constexpr uint8_t commandPresence = 4;
inline constexpr uint8_t commandPolicySet = 10;

// CPLD numbers.
inline constexpr int holdS5Bit = 288;      // MM_HOLDS5_OCP_INPROGRESS_N
inline constexpr int gateBit = 340;        // MM_SYSTEM_PWRGOOD
inline constexpr int inventoryBase = 1683; // + link: MM_FOCP<link>_INVENTORY

// The inventory byte recorded for a slot: shown (bit 7), the link field
// (bits 5-4: links - 1, or 0 without links) and the presence code.
uint8_t inventoryByte(const SlotRecord& record);

class SlotOperations
{
public:
    SlotOperations(SlotTable& table, const Printer& print) : table_(table), print_(print) {}

    // Sends one command to the controller on link `slIndex`; 0 on success
    // with the reply in `*byte`.
    int sendSlotCommand(uint8_t command, int slIndex, uint8_t* byte);

    // Queries every slot with a link for its card (and, `withPolicy`, its
    // power policy, printed only); slots without a link count as empty.
    // True when a query failed.
    bool pollSlotPresence(bool withPolicy);

    // Puts every card on power policy 1 where it is not already.
    void applySlotPowerPolicy();

    // The gate bit: 0 or 1, -1 when it cannot be read.
    int readLomPresence();
    // Writes the hold-S5 bit; the library's result.
    int setOcpHoldS5(int value);
    // Sets (1, set-up begins) or releases (0, set-up ends) the host's hold
    // in S5 as the gate and the hold's state call for. The caller holds the
    // hold-S5 lock (see holdS5Step).
    void applyOcpHoldS5(int mode);
    // applyOcpHoldS5 under the hold-S5 lock, skipped when the lock is taken.
    void holdS5Step(int mode);

    // Records changed slots in their inventory bytes (gate bit 0), or checks
    // the stored bytes (gate bit 1 or unreadable); then ends the set-up's
    // hold in S5. True asks for another try: a byte that could not be
    // written or read.
    bool updateFocpInventory();

    // The slot has a link and its presence differs from the one recorded.
    static bool changed(const SlotRecord& record)
    {
        return record.hasLink() && record.presence != record.lastInventoryPresence;
    }

    // A hold the daemon set is released (the daemon stops).
    void releaseOwnHold();

    bool holdS5Set() const { return holdS5Set_; }

private:
    bool writeInventory();
    bool checkInventory();

    SlotTable& table_;
    const Printer& print_;
    bool holdS5Set_ = false;
    std::mutex holdS5Mutex_;
};

} // namespace bmc::nicbayd
