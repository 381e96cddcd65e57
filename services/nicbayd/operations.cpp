/*
 * Carries out the slot table's work on the slot controllers and the CPLD: it polls card presence,
 * sets the power policy, records the inventory and sets or clears the S5 hold. Polling has to come
 * first, because the policy and inventory steps go by the presence it leaves in each record. For a
 * record with a link, lastInventoryPresence moves on only once the CPLD is known to hold the
 * matching byte. The hold is tracked in holdS5Set_, which the steps here use under holdS5Mutex_.
 */
#include "operations.hpp"

#include <gatectl.h>

namespace bmc::nicbayd {

namespace {

// The link count less one, with 0 and 1 links both giving 0.
int linkField(const SlotRecord& record)
{
    return record.links > 0 ? record.links - 1 : 0;
}

const char* holdWord(int value)
{
    return value != 0 ? "set" : "clear";
}

} // namespace

// Bit 7 is always set, bits 4 and 5 hold the link field and bits 0 to 3 the presence. Two links
// and presence 0x0B give 0x80 | 0x10 | 0x0B = 0x9B.
uint8_t inventoryByte(const SlotRecord& record)
{
    return static_cast<uint8_t>(0x80 | ((linkField(record) << 4) & 0x30) |
                                (record.presence & 0x0F));
}

// The byte serves both ways: queries get their reply in it, the set command is handed its value
// through it. A failure shows only in the debug output, so callers must act on the result.
int SlotOperations::sendSlotCommand(uint8_t command, int slIndex, uint8_t* byte)
{
    const auto link = static_cast<uint8_t>(slIndex & 0xFF);
    const int rc = CpldTallywireVexoPlusCmd(command, link, byte);
    if (rc != 0) {
        print_.debug("failed to send VEXO+ cmd - Tallywire[%d] Cmd[%d] rc=%d\n", link, command, rc);
    }
    return rc;
}

bool SlotOperations::pollSlotPresence(bool withPolicy)
{
    print_.debug("Nicbay count: %d\n", slotCount);
    bool failed = false;
    for (std::size_t i = 0; i < table_.size(); ++i) {
        SlotRecord& record = table_[i];
        if (!record.hasLink()) {
            // No controller to ask: an unfilled record holds no card.
            record.presence = noCard;
            continue;
        }
        uint8_t reply = 0;
        if (sendSlotCommand(commandPresence, record.slIndex, &reply) == 0) {
            // Presence is in bits 1 to 4 of the reply: 0x16 gives 0x0B.
            record.presence = (reply >> 1) & 0x0F;
        } else {
            // A slot that does not answer counts as empty, so the policy step passes over it; the
            // result tells the caller that a query failed.
            record.presence = noCard;
            failed = true;
        }
        print_.debug(" FP_FOCP_PRESENT: %d\n", record.presence);
        // Read for the debug line alone: a failed policy query shows as 0 and does not make the
        // poll a failed one.
        if (withPolicy) {
            uint8_t policy = 0;
            const int current = sendSlotCommand(commandPolicyQuery, record.slIndex, &policy) == 0
                                    ? (policy >> 3) & 0x03
                                    : 0;
            print_.debug("FOCP[%zu] Presenc[0x%02x] Power_Policy[%d] Info.Links[%d]\n", i,
                         static_cast<unsigned>(record.presence), current, record.links);
        }
    }
    return failed;
}

void SlotOperations::applySlotPowerPolicy()
{
    // The set command's byte: 0 when the step begins, one for every slot.
    uint8_t setByte = 0;
    for (std::size_t i = 0; i < table_.size(); ++i) {
        SlotRecord& record = table_[i];
        if (record.presence == noCard || !record.hasLink()) {
            continue;
        }
        record.powerPolicy = 1;
        int old = 0;
        uint8_t reply = 0;
        if (sendSlotCommand(commandPolicyQuery, record.slIndex, &reply) == 0) {
            old = (reply >> 3) & 0x03;
            // The policy sits in bits 3 and 4, so a reply of 0x08 means 1 and nothing is sent.
            // When the query fails, old stays 0 and the set command goes out regardless.
            if (old == record.powerPolicy) {
                continue;
            }
        }
        if (sendSlotCommand(commandPolicySet, record.slIndex, &setByte) != 0) {
            print_.error("failed to set NICBAY[%zu] Power_Policy[%d]\n", i, record.powerPolicy);
        }
        // Read back only to log the outcome; a policy that did not take is not retried here.
        if (sendSlotCommand(commandPolicyQuery, record.slIndex, &reply) == 0) {
            print_.debug("set NICBAY[%zu] Power_Policy[%d->%d->%d]\n", i, old, record.powerPolicy,
                         (reply >> 3) & 0x03);
        } else {
            print_.debug("set NICBAY[%zu] Power_Policy[%d->%d->?]\n", i, old, record.powerPolicy);
        }
    }
}

// Gives 0 or 1 for the bit and -1 when it cannot be read. Callers compare with 0, so a failed read
// is handled like a 1.
int SlotOperations::readLomPresence()
{
    uint8_t bit = 0;
    const int rc = cpld_read_bit(gateBit, &bit);
    if (rc != 0) {
        print_.debug("failed to read CPLD MM_LOM_PRES_N rc=%d\n", rc);
        return -1;
    }
    return bit != 0 ? 1 : 0;
}

int SlotOperations::setOcpHoldS5(int value)
{
    const int rc = cpld_write_bit(holdS5Bit, value);
    if (rc == 0) {
        print_.error("%s CPLD OCP hold S5 bit\n", holdWord(value));
    } else {
        print_.error("failed to %s CPLD OCP hold S5 bit rc=%d\n", holdWord(value), rc);
    }
    return rc;
}

void SlotOperations::applyOcpHoldS5(int mode)
{
    if (mode == 1) {
        if (readLomPresence() != 0) {
            return; // host powered, or the gate cannot be read: no hold
        }
        // A hold already recorded is checked against the CPLD and written again if the bit has
        // gone clear, for instance because the first write failed.
        if (holdS5Set_) {
            uint8_t bit = 0;
            if (const int rc = cpld_read_bit(holdS5Bit, &bit); rc != 0) {
                print_.error("failed to read CPLD OCP hold S5 bit rc=%d\n", rc);
                return;
            }
            if (bit != 0) {
                return;
            }
        }
        setOcpHoldS5(1);
        holdS5Set_ = true;
        return;
    }
    if (holdS5Set_) {
        setOcpHoldS5(0);
        holdS5Set_ = false;
        return;
    }
    // With no hold recorded the bit itself is looked at, so one that is still set, say after a
    // clear that failed, is cleared on a later call.
    uint8_t bit = 0;
    if (const int rc = cpld_read_bit(holdS5Bit, &bit); rc != 0) {
        print_.error("failed to read CPLD OCP hold S5 bit rc=%d\n", rc);
        return;
    }
    if (bit != 0) {
        setOcpHoldS5(0);
        holdS5Set_ = false;
    }
}

void SlotOperations::holdS5Step(int mode)
{
    // Does not wait: if another thread is at the hold, this step is skipped.
    std::unique_lock lock(holdS5Mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
        applyOcpHoldS5(mode);
    }
}

void SlotOperations::releaseOwnHold()
{
    std::unique_lock lock(holdS5Mutex_, std::try_to_lock);
    // Unlike mode 0 above, this leaves a set bit alone unless holdS5Set_ says that the hold was
    // made here.
    if (lock.owns_lock() && holdS5Set_) {
        setOcpHoldS5(0);
        holdS5Set_ = false;
    }
}

bool SlotOperations::writeInventory()
{
    bool retry = false;
    // Writes every record with a link, not just the changed ones. One failed write does not stop
    // the others; it only makes the result true.
    for (SlotRecord& record : table_) {
        if (!record.hasLink()) {
            if (record.slIndex != 0) {
                print_.error("failed to lookup Tallywire ID[%d]\n", record.slIndex);
            }
            // Nothing to record for it, so nothing can be left to record.
            record.lastInventoryPresence = record.presence;
            continue;
        }
        const int rc = cpld_write_byte(inventoryBase + record.slIndex, inventoryByte(record));
        if (rc == 0) {
            record.lastInventoryPresence = record.presence;
            print_.error(
                "set CPLD FOCP%d inventory Unhide[%d] Num_of_links[0x%01x] Presence[0x%01x]\n",
                record.slIndex, 1, linkField(record), static_cast<unsigned>(record.presence));
        } else {
            // Kept as changed, so that the byte is written at the next try.
            print_.error("failed to update CPLD FOCP%d inventory rc=%d\n", record.slIndex, rc);
            retry = true;
        }
    }
    return retry;
}

bool SlotOperations::checkInventory()
{
    bool retry = false;
    for (SlotRecord& record : table_) {
        if (!record.hasLink()) {
            if (record.slIndex != 0) {
                print_.error("failed to lookup Tallywire ID[%d]\n", record.slIndex);
            }
            record.lastInventoryPresence = record.presence;
            continue;
        }
        uint8_t stored = 0;
        const int rc = cpld_read_byte(inventoryBase + record.slIndex, &stored);
        if (rc != 0) {
            print_.error("failed to read CPLD FOCP%d inventory rc=%d\n", record.slIndex, rc);
            retry = true;
            continue;
        }
        // Nothing is written here. A byte that differs leaves lastInventoryPresence as it was and
        // does not ask for a retry; only a failed read does.
        if (stored == inventoryByte(record)) {
            record.lastInventoryPresence = record.presence;
            print_.error("skipped - CPLD FOCP%d inventory Unhide[%d] Num_of_links[0x%01x] "
                         "Presence[0x%01x]\n",
                         record.slIndex, 1, static_cast<unsigned>(record.links),
                         static_cast<unsigned>(record.presence));
        }
    }
    return retry;
}

bool SlotOperations::updateFocpInventory()
{
    bool retry = false;
    bool any = false;
    for (const SlotRecord& record : table_) {
        any = any || changed(record);
    }
    if (any) {
        // One changed record is enough to go through the whole table. The CPLD is written only
        // when the gate reads 0; at 1, or when it cannot be read, the stored bytes are just
        // compared.
        retry = readLomPresence() == 0 ? writeInventory() : checkInventory();
    }
    // Comes after the inventory work and runs even if nothing changed or a retry is due.
    holdS5Step(0);
    return retry;
}

} // namespace bmc::nicbayd
