// airmoverprobe: fan status and fan type, fan redundancy and the fan
// takeover.

#include "airmoverprobe.hpp"
#include "lineout/lineout.hpp"

#include <exception>

int main()
{
    // The platform strings go to the thermal segment; without it the fans
    // are still watched.
    std::unique_ptr<THERMAL_LOG> thermalLog;
    try {
        thermalLog = std::make_unique<THERMAL_LOG>(bmc::airmover::thermalLogName,
                                                   bmc::airmover::thermalLogSize);
        if (thermalLog->base() == nullptr) {
            bmc::err() << "The thermal segment is not mapped: the platform strings are not "
                          "written\n";
        }
    } catch (const std::exception& e) {
        bmc::err() << "Cannot open the thermal segment: " << e.what()
                   << "; the platform strings are not written\n";
        thermalLog.reset();
    }
    return bmc::discrete::runDaemon([&thermalLog](boost::asio::io_context& io) {
        auto daemon = std::make_shared<AirMoverDaemon>(std::move(thermalLog));
        daemon->start(io);
        return daemon;
    });
}
