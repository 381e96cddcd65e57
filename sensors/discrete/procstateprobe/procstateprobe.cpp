/*
 * Turns board pins and shared-memory throttle data into two sensors for each CPU. At start,
 * createSensors reads each CPU's pin names and presence into the CpuStatus that the daemon owns,
 * then builds the sensors, which hold references to it. From then on, each status sensor of a
 * present CPU polls on its own timer: pollSensor calls updateStatusWord, which folds the throttle
 * run, the thermal-trip pin and the mismatch pin into that CPU's word, and publishes the result.
 * Arrays of pins and words go by CPU index (0, 1), while throttle data and run counters go by CPU
 * number (index + 1).
 */
#include "procstateprobe.hpp"

#include "boardroot/boardroot.hpp"
#include "discrete/property_reader.hpp"
#include "discrete/sensor_config.hpp"
#include "fileio/fileio.hpp"
#include "lineout/lineout.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pinmap/pinmap.hpp>
#include <segmem.h>
#include <sys/stat.h>
#include <unistd.h>

// Returning 0 selects the rule "at or below the limit means throttling" in
// QuorProcAutoThrottleStatus. C linkage and a place outside the namespace keep the symbol name
// unmangled, which the test looks up in the built program's dynamic symbols.
extern "C" int isAMD()
{
    return 0;
}

namespace bmc::procstateprobe {

namespace {

constexpr const char* throttleFn = "QuorProcAutoThrottleStatus";
// Segment 14: the throttle data valid flag of CPU number n at 921 + n, its
// throttle value (a float) at 902 + 4n.
constexpr int throttleFlagOffset = 921;
// For CPU number 2 the flag is the byte at 923 and the value the four bytes at 910 to 913, so the
// values of numbers 0 to 2 end below the first flag.
constexpr int throttleValueOffset = 902;
// 255 is exact as a float, so the comparison with == further down is reliable.
constexpr float noThrottleValue = 255.0f;

// True when the low byte of the result is 0; the higher bits are masked off and play no part. A
// caller must not use the buffer after false.
bool segmentRead(void* buffer, int offset, int length)
{
    return (Quor_shm_memread(throttleSegment, buffer, offset, length) & 0xFF) == 0;
}

// Sets `bit` of `word` when the pin reads 1; clears it otherwise, also for
// a pin that fails or is not configured.
void pinBit(const std::string& pin, uint16_t bit, uint16_t& word)
{
    // Only a low byte of exactly 1 sets the bit. A result of -1 masks to 0xFF and so counts as not
    // set, and an empty name is not looked up at all.
    const bool set = !pin.empty() && (BMC_ReadPin(pin.c_str()) & 0xFF) == 1;
    word = static_cast<uint16_t>(set ? (word | bit) : (word & ~bit));
}

} // namespace

// Refusals fall into two groups: a file that exists but is unacceptable fills `refusal`, while a
// missing, empty or unreadable file or one without a number returns nothing silently. The checks
// use fstat on the open descriptor, so they apply to the very file that is then read, even if the
// name is replaced meanwhile.
std::optional<float> readThresholdOverride(std::string& refusal)
{
    refusal.clear();
    // No link is followed and nothing blocks: a FIFO planted under this
    // name must not hang the poll.
    bmc::Fd fd(::open(bmc::rooted(overrideFile).c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing file is the normal case and gives no reason. A symbolic link ends up here too,
        // because O_NOFOLLOW makes open fail on it.
        if (errno != ENOENT) {
            refusal = std::string("cannot be opened: ") + std::strerror(errno);
        }
        return std::nullopt;
    }
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        refusal = "is not a regular file";
        return std::nullopt;
    }
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refusal = "is not owned by root or may be written by others";
        return std::nullopt;
    }
    // At most 63 bytes are looked at, so a number must start within them; text beyond that is
    // ignored.
    char text[64] = {};
    const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
    if (got <= 0) {
        return std::nullopt;
    }
    const auto value = parseThreshold(std::string(text, static_cast<size_t>(got)));
    // sscanf accepts "nan" and "inf". As a limit, NaN would make every comparison false and
    // infinity would make one side of the rule hold for all finite values.
    if (value && !std::isfinite(*value)) {
        refusal = "holds no finite number";
        return std::nullopt;
    }
    return value;
}

