// PSU slots: the slot enable mask and the insert/remove check.

#include "fileio/fileio.hpp"
#include "powerpelma.h"
#include "simpower.hpp"
#include "simstate/simstate.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

namespace {

using bmc::powerpelma::injectedResult;
using bmc::powerpelma::record;
using bmc::powerpelma::settings;
using bmc::simstate::FileLock;

constexpr std::size_t maskSize = 2;
// One bit per slot, from bit 0 up; with six slots this is (1 << 6) - 1 = 0x3F.
constexpr uint16_t allSlotsEnabled = (1U << PSU_SLOT_MAX) - 1;
// changeSlot takes slots 0 to 15, the width of the mask, and not just those below PSU_SLOT_MAX.
constexpr int slotBits = 16;

// The low byte comes first, the same order in which withMask reads and writes the two bytes.
void initMask(std::span<uint8_t> bytes)
{
    bytes[0] = static_cast<uint8_t>(allSlotsEnabled & 0xFF);
    bytes[1] = static_cast<uint8_t>(allSlotsEnabled >> 8);
}

// Runs `change` on the slot mask under the file's lock (shared when
// `change` is null) and gives the mask as it is afterwards, or -errno.
int withMask(uint16_t& mask, uint16_t (*change)(uint16_t, int), int slot)
{
    int error = 0;
    const std::string file = bmc::powerpelma::statePath("slots");
    bmc::Fd fd = bmc::simstate::openSized(file, maskSize, initMask, error);
    if (!fd.valid()) {
        return error;
    }
    // The exclusive lock covers read, change and write together; without it two programs changing
    // different slots at once could lose one of the changes. The lock is declared after the
    // descriptor, so it is destroyed first, while the file is still open.
    FileLock lock(fd.get(), change != nullptr ? FileLock::Mode::Exclusive : FileLock::Mode::Shared);
    if (lock.error() != 0) {
        return lock.error();
    }
    uint8_t bytes[maskSize];
    if (int rc = bmc::readAt(fd.get(), bytes, maskSize, 0); rc < 0) {
        return rc;
    }
    mask = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    if (change == nullptr) {
        return 0;
    }
    // The caller's mask has the new value even if the write below fails, so it counts only when
    // the return value is not negative.
    mask = change(mask, slot);
    bytes[0] = static_cast<uint8_t>(mask & 0xFF);
    bytes[1] = static_cast<uint8_t>(mask >> 8);
    return bmc::writeAt(fd.get(), bytes, maskSize, 0);
}

// Enabling a slot that is on already changes nothing; for slot 2, 0x3B becomes 0x3F.
uint16_t enable(uint16_t mask, int slot)
{
    return static_cast<uint16_t>(mask | (1U << slot));
}

// The inverted bit is an int with the upper bits set as well; the cast brings the result back to
// 16 bits. For slot 2, 0x3F becomes 0x3B.
uint16_t disable(uint16_t mask, int slot)
{
    return static_cast<uint16_t>(mask & ~(1U << slot));
}

// One slot change: refused for a slot outside the mask, the injected
// result when there is one (nothing changes then), else the change.
int changeSlot(const char* call, int slot, uint16_t (*change)(uint16_t, int))
{
    try {
        nlohmann::json args = {{"slot", slot}};
        // A bad slot is settled first, so an injected result cannot hide it. An injected 0 goes on
        // to the real change like no injection at all.
        int result = 0;
        if (slot < 0 || slot >= slotBits) {
            std::fprintf(stderr, "libpowerpelma: %s: no PSU slot %d\n", call, slot);
            result = -1;
        } else if (const auto injected = injectedResult(settings(), call)) {
            result = *injected;
        }
        if (result == 0) {
            uint16_t mask = 0;
            // The mask enters the record only when the file was updated, so a recorded call
            // without a mask changed no slot or failed.
            if (const int rc = withMask(mask, change, slot); rc < 0) {
                std::fprintf(stderr, "libpowerpelma: %s: slot mask: %s\n", call,
                             std::strerror(-rc));
                result = -1;
            } else {
                args["mask"] = mask;
            }
        }
        // Refused and failed changes are recorded as well, with the result the caller gets.
        args["result"] = result;
        record(call, std::move(args));
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpowerpelma: %s: %s\n", call, e.what());
        return -1;
    }
}

} // namespace

extern "C" int PowerPSUMgmtPSUCheck(PowerdInfo* info)
{
    try {
        int result = info != nullptr ? 0 : -1;
        // An injected result takes the place of the one from the null check; any value but 0
        // leaves the shared memory as it is.
        if (const auto injected = injectedResult(settings(), "PowerPSUMgmtPSUCheck")) {
            result = *injected;
        }
        if (result == 0) {
            // The supply management looks at the slots again: the presence
            // the board has now goes to segment 3.
            ReadPsuData(info);
        }
        record("PowerPSUMgmtPSUCheck", {{"result", result}});
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpowerpelma: PowerPSUMgmtPSUCheck: %s\n", e.what());
        return -1;
    }
}

extern "C" int psu_group_control_read(uint16_t* state)
{
    try {
        int result = state != nullptr ? 0 : -1;
        if (const auto injected = injectedResult(settings(), "psu_group_control_read")) {
            result = *injected;
        }
        nlohmann::json args = nlohmann::json::object();
        if (result == 0) {
            uint16_t mask = 0;
            // Without a change function the mask is only read, under a shared lock, and the slot
            // number 0 is not used. The caller's state is written only when this read succeeds.
            if (const int rc = withMask(mask, nullptr, 0); rc < 0) {
                std::fprintf(stderr, "libpowerpelma: psu_group_control_read: slot mask: %s\n",
                             std::strerror(-rc));
                result = -1;
            } else {
                *state = mask;
                args["mask"] = mask;
            }
        }
        args["result"] = result;
        record("psu_group_control_read", std::move(args));
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpowerpelma: psu_group_control_read: %s\n", e.what());
        return -1;
    }
}

extern "C" int power_enable_PSU_slot(int slot)
{
    return changeSlot("power_enable_PSU_slot", slot, enable);
}

extern "C" int power_disable_PSU_slot(int slot)
{
    return changeSlot("power_disable_PSU_slot", slot, disable);
}
