// Pin events: a detached watch thread per GPIO registration, one CPLD
// interrupt watch per process shared by every CPLD registration, and a
// fresh detached thread for every callback.

#include "gatectl.h"
#include "pin_map_internal.hpp"
#include "pinmap/pinmap.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

// One registration, owned by the watch that serves it.
struct callback_package
{
    uint16_t pin; // the GPIO number, or 1 for a CPLD registration
    uint8_t requestType;
    PinEventCallback callback;
    uint32_t edge; // edge code of the latest event; at first the registration's
    uint32_t spare;
};

constexpr int risingEdge = 0;
constexpr int fallingEdge = 1;
constexpr int cpldInterruptGpio = 1;
constexpr uint32_t callbackStatusBits = 0x004 | 0x100;
constexpr int statusAttempts = 3;

void sayLine(const char* message)
{
    std::puts(message);
    std::fflush(stdout);
}

struct LineCloser
{
    void operator()(gpio_ctx* line) const { gpio_ctx_close(line); }
};
using LineContext = std::unique_ptr<gpio_ctx, LineCloser>;

int startDetached(void* (*body)(void*), void* arg)
{
    pthread_attr_t attr;
    int err = ::pthread_attr_init(&attr);
    if (err != 0) {
        return err;
    }
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    err = ::pthread_create(&thread, &attr, body, arg);
    ::pthread_attr_destroy(&attr);
    return err;
}

// What one callback thread runs: its own copy of the event.
struct CallbackCall
{
    PinEventCallback callback;
    int pin;
    int edge;
};

void* callbackThread(void* arg)
{
    std::unique_ptr<CallbackCall> call{static_cast<CallbackCall*>(arg)};
    if (!call) {
        sayLine("CallBack package missing");
        return nullptr;
    }
    try {
        call->callback(call->pin, call->edge);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpinmap: pin event callback failed: %s\n", e.what());
    }
    return nullptr;
}

void dispatch(PinEventCallback callback, int pin, int edge)
{
    std::unique_ptr<CallbackCall> call{new (std::nothrow) CallbackCall{callback, pin, edge}};
    const int err = call ? startDetached(callbackThread, call.get()) : ENOMEM;
    if (err == 0) {
        call.release(); // the callback thread owns it now
        return;
    }
    std::printf("Cannot create thread, err %d\n", err);
    std::fflush(stdout);
}

bool admits(uint8_t requestType, int edge)
{
    switch (requestType) {
        case 6:
            return true;
        case 5:
            return edge == risingEdge;
        case 4:
            return edge == fallingEdge;
        default:
            return false;
    }
}

