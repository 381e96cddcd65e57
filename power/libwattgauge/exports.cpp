// The library's exported data and calls, on the process's monitor.

#include "monitor.hpp"
#include "powerpelma.h"

#include <exception>

extern "C" {
VrI2cInfo i2cInfo[WATTGAUGE_VR_COUNT] = {};
uint16_t subSysMemVout[WATTGAUGE_VOUT_WORDS] = {};
}

namespace bmc::wattgauge {

PowerMonitor& processMonitor()
{
    // Held for the life of the process (readers on other threads may call
    // in until it ends); the timer is the io_context's, not the monitor's.
    static auto* const monitor = new std::shared_ptr<PowerMonitor>(
        std::make_shared<PowerMonitor>(VrTable(i2cInfo), PowerMonitor::Vout(subSysMemVout)));
    return **monitor;
}

} // namespace bmc::wattgauge

extern "C" void obmcPowerMonitor(boost::asio::io_context& io)
{
    try {
        bmc::wattgauge::processMonitor().obmcPowerMonitor(io);
    } catch (const std::exception& e) {
        wattsuite_logger(2, bmc::wattgauge::logSource, "%s: the monitor cannot start: %s\n",
                         "obmcPowerMonitor", e.what());
    }
}

extern "C" unsigned int readCpuPwr(void)
{
    try {
        return bmc::wattgauge::processMonitor().readCpuPwr();
    } catch (const std::exception&) {
        return 0;
    }
}

extern "C" unsigned int readMemPwr(void)
{
    try {
        return bmc::wattgauge::processMonitor().readMemPwr();
    } catch (const std::exception&) {
        return 0;
    }
}

extern "C" void readCpuVr(int16_t* data)
{
    try {
        bmc::wattgauge::processMonitor().readCpuVr(data);
    } catch (const std::exception&) {
        // Only the first call can fail (making the monitor): nothing copied.
    }
}