// Leading blanks are skipped and whatever follows the number is ignored, so "  0.5\n" gives 0.5.
// For "high" nothing converts and for an empty text sscanf returns EOF; both differ from 1 and
// give nothing.
std::optional<float> parseThreshold(const std::string& text)
{
    float value = 0.0f;
    if (std::sscanf(text.c_str(), "%f", &value) != 1) {
        return std::nullopt;
    }
    return value;
}

// The three keys are read before ok() is asked, so one wrong type rejects the whole CPU, whereas a
// missing key merely leaves its member empty.
std::optional<CpuPins> pinsOf(const discrete::PropertyMap& reply, std::string& error)
{
    discrete::PropertyReader config(reply);
    CpuPins pins{config.optional<std::string>("CPUPresence"),
                 config.optional<std::string>("CPUMismatch"),
                 config.optional<std::string>("CPUThermalTrip")};
    if (!config.ok()) {
        error = config.summary();
        return std::nullopt;
    }
    return pins;
}

// Runs for each valid throttle value, so a refusal is printed only when its reason differs from
// the last one. A usable or missing file empties lastRefusal, and the same refusal is then
// reported again if it comes back.
std::optional<float> CpuStatus::threshold()
{
    std::string refusal;
    const auto value = readThresholdOverride(refusal);
    if (refusal != lastRefusal && !refusal.empty()) {
        bmc::err() << overrideFile << " ignored: it " << refusal << "\n";
    }
    lastRefusal = refusal;
    return value;
}

// Each valid result adds one to its own run and zeroes the opposite one. The early returns leave
// both counters alone, so ON, ON, no reading, ON still makes a run of three. Number 0 is accepted,
// which is why the counters have cpuCount + 1 slots.
int CpuStatus::QuorProcAutoThrottleStatus(unsigned n)
{
    if (n > cpuCount) {
        std::fprintf(stderr, "%s: CPU Number Out of range# - %d\n", throttleFn,
                     static_cast<int>(n));
        return noThrottleReading;
    }
    const int cpu = static_cast<int>(n);
    uint8_t valid = 0;
    if (!segmentRead(&valid, throttleFlagOffset + cpu, 1) || valid != 1) {
        return noThrottleReading;
    }
    unsigned char bytes[sizeof(float)] = {};
    if (!segmentRead(bytes, throttleValueOffset + 4 * cpu, sizeof bytes)) {
        return noThrottleReading;
    }
    float v = 0.0f;
    std::memcpy(&v, bytes, sizeof v);
    if (v == noThrottleValue || !std::isfinite(v)) {
        return noThrottleReading;
    }

    float limit = isAMD() != 0 ? 95.0f : 0.25f;
    // The override replaces the limit but not the direction of the comparison: a value of 0.4 is
    // OFF against 0.25 and ON against an override of 0.5.
    if (const auto chosen = threshold()) {
        limit = *chosen;
        std::fprintf(stderr, "%s: Auto-throttle threshold overwrite success! \n", throttleFn);
    }
    const bool on = isAMD() != 0 ? v >= limit : v <= limit;
    if (on) {
        std::fprintf(stderr, "%s: Throttling is ON \n", throttleFn);
        throttleOffCount[n] = 0;
        ++throttleOnCount[n];
        return throttleOn;
    }
    std::fprintf(stderr, "%s: Throttling is OFF \n", throttleFn);
    throttleOnCount[n] = 0;
    ++throttleOffCount[n];
    return throttleOff;
}

int CpuStatus::updateStatusWord(unsigned i)
{
    // The words exist for the two CPU indexes only.
    if (i >= cpuCount) {
        return 1;
    }
    if (!present(i)) {
        return 0;
    }
    // The word is kept between polls, since the throttled bit must survive until a run of three
    // opposite results. With that bit set, a present CPU without pin alarms reads 0x0080 | 0x0400
    // = 0x0480. The counters are eight bits wide and wrap; passing 3 again merely repeats the same
    // change.
    auto& word = cpuStatusWord[i];
    word |= presenceBit;

    const int r = QuorProcAutoThrottleStatus(i + 1);
    if (r == throttleOn && throttleOnCount[i + 1] == 3) {
        word |= throttledBit;
    } else if (r == throttleOff && throttleOffCount[i + 1] == 3) {
        word &= static_cast<uint16_t>(~throttledBit);
    }
    pinBit(thermalTripPins[i], thermalTripBit, word);
    pinBit(mismatchPins[i], configErrorBit, word);
    return 0;
}

} // namespace bmc::procstateprobe