// Waits for any of `fds` to be ready; false on a poll error other than a
// signal.
bool waitReady(pollfd* fds, nfds_t count)
{
    for (;;) {
        const int n = ::poll(fds, count, -1);
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The GPIO line `pin`, opened and configured for the events of
// `requestType`; empty, after saying why, when that fails.
LineContext openEventLine(int pin, int requestType)
{
    LineContext line{gpio_ctx_init(pin, 1, 0)};
    if (!line) {
        sayLine("Failed to acquire GPIO context");
        return {};
    }
    if (gpio_ctx_config_pin(line.get(), requestType, 0, 0) != 0) {
        sayLine("Failed to configure CPLD GPIO");
        return {};
    }
    return line;
}

// Waits for the line's events and hands each edge to `onEdge`, until it
// returns false or waiting or reading fails (said).
template <typename OnEdge>
void forEachEdge(const LineContext& line, OnEdge onEdge)
{
    pollfd fd{gpio_ctx_get_pin_fd(line.get()), POLLIN | POLLPRI, 0};
    for (;;) {
        if (!waitReady(&fd, 1)) {
            sayLine("Invalid Poll Error");
            return;
        }
        const int edge = gpio_ctx_read_event(line.get(), nullptr);
        if (edge < 0) {
            sayLine("Unable to read GPIO");
            return;
        }
        if (!onEdge(edge)) {
            return;
        }
    }
}

// --- GPIO registrations ---------------------------------------------------

void watchGpio(callback_package& package)
{
    const LineContext line = openEventLine(package.pin, package.requestType);
    if (!line) {
        return;
    }
    forEachEdge(line, [&package](int edge) {
        package.edge = static_cast<uint32_t>(edge);
        if (admits(package.requestType, edge)) {
            dispatch(package.callback, package.pin, edge);
        }
        return true;
    });
}

void gpioWatchCancelled(void*)
{
    sayLine("Thread cleanup!!!!");
}

void* gpioWatchThread(void* arg)
{
    // The package lives as long as its watch, cancelled or not.
    const std::unique_ptr<callback_package> package{static_cast<callback_package*>(arg)};
    pthread_cleanup_push(gpioWatchCancelled, nullptr);
    try {
        watchGpio(*package);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpinmap: %s\n", e.what());
    }
    pthread_cleanup_pop(0);
    return nullptr;
}

// --- CPLD interrupt status -------------------------------------------------

// Clears latched interrupt bits by writing 1 to them.
void clearBits(uint8_t bits, int address)
{
    cpld_rmw(bits, bits, address);
}

// One reading of the CPLD interrupt status. Bits found are set in `status`
// even when a later register fails: the latches behind them have already
// been cleared and would not show again.
int readInterruptStatus(uint32_t& status)
{
    uint8_t value = 0;
    int rc = cpld_read(&value, 17);
    if (rc != 0) {
        return rc;
    }
    if (value & 0x01) {
        status |= 0x004;
        clearBits(0x01, 17);
    }
    if ((rc = cpld_read(&value, 119)) != 0) {
        return rc;
    }
    if (value & 0x40) {
        status |= 0x100;
    }
    if ((rc = cpld_read(&value, 46)) != 0) {
        return rc;
    }
    if ((value & 0x0f) == 0) {
        status |= 0x010;
        clearBits(0x08, 47);
    }
    if ((rc = cpld_read(&value, 43)) != 0) {
        return rc;
    }
    if (value & 0x10) {
        status |= 0x040;
        clearBits(0x10, 43);
    }
    value = 0;
    if (cpld_read(&value, 4) == 0 && (value & 0x01)) {
        for (const uint8_t bit : {uint8_t{0x08}, uint8_t{0x02}, uint8_t{0x10}}) {
            if ((rc = cpld_read(&value, 72)) != 0) {
                return rc;
            }
            if (value & bit) {
                clearBits(bit, 72);
            }
        }
    }
    if ((rc = cpld_read(&value, 62)) != 0) {
        return rc;
    }
    if (value & 0x02) {
        status |= 0x080;
        clearBits(0x02, 62);
    }
    if ((rc = cpld_read(&value, 48)) != 0) {
        return rc;
    }
    if (value & 0x08) {
        clearBits(0x08, 48);
    }
    if ((rc = cpld_read(&value, 63)) != 0) {
        return rc;
    }
    if (value & 0xaa) {
        clearBits(value & 0xaa, 63);
    }
    return 0;
}

// Up to three readings; the bits of every attempt are kept.
bool readStatusWithRetries(uint32_t& status)
{
    status = 0;
    for (int attempt = 0; attempt < statusAttempts; ++attempt) {
        uint32_t found = 0;
        const int rc = readInterruptStatus(found);
        status |= found;
        if (rc == 0) {
            return true;
        }
    }
    return false;
}

// --- CPLD registrations -------------------------------------------------------

// Every CPLD registration of the process is served by one watch of the CPLD
// interrupt line: a second request of the line would be refused, and a
// second reader would clear the latches the first one is waiting for. Each
// interrupt goes to every registration made by then. Every registration
// gets a start-up reading of the status: those made before the watch's
// first reading share it, a later one makes its own before it returns.
class CpldInterruptWatch
{
public:
    static CpldInterruptWatch& instance()
    {
        // Never destroyed: the detached watch may outlive static destruction.
        static CpldInterruptWatch& watch = []() -> CpldInterruptWatch& {
            auto* w = new CpldInterruptWatch;
            ::pthread_atfork(lockForFork, unlockAfterFork, restartInChild);
            return *w;
        }();
        return watch;
    }

    // Takes `package` over; the thread creation's result (0 when joining a
    // watch that runs already).
    int add(std::unique_ptr<callback_package> package)
    {
        // Readings of the status are never made by two threads at once.
        std::lock_guard reading{statusMutex_};
        std::unique_lock lock{mutex_};
        if (running_ && firstReadingDone_) {
            lock.unlock();
            if (!joinRunning(package)) {
                return 0;
            }
            lock.lock();
        }
        packages_.push_back(std::move(package));
        if (running_) {
            return 0;
        }
        firstReadingDone_ = false;
        const int err = startDetached(thread, this);
        if (err != 0) {
            packages_.pop_back();
            return err;
        }
        running_ = true;
        return 0;
    }

private:
    CpldInterruptWatch() = default;

    static void* thread(void* arg)
    {
        auto* self = static_cast<CpldInterruptWatch*>(arg);
        pthread_cleanup_push(cancelled, self);
        try {
            self->watch();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "libpinmap: %s\n", e.what());
        }
        pthread_cleanup_pop(0);
        self->stopped();
        return nullptr;
    }

    static void cancelled(void* arg)
    {
        sayLine("Thread cleanup!!!!");
        static_cast<CpldInterruptWatch*>(arg)->stopped();
    }

    // A child of fork() has no watch thread: the registrations it inherits
    // are not served there, and its first registration starts a watch of
    // its own. The lock is held across fork so that the child's is free.
    //
    // statusMutex_ is not taken across fork: a reading holding it waits for
    // the CPLD library, whose own fork handler holds its lock by then. The
    // child has no thread that could hold it, so it gets a fresh one.
    static void lockForFork() { instance().mutex_.lock(); }
    static void unlockAfterFork() { instance().mutex_.unlock(); }
    static void restartInChild()
    {
        auto& self = instance();
        self.packages_.clear();
        self.running_ = false;
        self.firstReadingDone_ = false;
        new (&self.statusMutex_) std::mutex;
        self.mutex_.unlock();
    }

    // The start-up reading of a registration joining the running watch
    // (the caller holds statusMutex_). When it shows a power or button
    // interrupt the newcomer is called with its edge word; a power
    // interrupt latched since the watch's last reading has not reached the
    // earlier registrations yet and would be lost to them now that this
    // reading cleared it, so they get it as a falling edge. A failed
    // reading is the newcomer's failed watch ("Error Reading CPLD bits"):
    // it is dropped, the earlier ones stay served. True when the newcomer
    // is left in `package` to be added.
    bool joinRunning(std::unique_ptr<callback_package>& package)
    {
        uint32_t status = 0;
        const bool read = readStatusWithRetries(status);
        if (status & callbackStatusBits) {
            dispatch(package->callback, cpldInterruptGpio, static_cast<int>(package->edge));
        }
        if (status & 0x004) {
            std::vector<PinEventCallback> earlier;
            {
                std::lock_guard lock{mutex_};
                for (const auto& p : packages_) {
                    earlier.push_back(p->callback);
                }
            }
            for (const auto callback : earlier) {
                dispatch(callback, cpldInterruptGpio, fallingEdge);
            }
        }
        if (!read) {
            sayLine("Error Reading CPLD bits");
            return false;
        }
        return true;
    }

    // The watch has ended: its registrations go with it, and the next
    // registration starts a new one.
    void stopped()
    {
        std::lock_guard lock{mutex_};
        packages_.clear();
        running_ = false;
    }

    void watch()
    {
        const LineContext line = openEventLine(cpldInterruptGpio, 6);
        if (!line) {
            return;
        }
        // An interrupt already pending is reported with each registration's
        // own edge word.
        {
            std::lock_guard reading{statusMutex_};
            const bool read = statusToCallbacks(-1);
            std::lock_guard lock{mutex_};
            firstReadingDone_ = true;
            if (!read) {
                return;
            }
        }
        forEachEdge(line, [this](int edge) {
            storeEdge(edge);
            if (edge != fallingEdge) {
                return true;
            }
            std::lock_guard reading{statusMutex_};
            return statusToCallbacks(fallingEdge);
        });
    }

    // Reads the status and, when it shows a power or button interrupt, calls
    // every registration: with `edge`, or with its latest edge word when
    // `edge` is -1. False when the status cannot be read.
    bool statusToCallbacks(int edge)
    {
        uint32_t status = 0;
        const bool read = readStatusWithRetries(status);
        if (status & callbackStatusBits) {
            std::vector<std::pair<PinEventCallback, int>> calls;
            {
                std::lock_guard lock{mutex_};
                for (const auto& p : packages_) {
                    calls.emplace_back(p->callback, edge >= 0 ? edge : static_cast<int>(p->edge));
                }
            }
            for (const auto& [callback, e] : calls) {
                dispatch(callback, cpldInterruptGpio, e);
            }
        }
        if (!read) {
            sayLine("Error Reading CPLD bits");
        }
        return read;
    }

    void storeEdge(int edge)
    {
        std::lock_guard lock{mutex_};
        for (const auto& p : packages_) {
            p->edge = static_cast<uint32_t>(edge);
        }
    }

    std::mutex statusMutex_; // taken before mutex_
    std::mutex mutex_;
    std::vector<std::unique_ptr<callback_package>> packages_;
    bool running_ = false;
    bool firstReadingDone_ = false; // by the running watch
};

} // namespace

