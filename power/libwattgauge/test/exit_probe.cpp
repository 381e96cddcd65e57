// A program that hosts the monitor as the power daemon does, through the
// shared library's exports only: its io_context lives in main, a reader
// thread calls in while it samples, and main returns normally. Prints the
// readings it saw: "cpu W mem W vr R0 ... R11".

#include "wattgauge.h"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

int main()
{
    boost::asio::io_context io;
    obmcPowerMonitor(io);
    std::atomic<bool> done{false};
    std::array<int16_t, 101> vr{};
    std::atomic<unsigned> cpu{0};
    std::atomic<unsigned> mem{0};
    std::thread reader([&] {
        while (!done) {
            cpu = readCpuPwr();
            mem = readMemPwr();
        }
    });
    // Sample until the last regulator has been read and both powers are
    // known, for at most 20 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end &&
           (subSysMemVout[19] == 0 || cpu == 0 || mem == 0)) {
        io.run_for(std::chrono::milliseconds(10));
    }
    done = true;
    reader.join();
    readCpuVr(vr.data());
    std::printf("cpu %u mem %u vr", cpu.load(), mem.load());
    for (std::size_t i = WATTGAUGE_CPU_VR_FIRST; i < vr.size(); ++i) {
        std::printf(" %d", vr[i]);
    }
    std::printf("\n");
    return 0; // the monitor's timer pending: it goes with io
}
