#pragma once

// CPU status and presence: for each of the two CPU sockets a presence
// sensor, decided once from the configured presence pin when the sensors
// are created, and a status sensor whose value is the IPMI processor
// status word, refreshed every second from the thermal-trip pin, the
// configuration-mismatch pin and the automatic-throttling state that
// another service keeps in shared-memory segment 14. A record of the SEL
// broadcast service prompts the status sensors to publish their word again.

#include "discrete/daemon_frame.hpp"
#include "discrete/discrete_sensor.hpp"
#include "discrete/poll_timer.hpp"
#include "discrete/property_reader.hpp"
#include "discrete/sel_listener.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

// The processor-vendor switch of the throttle rule: non-zero on AMD
// processors. Exported from the program under this plain name.
extern "C" int isAMD();

namespace bmc::procstateprobe {

inline constexpr const char* busName = "xyz.openbmc_project.ProcStateProbe";
inline constexpr const char* configInterface = "xyz.openbmc_project.Configuration.CPUStatus";
inline constexpr const char* sensorRoot = "/xyz/openbmc_project/sensors/cpusensors/";
inline constexpr const char* overrideFile = "/var/tmp/overwrite_cpu_throttle_threshold";
inline constexpr int throttleSegment = 14;
inline constexpr unsigned cpuCount = 2;
inline constexpr std::chrono::seconds pollPeriod{1};

// Bits of the status word (IPMI processor offsets).
inline constexpr uint16_t thermalTripBit = 0x0002;
inline constexpr uint16_t configErrorBit = 0x0020;
inline constexpr uint16_t presenceBit = 0x0080;
inline constexpr uint16_t throttledBit = 0x0400;

// Results of QuorProcAutoThrottleStatus.
inline constexpr int throttleOff = 0;
inline constexpr int throttleOn = 1;
inline constexpr int noThrottleReading = 2;

// What the presence pin of a CPU said when the sensors were created.
enum class Presence
{
    absent,
    present,
    unknown // the pin could not be read
};

// The pins one CPU's configuration interface names; none for a key that
// is missing.
struct CpuPins
{
    std::optional<std::string> presence;
    std::optional<std::string> mismatch;
    std::optional<std::string> thermalTrip;
};

// The pin names of a GetAll reply of a CPU's configuration interface;
// nothing, and `error`, when a pin key holds something other than a text.
std::optional<CpuPins> pinsOf(const discrete::PropertyMap& reply, std::string& error);

// The number a text holds, read as "%f" reads it (NaN and infinities
// included); nothing for a text without one.
std::optional<float> parseThreshold(const std::string& text);

// The threshold the override file sets: only a regular file owned by root
// that neither group nor others may write, holding a finite number.
// Nothing otherwise; `refusal` says why a file that exists is not used.
std::optional<float> readThresholdOverride(std::string& refusal);

// The state the sensors share: presence, the pins of each CPU (by CPU
// index 0 and 1), the status words, the run counters of the throttle state
// (by CPU number 0 to 2) and the prompt of the SEL broadcast.
class CpuStatus
{
public:
    // 1 (ON), 0 (OFF) or 2 (no valid reading) for CPU number `n`; counts
    // the runs of ON and OFF results.
    int QuorProcAutoThrottleStatus(unsigned n);
    // Refreshes the status word of a present CPU of index `i`; 1 for an
    // index that has no word, else 0.
    int updateStatusWord(unsigned i);

    bool present(unsigned i) const { return i < cpuCount && (cpuPresenceMask >> i & 1) != 0; }

    uint8_t cpuPresenceMask = 0;
    // Bit i: the presence pin of CPU index i could not be read.
    uint8_t presenceUnknownMask = 0;
    // "" when the configuration names no pin.
    std::array<std::string, cpuCount> mismatchPins;
    std::array<std::string, cpuCount> thermalTripPins;
    std::array<uint16_t, cpuCount> cpuStatusWord{};
    std::array<uint8_t, cpuCount + 1> throttleOnCount{};
    std::array<uint8_t, cpuCount + 1> throttleOffCount{};
    bool selPrompt = false;

private:
    std::optional<float> threshold();

