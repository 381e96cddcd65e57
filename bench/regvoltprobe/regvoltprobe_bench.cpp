// One regvoltprobe reading as its 500 ms poll takes it: the segment read of
// the platform library (on a board root of its own) and publishReading on a
// sensor served on a private bus with the host on. Two phases: the voltage
// stays (nothing is sent) and the voltage moves at every reading (one
// PropertiesChanged each). CPU time of the process per reading, from
// CLOCK_PROCESS_CPUTIME_ID; the fake host service's thread idles meanwhile.
//
//     regvoltprobe_bench [readings-per-phase] [rounds] [steady]
//
// With "steady" only the first phase runs, for an instruction count of the
// steady reading alone (callgrind).

#include "regvoltprobe.hpp"
#include "threshold/power_state.hpp"
#include "threshold/sensor_install.hpp"
#include "threshold_test_support.hpp"

#include <boost/container/flat_map.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <segmem.h>
#include <string>

using namespace bmc::threshold::testing;
namespace rv = bmc::regvolt;

namespace {

double cpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void store(float volts)
{
    if (Quor_shm_memwrite(rv::vrSegment, &volts, rv::recordOffset(rv::coreType, 11),
                          sizeof volts) != 0) {
        std::cerr << "cannot write segment 2\n";
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const long readings = argc > 1 ? std::atol(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const bool steadyOnly = argc > 3 && std::string(argv[3]) == "steady";
    if (readings < 1 || rounds < 1) {
        std::cerr << "usage: regvoltprobe_bench [readings-per-phase] [rounds] [steady]\n";
        return 2;
    }
    char tmpl[] = "/tmp/regvolt-bench-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    ScopedEnv sysroot("BMC_SYSROOT", root);
    store(1.8F);

    bmc::testing::PrivateBus bus;
    auto host = fakeHost(hostRunning);
    boost::asio::io_context io;
    auto conn = bmc::dbus::Connection::system(io);
    conn->requestName(rv::serviceName);
    bmc::dbus::ObjectServer server(conn);
    server.addManager("/");

    boost::container::flat_map<std::string, std::shared_ptr<rv::RegVoltProbe>> sensors;
    const rv::RegVoltProbeConfig config{"CPU1_VCCIN", rv::coreType, 11, 1};
    auto sensor = std::make_shared<rv::RegVoltProbe>(
        conn, config, "/xyz/openbmc_project/inventory/system/board/VR_Volt",
        std::vector<bmc::threshold::ThresholdEntry>{{bmc::threshold::ThresholdLevel::warning,
                                                     bmc::threshold::ThresholdDirection::high, 2.0,
                                                     std::numeric_limits<double>::quiet_NaN()}},
        Quor_shm_memread);
    bmc::threshold::replaceSensor(sensors, config.name, sensor, server,
                                  std::string(rv::sensorPathPrefix) + config.name, conn,
                                  rv::unitVolts);
    // Until the host's state is known the readings are not trusted.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!bmc::threshold::hostPoweredOn() && std::chrono::steady_clock::now() < until) {
        io.run_for(std::chrono::milliseconds(10));
    }
    if (!bmc::threshold::hostPoweredOn()) {
        std::cerr << "the host state never arrived\n";
        return 1;
    }

    auto phase = [&](bool moving) {
        const double start = cpuSeconds();
        for (long i = 0; i < readings; ++i) {
            if (moving) {
                store(i % 2 == 0 ? 1.1F : 1.2F);
            }
            sensor->readVoltage();
            io.poll(); // the cancelled wait and the bus writes
        }
        return (cpuSeconds() - start) / static_cast<double>(readings) * 1e6;
    };
    std::printf("%ld readings per phase\n", readings);
    for (int r = 1; r <= rounds; ++r) {
        store(1.8F);
        const double steady = phase(false);
        const double moving = steadyOnly ? 0.0 : phase(true);
        std::printf("round %d: steady %.2f us CPU per reading, moving %.2f us (value %.7g)\n", r,
                    steady, moving, sensor->value);
    }
    sensors.clear();
    bmc::threshold::releasePowerMatch();
    std::filesystem::remove_all(root);
    return 0;
}
