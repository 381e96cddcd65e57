// Method calls per second through the D-Bus layer against the same calls on
// raw sd-bus, side by side on one private bus.
//
//   server side: one raw sd-bus client calls Echo on a layer service and on a
//                raw sd-bus service;
//   client side: the layer's Connection::call and a raw sd_bus_call, both
//                against the raw service.
//
// Rounds alternate between the two so that drift of the machine hits both.

#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "testing/private_bus.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// `text` points into `m` and is copied into the reply while `m` is still alive. A negative return
// makes sd-bus answer the caller with an error.
int rawEcho(sd_bus_message* m, void*, sd_bus_error*)
{
    const char* text = nullptr;
    int r = sd_bus_message_read(m, "s", &text);
    if (r < 0) {
        return r;
    }
    return sd_bus_reply_method_return(m, "s", text);
}

// sd-bus keeps a pointer to this table, so it must outlive the bus; static storage sees to that.
// The UNPRIVILEGED flag keeps sd-bus from checking the caller's privileges before Echo runs.
const sd_bus_vtable rawVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", rawEcho, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// A raw sd-bus service on a thread of its own.
class RawService
{
public:
    // The object and the name are set up before the thread starts, so the bus is never used from
    // two threads at once, and the name is already requested when the constructor returns.
    RawService()
    {
        sd_bus_open_system(&bus_);
        sd_bus_add_object_vtable(bus_, nullptr, "/echo", "bmc.test.Echo", rawVtable, nullptr);
        sd_bus_request_name(bus_, "bmc.test.Raw", 0);
        thread_ = std::thread([this] {
            while (!stop_) {
                // A positive result means that something was processed and more may be queued, so
                // the loop tries again at once. On 0 it sleeps until there is traffic, for at most
                // 100000 microseconds, so `stop_` is seen within about 0.1 s.
                int r = sd_bus_process(bus_, nullptr);
                if (r == 0) {
                    sd_bus_wait(bus_, 100000);
                }
            }
        });
    }
    ~RawService()
    {
        stop_ = true;
        // The thread must have ended before the bus it uses is closed and released.
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

private:
    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The same service through the layer, on its own asio loop.
class LayerService
{
public:
    LayerService()
    {
        conn_ = bmc::dbus::Connection::system(io_);
        conn_->requestName("bmc.test.Layer");
        server_ = std::make_unique<bmc::dbus::ObjectServer>(conn_);
        iface_ = server_->addInterface("/echo", "bmc.test.Echo");
        iface_->registerMethod(
            "Echo", [](std::string text) { return text; }, bmc::dbus::Caller::anyone);
        // The same body as Echo but with the default caller setting, so the two rates differ by
        // what the layer does for that setting.
        iface_->registerMethod("EchoPrivileged", [](std::string text) { return text; });
        iface_->initialize();
        thread_ = std::thread([this] {
            // Keeps run() from returning when the loop has nothing queued.
            auto guard = boost::asio::make_work_guard(io_);
            io_.run();
        });
    }
    ~LayerService()
    {
        io_.stop();
        thread_.join();
    }

private:
    // Declared first and so destroyed last, after the connection and the objects built on it.
    boost::asio::io_context io_;
    std::shared_ptr<bmc::dbus::Connection> conn_;
    std::unique_ptr<bmc::dbus::ObjectServer> server_;
    std::shared_ptr<bmc::dbus::Interface> iface_;
    std::thread thread_;
};

// Makes `n` blocking calls one after another and returns calls per second: 5000 calls in 0.5 s
// give 10000. It therefore measures round trips, not how many calls a service could take in
// parallel.
double rawCalls(sd_bus* bus, const char* service, const char* method, int n)
{
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_call_method(bus, service, "/echo", "bmc.test.Echo", method, &error, &reply, "s",
                               "ping") < 0) {
            std::fprintf(stderr, "call failed: %s\n", error.message);
            std::exit(1);
        }
        // The caller owns the reply and the error, so both are released on each pass.
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

double layerCalls(bmc::dbus::Connection& conn, int n)
{
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto reply =
            conn.call("bmc.test.Raw", "/echo", "bmc.test.Echo", "Echo", std::string("ping"));
        // The string is taken out of the reply inside the timed loop, so the figure includes that
        // decoding.
        std::string text;
        reply >> text;
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    // With the defaults, five series of 5000 calls in 6 rounds make 150000 timed calls, after 800
    // to warm up.
    const int perRound = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 6;

    // Comes before every connection, because its constructor sets the address that they open, and
    // is destroyed after the services.
    bmc::testing::PrivateBus bus;
    RawService raw;
    LayerService layer;

    sd_bus* client = nullptr;
    sd_bus_open_system(&client);
    // Nothing runs this loop; the layer's calls are made and answered on the main thread.
    boost::asio::io_context clientIo;
    auto clientConn = bmc::dbus::Connection::system(clientIo);

    // Warm up every path once.
    rawCalls(client, "bmc.test.Raw", "Echo", 200);
    rawCalls(client, "bmc.test.Layer", "Echo", 200);
    rawCalls(client, "bmc.test.Layer", "EchoPrivileged", 200);
    layerCalls(*clientConn, 200);

    double sRaw = 0, sLayer = 0, sPriv = 0, cRaw = 0, cLayer = 0;
    for (int r = 0; r < rounds; ++r) {
        sRaw += rawCalls(client, "bmc.test.Raw", "Echo", perRound);
        sLayer += rawCalls(client, "bmc.test.Layer", "Echo", perRound);
        sPriv += rawCalls(client, "bmc.test.Layer", "EchoPrivileged", perRound);
        // The raw call is measured again, right beside the layer's client call, so that each
        // comparison has a raw figure from nearby in time.
        cRaw += rawCalls(client, "bmc.test.Raw", "Echo", perRound);
        cLayer += layerCalls(*clientConn, perRound);
    }
    // The mean of the rounds' rates, each round weighing the same: 9000/s and 11000/s give
    // 10000/s.
    sRaw /= rounds;
    sLayer /= rounds;
    sPriv /= rounds;
    cRaw /= rounds;
    cLayer /= rounds;

    std::printf("calls per round %d, rounds %d\n", perRound, rounds);
    std::printf("server: raw sd-bus %.0f/s, layer %.0f/s (%.1f %% of raw), layer privileged "
                "%.0f/s (%.1f %%)\n",
                sRaw, sLayer, 100.0 * sLayer / sRaw, sPriv, 100.0 * sPriv / sRaw);
    std::printf("client: raw sd_bus_call %.0f/s, layer call %.0f/s (%.1f %% of raw)\n", cRaw,
                cLayer, 100.0 * cLayer / cRaw);
    sd_bus_flush_close_unref(client);
    return 0;
}