CPUPresenseSensor::CPUPresenseSensor(const std::string& name, const std::string& objectPath,
                                     int enabled, const DiscreteSensorProperties& properties,
                                     uint8_t cpuIndex, const bmc::procstateprobe::CpuStatus& status,
                                     bmc::dbus::ObjectServer& objectServer)
    : DiscreteSensor(bmc::sensorutil::underscoreSpaces(name), objectPath, enabled, properties),
      cpuIndex(cpuIndex), objectServer(objectServer), status(status)
{
    createInterfaces(objectServer);
    // The daemon makes a presence sensor disabled only when its pin could
    // not be read: it shows as unknown, not as the type's "present".
    if (enabled == 0) {
        startUnknown();
    }
    setInitialProperties(37);
    bmc::out() << name << " : " << (enabled != 0 ? "Enabled\n" : "Disabled\n");
}

CPUPresenseSensor::~CPUPresenseSensor()
{
    removeInterfaces(objectServer);
}

void CPUPresenseSensor::pollSensor()
{
    // A pin that could not be read leaves the presence bit clear as well, so an unknown CPU also
    // passes 2.0 here; the factory test expects its disabled sensor to read 0.0 all the same.
    updateValue(status.present(cpuIndex) ? 1.0 : 2.0);
}

ProcStateProbe::ProcStateProbe(const std::string& name, const std::string& objectPath, int enabled,
                               const DiscreteSensorProperties& properties, uint8_t cpuIndex,
                               bmc::procstateprobe::CpuStatus& status, boost::asio::io_context& io,
                               bmc::dbus::ObjectServer& objectServer)
    : DiscreteSensor(bmc::sensorutil::underscoreSpaces(name), objectPath, enabled, properties),
      cpuIndex(cpuIndex), objectServer(objectServer),
      waitTimer(io, bmc::procstateprobe::pollPeriod), status(status)
{
    createInterfaces(objectServer);
    setInitialProperties(7);
}

ProcStateProbe::~ProcStateProbe()
{
    // The timer is stopped before the interfaces go, so that no further poll is pending for an
    // object being taken down.
    waitTimer.cancel();
    removeInterfaces(objectServer);
}

// Rearming hands over a weak pointer, so a pending poll does not keep the sensor alive. This needs
// an object already owned by a shared_ptr, hence the first call comes from createCpuSensors and
// not from the constructor.
void ProcStateProbe::pollSensor()
{
    // A word whose last publication did not take effect goes out again.
    if (status.selPrompt) {
        updateValue(status.cpuStatusWord[cpuIndex]);
        status.selPrompt = false;
    }
    status.updateStatusWord(cpuIndex);
    updateValue(status.cpuStatusWord[cpuIndex]);

    waitTimer.rearm(weak_from_this());
}

void ProcStateProbeDaemon::start(boost::asio::io_context& io)
{
    // The callback uses `f` because the `frame` member is assigned only after start has returned.
    // The listener comes second, as it takes its connection from the frame.
    frame = bmc::discrete::DaemonFrame::start(
        io, {bmc::procstateprobe::busName, bmc::procstateprobe::configInterface, true},
        [this](bmc::discrete::DaemonFrame& f) {
            createSensors(f.io(), f.objectServer(), *f.connection(), f.configPath());
            // An object whose description is refused gives way to the next.
            return created;
        });
    selListener = bmc::discrete::SelListener::start(
        io, frame->connection(),
        [this](const bmc::discrete::SelRecord&) { cpuStatus.selPrompt = true; });
}

void ProcStateProbeDaemon::createSensors(boost::asio::io_context& io,
                                         bmc::dbus::ObjectServer& objectServer,
                                         bmc::dbus::Connection& connection,
                                         const std::string& configObjectPath)
{
    if (created) {
        return;
    }
    // Set before the configuration is read, so that a further call in the meantime returns at
    // once. On refusal the whole CpuStatus is replaced, because the masks are filled with |= and
    // bits of the refused object would otherwise remain.
    created = true;
    if (!readCpuConfig(connection, configObjectPath)) {
        // Nothing of the object is kept.
        cpuStatus = bmc::procstateprobe::CpuStatus{};
        created = false;
        return;
    }
    createCpuSensors(io, objectServer, "CPU_Status");
}

bool ProcStateProbeDaemon::readCpuConfig(bmc::dbus::Connection& connection,
                                         const std::string& configObjectPath)
{
    for (unsigned i = 0; i < bmc::procstateprobe::cpuCount; ++i) {
        const auto presence = readCpuPins(connection, configObjectPath, i);
        const auto bit = static_cast<uint8_t>(1u << i);
        if (presence == bmc::procstateprobe::Presence::present) {
            cpuStatus.cpuPresenceMask |= bit;
        } else if (presence == bmc::procstateprobe::Presence::unknown) {
            cpuStatus.presenceUnknownMask |= bit;
        }
    }
    return getSensorProperties(connection, configObjectPath, bmc::procstateprobe::configInterface,
                               statusProperties);
}