    // Why the override file was last refused, so that it is said once.
    std::string lastRefusal;
};

} // namespace bmc::procstateprobe

// The presence sensor of one CPU: 1.0 present, 2.0 absent, read once.
class CPUPresenseSensor : public DiscreteSensor,
                          public std::enable_shared_from_this<CPUPresenseSensor>
{
public:
    CPUPresenseSensor(const std::string& name, const std::string& objectPath, int enabled,
                      const DiscreteSensorProperties& properties, uint8_t cpuIndex,
                      const bmc::procstateprobe::CpuStatus& status,
                      bmc::dbus::ObjectServer& objectServer);
    ~CPUPresenseSensor() override;

    void pollSensor() override;

    uint8_t cpuIndex;

private:
    bmc::dbus::ObjectServer& objectServer;
    const bmc::procstateprobe::CpuStatus& status;
};

// The status sensor of one CPU: its status word, once a second.
class ProcStateProbe : public DiscreteSensor, public std::enable_shared_from_this<ProcStateProbe>
{
public:
    ProcStateProbe(const std::string& name, const std::string& objectPath, int enabled,
                   const DiscreteSensorProperties& properties, uint8_t cpuIndex,
                   bmc::procstateprobe::CpuStatus& status, boost::asio::io_context& io,
                   bmc::dbus::ObjectServer& objectServer);
    ~ProcStateProbe() override;

    void pollSensor() override;

    uint8_t cpuIndex;

private:
    bmc::dbus::ObjectServer& objectServer;
    bmc::discrete::PollTimer waitTimer;
    bmc::procstateprobe::CpuStatus& status;
};

// The daemon: its frame, the SEL listener, the shared state and the four
// sensors it creates once the configuration has settled.
class ProcStateProbeDaemon
{
public:
    ProcStateProbeDaemon() = default;
    ProcStateProbeDaemon(const ProcStateProbeDaemon&) = delete;
    ProcStateProbeDaemon& operator=(const ProcStateProbeDaemon&) = delete;

    void start(boost::asio::io_context& io);

    // Does nothing once it has created the sensors. A configuration object
    // whose IPMI description is refused creates nothing (a later object
    // may).
    void createSensors(boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer,
                       bmc::dbus::Connection& connection, const std::string& configObjectPath);
    // The pins of CPU index `i` from its configuration interface, and what
    // its presence pin says.
    bmc::procstateprobe::Presence readCpuPins(bmc::dbus::Connection& connection,
                                              const std::string& configObjectPath, unsigned i);
    // The pins of both CPUs, then the status sensors' IPMI description;
    // false when that description is refused.
    bool readCpuConfig(bmc::dbus::Connection& connection, const std::string& configObjectPath);
    void createCpuSensors(boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer,
                          const std::string& baseName);

    bmc::procstateprobe::CpuStatus& status() { return cpuStatus; }
    const std::map<std::string, std::shared_ptr<DiscreteSensor>>& allSensors() const
    {
        return sensors;
    }

private:
    // First, so that it outlives the sensors: they are served by its object
    // server.
    std::shared_ptr<bmc::discrete::DaemonFrame> frame;
    std::shared_ptr<bmc::discrete::SelListener> selListener;
    // Before the sensors, which refer to it.
    bmc::procstateprobe::CpuStatus cpuStatus;
    DiscreteSensorProperties presenceProperties{0x25, 0x6F, 0x03, 0, 0x0000, 0x0000, 0x0003};
    DiscreteSensorProperties statusProperties{0x07, 0x6F, 0x03, 0, 0x04A2, 0x04A2, 0x14A2};
    std::map<std::string, std::shared_ptr<DiscreteSensor>> sensors;
    bool created = false;
};
