#pragma once

// The slot thread: a first pass that holds the host in S5, reads the slot
// table, reads every slot's presence, publishes BitMask, puts the cards on
// power policy 1, records the slots' inventory and releases S5; then, every
// 30 idle seconds, a presence re-check that reports and handles changes.
// Paced by one-second sleeps, which end early when the daemon stops.

#include "operations.hpp"
#include "slots.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace bmc::nicbayd {

// The thread's sleeps: `seconds` at the board's time scale, cut short by
// stop().
class Pacer
{
public:
    virtual ~Pacer() = default;
    // False when the thread is to stop (at once, or during the sleep).
    virtual bool sleep(int seconds);
    void stop();
    bool stopping() const { return stopping_; }

private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

class SlotThread
{
public:
    // Whether this controller has front NIC slots (the thread runs only then).
    static constexpr int nicbayCapable = 1;

    SlotThread(std::string configPath, BitMaskPublisher& publisher, Pacer& pacer,
               const Printer& print);

    // fp_main: runs until the pacer stops it, then releases a hold in S5
    // that the daemon set. Returns at once when the controller has no slots.
    void fp_main();

    const SlotTable& table() const { return table_; }
    SlotOperations& operations() { return ops_; }

private:
    // One step of the loop; false when the thread is to stop.
    bool iterate();
    bool idleStep();
    bool runState();
    bool configurationStep();
    bool presenceStep();
    bool policyAndInventory();
    bool inventoryStep();
    bool recheck();
    bool sleep(int seconds) { return pacer_.sleep(seconds); }

    std::string configPath_;
    BitMaskPublisher& publisher_;
    Pacer& pacer_;
    const Printer& print_;
    SlotTable table_{};
    SlotOperations ops_;

    // The thread's request word, set to 1 at start.
    std::atomic<int> slotRequest_{0};
    std::mutex requestMutex_;

    int state_ = 0;
    int waitSeconds_ = 0;
    int retriesLeft_ = 0;
    int idleSeconds_ = 0;
};

} // namespace bmc::nicbayd