extern "C" {

int GPIO_ISR_registerCallback(uint16_t pin, uint8_t requestType, PinEventCallback callback,
                              uint32_t edge, uint32_t spare)
{
    if (pin > 256) {
        return -1;
    }
    if (callback == nullptr) {
        sayLine("Invalid function callback");
        return -1;
    }
    // Only edge requests deliver events; any other type would request the
    // line for something else (an output would even be driven) and wait
    // for ever.
    if (requestType < 4 || requestType > 6) {
        return -1;
    }
    std::unique_ptr<callback_package> package{
        new (std::nothrow) callback_package{pin, requestType, callback, edge, spare}};
    if (!package) {
        sayLine("Failed to allocate callback resources");
        return ENOMEM;
    }
    const int err = startDetached(gpioWatchThread, package.get());
    if (err == 0) {
        package.release(); // the watch owns it now
    }
    return err;
}

int CPLD_ISR_registerCallback(int selector, uint8_t requestType, PinEventCallback callback,
                              uint32_t edge, uint32_t spare)
{
    if (selector != 1) {
        return -1;
    }
    if (callback == nullptr) {
        sayLine("Invalid function callback");
        return -1;
    }
    std::unique_ptr<callback_package> package{new (std::nothrow) callback_package{
        static_cast<uint16_t>(cpldInterruptGpio), requestType, callback, edge, spare}};
    if (!package) {
        sayLine("Failed to allocate callback resources");
        return ENOMEM;
    }
    try {
        return CpldInterruptWatch::instance().add(std::move(package));
    } catch (const std::exception&) {
        sayLine("Failed to allocate callback resources");
        return ENOMEM;
    }
}

int BMC_RegisterPinEvent(const char* pinName, PinEventCallback callback)
{
    const PinChannelMapping* entry = bmc::pinmap::findPinMapping(pinName);
    if (entry == nullptr) {
        std::fputs("error in geting pin handle\n", stdout);
        return -1;
    }
    if (entry->pin_control_type == "gpio") {
        return BMC_RegsiterGPIO_ISRCallback(static_cast<unsigned int>(entry->pin_num),
                                            entry->event_type, callback, 0, 1);
    }
    if (entry->pin_control_type == "cpld") {
        return BMC_RegsiterCPLD_ISRCallback(entry->event_type, callback, 0, 1);
    }
    return -1;
}

} // extern "C"

int BMC_RegsiterGPIO_ISRCallback(unsigned int pin, uint8_t requestType, PinEventCallback callback,
                                 unsigned int edge, unsigned int spare)
{
    // Checked before the number is cut to 16 bits, so that a large number
    // cannot wrap onto another line.
    if (pin > 256) {
        return -1;
    }
    return GPIO_ISR_registerCallback(static_cast<uint16_t>(pin), requestType, callback, edge,
                                     spare);
}

int BMC_RegsiterCPLD_ISRCallback(uint8_t requestType, PinEventCallback callback, unsigned int edge,
                                 unsigned int spare)
{
    return CPLD_ISR_registerCallback(1, requestType, callback, edge, spare);
}
