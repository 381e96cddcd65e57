/*
 * Runs the slot steps as a state machine paced by sleeps. fp_main calls iterate until the pacer
 * stops; iterate takes a request while idle, uses up waitSeconds_ one second at a time, and then
 * runs the step of state_. The first pass goes from configuration through presence to policy and
 * inventory, and a re-check that finds a change rejoins at the policy step. A false from a sleep
 * has to travel up through the steps to end the loop, after which the hold in S5 is released.
 */
#include "slotthread.hpp"

#include "boardroot/boardroot.hpp"

#include <utility>

namespace bmc::nicbayd {

namespace {

// Steps of the thread (values of its state).
constexpr int stateIdle = 0;
constexpr int stateFullPass = 1;
constexpr int stateConfiguration = 3;
constexpr int statePresence = 4;
constexpr int stateChanged = 5;
constexpr int statePolicy = 7;

// Idle seconds between two presence re-checks.
constexpr int recheckAfter = 30;

} // namespace

bool Pacer::sleep(int seconds)
{
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a stop() that came before the sleep, which then
    // returns at once.
    wake_.wait_for(lock, scaled(std::chrono::seconds(seconds)),
                   [this] { return stopping_.load(); });
    return !stopping_;
}

void Pacer::stop()
{
    {
        // Setting the flag under the mutex keeps stop() from falling between a sleeper's test of
        // the predicate and its wait, where the notification would be lost.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

SlotThread::SlotThread(std::string configPath, BitMaskPublisher& publisher, Pacer& pacer,
                       const Printer& print)
    : configPath_(std::move(configPath)), publisher_(publisher), pacer_(pacer), print_(print),
      ops_(table_, print)
{}

void SlotThread::fp_main()
{
    print_.error("NICBAYCapable[%d]\n", nicbayCapable);
    if (nicbayCapable == 0) {
        return;
    }
    if (std::unique_lock lock(requestMutex_, std::try_to_lock); lock.owns_lock()) {
        slotRequest_ = stateFullPass;
    }
    print_.debug("Starting NICBAY thread\n");
    print_.line("fp_main started\n");
    state_ = waitSeconds_ = retriesLeft_ = idleSeconds_ = 0;
    while (!pacer_.stopping() && iterate()) {
    }
    // Needed for a stop in the middle of the first pass, when the inventory step that ends the
    // hold was not reached.
    ops_.releaseOwnHold();
}

bool SlotThread::iterate()
{
    if (state_ == stateIdle) {
        const int request = slotRequest_;
        if (request == 0) {
            return idleStep();
        }
        if (std::unique_lock lock(requestMutex_, std::try_to_lock); lock.owns_lock()) {
            slotRequest_ = 0;
        }
        state_ = request;
    }
    if (waitSeconds_ > 0) {
        --waitSeconds_;
        return sleep(1);
    }
    return runState();
}

bool SlotThread::idleStep()
{
    if (waitSeconds_ > 0) {
        --waitSeconds_;
        return sleep(1);
    }
    // With recheckAfter 30, thirty calls sleep one second and the thirty-first runs the re-check.
    if (++idleSeconds_ > recheckAfter) {
        idleSeconds_ = 0;
        return recheck();
    }
    if (retriesLeft_ > 0) {
        --retriesLeft_;
    }
    return sleep(1);
}

bool SlotThread::runState()
{
    switch (state_) {
        case stateFullPass:
            // A retry enters at stateConfiguration instead, so it neither repeats the hold nor
            // refills the retry count.
            ops_.holdS5Step(1);
            retriesLeft_ = 2;
            return configurationStep();
        case stateConfiguration:
            return configurationStep();
        case statePresence:
            return presenceStep();
        case stateChanged:
            // A re-check found a changed slot: the new card gets its power
            // policy and its inventory byte like the cards of the first pass.
        case statePolicy:
            return policyAndInventory();
        default:
            state_ = stateIdle;
            return true;
    }
}

bool SlotThread::configurationStep()
{
    const int rc = readSlotConfig(table_, rooted(configPath_), platformId, print_);
    if (rc == -1 && retriesLeft_ > 0) {
        --retriesLeft_;
        state_ = stateConfiguration;
        // Two seconds here and two in sleep(2) put 4 seconds between reads. Once the retries are
        // used up, the pass goes on with the table as it stands.
        waitSeconds_ = 2;
        return sleep(2);
    }
    retriesLeft_ = 2;
    return presenceStep();
}

bool SlotThread::presenceStep()
{
    const bool failed = ops_.pollSlotPresence(true);
    if (failed && retriesLeft_ > 0) {
        if (!sleep(1)) {
            return false;
        }
        --retriesLeft_;
        // The sleeps of 1 and 1 plus this wait of 4 space the polls 6 seconds apart.
        waitSeconds_ = 4;
        state_ = statePresence;
        return sleep(1);
    }
    publisher_.computeSlotBitMask(table_);
    if (!sleep(3)) {
        return false;
    }
    waitSeconds_ = 1;
    state_ = statePolicy;
    return true;
}

bool SlotThread::policyAndInventory()
{
    ops_.applySlotPowerPolicy();
    retriesLeft_ = 2;
    return inventoryStep();
}

bool SlotThread::inventoryStep()
{
    // The update runs before the count is tested, so 2 retries mean up to three tries.
    while (ops_.updateFocpInventory() && retriesLeft_ > 0) {
        --retriesLeft_;
        if (!sleep(2)) {
            return false;
        }
    }
    retriesLeft_ = 0;
    waitSeconds_ = 0;
    state_ = stateIdle;
    return true;
}

bool SlotThread::recheck()
{
    // A failed query reads as an empty slot, so this pass neither publishes a mask nor reports
    // changes. A hold still set is ended through the inventory step.
    if (ops_.pollSlotPresence(false)) {
        waitSeconds_ = 0;
        retriesLeft_ = 2;
        if (ops_.holdS5Set()) {
            return inventoryStep();
        }
        state_ = stateIdle;
        return true;
    }
    bool any = false;
    for (std::size_t i = 0; i < table_.size(); ++i) {
        const SlotRecord& record = table_[i];
        if (SlotOperations::changed(record)) {
            print_.error("FOCP[%zu] Presence[0x%02x->0x%02x]\n", i,
                         static_cast<unsigned>(record.lastInventoryPresence),
                         static_cast<unsigned>(record.presence));
            any = true;
        }
    }
    if (any) {
        publisher_.computeSlotBitMask(table_);
        state_ = stateChanged;
        retriesLeft_ = 1;
        waitSeconds_ = 0;
        return sleep(1);
    }
    // A slot can also come back to the presence last recorded (a card
    // pulled again before its inventory byte could be written): the mask
    // follows the slots all the same, and is published only if it moved.
    publisher_.computeSlotBitMask(table_);
    retriesLeft_ = 2;
    return inventoryStep();
}

} // namespace bmc::nicbayd