bmc::procstateprobe::Presence ProcStateProbeDaemon::readCpuPins(bmc::dbus::Connection& connection,
                                                                const std::string& configObjectPath,
                                                                unsigned i)
{
    using bmc::procstateprobe::Presence;
    // The interface suffix is the index, while messages give the CPU number: GpioCpldPinName1
    // belongs to CPU2.
    const std::string interface =
        std::string(bmc::procstateprobe::configInterface) + ".GpioCpldPinName" + std::to_string(i);
    const auto reply = bmc::discrete::getAllProperties(
        connection, bmc::discrete::entityManagerService, configObjectPath, interface);
    if (!reply) {
        bmc::err() << "gpio Properties were not configured\n";
        return Presence::absent;
    }

    // A CPU whose pins are not all names is not configured at all.
    std::string error;
    const auto pins = bmc::procstateprobe::pinsOf(*reply, error);
    if (!pins) {
        bmc::err() << error << " in " << interface << ": CPU" << i + 1 << " is not configured\n";
        return Presence::absent;
    }

    Presence presence = Presence::absent;
    if (const auto& name = pins->presence) {
        bmc::out() << "gpioName:" << *name << "\n";
        const int r = BMC_ReadPin(name->c_str());
        // A failed read prints "ret:0" as well; the error line after it tells it apart from an
        // absent CPU.
        bmc::out() << "ret:" << (r > 0 ? 1 : 0) << "\n";
        if (r < 0) {
            bmc::err() << "CPU" << i + 1 << " presence pin " << *name
                       << " cannot be read: presence unknown\n";
            presence = Presence::unknown;
        } else {
            presence = r > 0 ? Presence::present : Presence::absent;
        }
    }
    if (const auto& name = pins->mismatch) {
        bmc::out() << "CPUMismatchPin:" << *name << "\n";
        cpuStatus.mismatchPins[i] = *name;
    }
    if (const auto& name = pins->thermalTrip) {
        bmc::out() << "CPUThermalTripPin :" << *name << "\n";
        cpuStatus.thermalTripPins[i] = *name;
    }
    return presence;
}

void ProcStateProbeDaemon::createCpuSensors(boost::asio::io_context& io,
                                            bmc::dbus::ObjectServer& objectServer,
                                            const std::string& baseName)
{
    for (unsigned i = 0; i < bmc::procstateprobe::cpuCount; ++i) {
        const auto index = static_cast<uint8_t>(i);
        const auto n = static_cast<uint8_t>(i + 1);
        const bool unknown = (cpuStatus.presenceUnknownMask >> i & 1) != 0;

        const std::string presenceName = "CPU" + std::to_string(n) + "_Presence";
        // The old sensor goes first, since its destructor removes its interfaces and emplace would
        // not replace an entry that exists. Each sensor has its own try block, so one that cannot
        // get on the bus does not stop the rest.
        sensors.erase(presenceName);
        presenceProperties.entityInstance = n;
        try {
            auto presence = std::make_shared<CPUPresenseSensor>(
                presenceName, bmc::procstateprobe::sensorRoot + presenceName, unknown ? 0 : 1,
                presenceProperties, index, cpuStatus, objectServer);
            sensors.emplace(presenceName, presence);
            presence->pollSensor();
        } catch (const bmc::discrete::NotOnBus& e) {
            bmc::err() << presenceName << " not created: " << e.what() << "\n";
        }

        const std::string statusName = baseName + std::to_string(n);
        sensors.erase(statusName);
        statusProperties.entityInstance = n;
        const bool present = cpuStatus.present(i);
        try {
            auto status = std::make_shared<ProcStateProbe>(
                statusName, bmc::procstateprobe::sensorRoot + statusName, present ? 1 : 0,
                statusProperties, index, cpuStatus, io, objectServer);
            sensors.emplace(statusName, status);
            // A status sensor that is not polled here never arms its timer, so an absent or
            // unknown CPU keeps its initial value.
            if (present) {
                status->pollSensor();
            }
        } catch (const bmc::discrete::NotOnBus& e) {
            bmc::err() << statusName << " not created: " << e.what() << "\n";
        }
    }
}
