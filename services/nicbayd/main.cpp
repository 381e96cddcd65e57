// nicbayd: the front NIC slots' presence as BitMask, their power policy and
// CPLD inventory, set up by the slot thread.

#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "slots.hpp"
#include "slotthread.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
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

} // namespace

int main()
{
    // Lines show in the log as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Printer print;
    print.verbose = std::getenv("NICBAY_OCP_DEBUG") != nullptr;
    std::atomic<bool> failed{false};
    try {
        boost::asio::io_context io;
        auto conn = bmc::dbus::Connection::system(io);
        bmc::dbus::ObjectServer server(conn);
        server.addManager("/");
        conn->requestName(busName);
        auto value = server.addInterface(objectPath, valueInterface);
        value->registerProperty<uint16_t>("BitMask", 0, bmc::dbus::Perm::readOnly);
        if (!value->initialize()) {
            std::fprintf(stderr, "error initializing value interface\n");
        }

        // The slot thread never touches the connection: each new mask is
        // posted to the loop, which owns the property.
        std::weak_ptr<bmc::dbus::Interface> weakValue = value;
        BitMaskPublisher publisher(
            [&io, weakValue](uint16_t mask) {
                boost::asio::post(io, [weakValue, mask] {
                    if (auto v = weakValue.lock()) {
                        v->setProperty<uint16_t>("BitMask", mask);
                    }
                });
            },
            print);
        Pacer pacer;
        SlotThread slots(slotConfigPath, publisher, pacer, print);

        // SIGTERM ends the slot thread (which releases its hold on S5), and
        // the loop once the slot thread has ended.
        std::atomic<bool> slotsEnded{false};
        boost::asio::signal_set signals(io, SIGTERM, SIGINT);
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) {
                return;
            }
            pacer.stop();
            if (slotsEnded) {
                io.stop();
            }
        });

        std::thread loop([&] {
            try {
                io.run();
            } catch (const std::exception& e) {
                reportException(e);
                failed = true;
            }
            pacer.stop();
        });
        std::thread slotThread([&] {
            try {
                slots.fp_main();
            } catch (const std::exception& e) {
                reportException(e);
                failed = true;
                pacer.stop();
                try {
                    slots.operations().releaseOwnHold();
                } catch (const std::exception& again) {
                    reportException(again);
                }
            }
            slotsEnded = true;
            if (pacer.stopping()) {
                io.stop();
            }
        });
        slotThread.join();
        loop.join();
    } catch (const std::exception& e) {
        reportException(e);
        failed = true;
    }
    return failed ? 1 : 0;
}
