// nicbayd: the front NIC slots' presence as BitMask, their power policy and
// CPLD inventory, set up by the slot thread.

#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "dbus/interface.hpp"
#include "slots.hpp"
#include "slotthread.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

namespace {

using namespace bmc::nicbayd;

void reportException(const std::exception& e)
{
    std::fprintf(stderr, "Exception Type:%s\n", e.what());
    std::fflush(stderr);
}

int reportFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        reportException(e);
    } catch (...) {
        std::fprintf(stderr, "Exception Type:unknown exception\n");
        std::fflush(stderr);
    }
    return 1;
}

// The BitMask property and the slot thread that sets it. The slot thread
// never touches the connection: each new mask is posted to the loop, which
// owns the property.
class Core
{
public:
    Core(bmc::dbus::DaemonControl& control, const Printer& print)
        : server_(control.connection()),
          publisher_(
              [&io = control.io(), this](uint16_t mask) {
                  boost::asio::post(io, [weak = std::weak_ptr(value_), this, mask] {
                      // The handle is good while the interface lives.
                      if (auto v = weak.lock(); v && !bitMask_.set(mask)) {
                          std::fprintf(stderr, "Cannot set BitMask to %u\n", unsigned{mask});
                      }
                  });
              },
              print),
          slots_(slotConfigPath, publisher_, pacer_, print)
    {
        server_.addManager("/");
        control.connection()->requestName(busName);
        value_ = server_.addInterface(objectPath, valueInterface);
        bitMask_ = value_->registerProperty<uint16_t>("BitMask", 0, bmc::dbus::Perm::readOnly);
        if (!value_->initialize()) {
            std::fprintf(stderr, "error initializing value interface\n");
        }
    }

    // Starts the slot thread. SIGTERM ends it (which releases its hold on
    // S5), and the loop once the slot thread has ended.
    void start(bmc::dbus::DaemonControl& control)
    {
        control.onStopRequest([this, &control] {
            pacer_.stop();
            if (slotsEnded_) {
                control.stop();
            }
        });
        thread_ = std::thread([this, &control] {
            try {
                slots_.fp_main();
            } catch (const std::exception&) {
                pacer_.stop();
                try {
                    slots_.operations().releaseOwnHold();
                } catch (const std::exception& again) {
                    reportException(again);
                }
                control.fail(std::current_exception());
            }
            slotsEnded_ = true;
            if (pacer_.stopping()) {
                control.stop();
            }
        });
    }

    // A loop that ended on an error ends the slot thread too.
    ~Core()
    {
        pacer_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

private:
    bmc::dbus::ObjectServer server_;
    std::shared_ptr<bmc::dbus::Interface> value_;
    bmc::dbus::PropertyRef<uint16_t> bitMask_;
    BitMaskPublisher publisher_;
    Pacer pacer_;
    SlotThread slots_;
    std::atomic<bool> slotsEnded_{false};
    std::thread thread_;
};

} // namespace

int main()
{
    // Lines show in the log as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Printer print;
    print.verbose = std::getenv("NICBAY_OCP_DEBUG") != nullptr;
    bmc::dbus::DaemonOptions options;
    options.failure = reportFailure;
    return bmc::dbus::runDaemon(options, [&print](bmc::dbus::DaemonControl& control) {
        auto core = std::make_shared<Core>(control, print);
        core->start(control);
        return core;
    });
}
