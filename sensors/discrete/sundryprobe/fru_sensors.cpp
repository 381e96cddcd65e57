/*
 * Reads the FRU EEPROMs of the OCP slot and the KAVO card through a pin-selected I2C multiplexer,
 * keeps each image in a dump file and reports card presence. Both sensor classes follow one chain:
 * link() gives the bus and select levels, readFruImage probes and reads, dumpFruToFile replaces
 * the file, and postFruRefresh tells the FRU service, but only once the file is in place. The
 * constructors delete the old dump before reading, so that a failed read does not leave an earlier
 * image to be taken for the present card's. Pin and I2C access blocks the calling thread; the
 * D-Bus call alone is left to the event loop.
 */
#include "fru_sensors.hpp"

#include "atomicfile/atomicfile.hpp"
#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "lineout/lineout.hpp"
#include "pin_sensors.hpp"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <pinmap/pinmap.hpp>
#include <quori2c.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

namespace bmc::sundryprobe {

namespace {

constexpr std::chrono::seconds kavoPeriod{5};
// A presence read of the OCP slot that failed is tried again after this.
constexpr std::chrono::seconds ocpRetryPeriod{5};
constexpr uint8_t presenceType = 37;

// Any non-zero setting means high: 256 gives 1, where a plain cast to uint8_t would give 0.
uint8_t level(uint64_t configured)
{
    return configured != 0 ? 1 : 0;
}

// One probe-and-read at `address`; its mode (offset bytes) in `mode`.
int readAt(const FruTransfer& transfer, uint8_t address, FruImage& image, int& mode)
{
    // A result of 0 alone selects one-byte offsets. A differing byte and a failed probe both go on
    // with two bytes, so a probe error does not end the attempt; the read below decides the
    // result.
    const int probe = detectOffsetWidth(transfer, address);
    mode = probe != 0 ? 2 : 1;
    static constexpr uint8_t offset[2] = {0x00, 0x00};
    image.fill(0);
    // Mode 1 reads 512 / 2 = 256 bytes, which is as far as a one-byte offset reaches; the upper
    // half keeps the zeros from fill. The mode is also the length of the offset span, so the same
    // two zero bytes serve both widths.
    const std::size_t length = mode == 2 ? fruImageSize : fruImageSize / 2;
    const int result = transfer(address, std::span<const uint8_t>(offset, mode),
                                std::span<uint8_t>(image.data(), length));
    if (result != 0) {
        // What a failed read left in the buffer is not the card's.
        image.fill(0);
    }
    return result;
}

void readSucceeded(const char* tag, uint8_t address, int mode)
{
    // unsigned{} makes the stream print a number; a bare uint8_t would come out as a character.
    bmc::out() << tag << " FRU Read success with address: " << unsigned{address}
               << " with mode :" << mode << "\n";
}

} // namespace

FruTransfer FruLink::transfer() const
{
    // The lambda owns a copy of the link, since the sensors call this on a temporary. The pin
    // names behind c_str() therefore live as long as the returned function.
    return [link = *this](uint8_t address, std::span<const uint8_t> write,
                          std::span<uint8_t> read) {
        return BMC_I2C_ReadWrite_RS_GPIOMux(link.bus, address, static_cast<uint32_t>(write.size()),
                                            write.data(), static_cast<uint32_t>(read.size()),
                                            read.data(), link.selectPin0.c_str(), link.level0,
                                            link.selectPin1.c_str(), link.level1);
    };
}

int detectOffsetWidth(const FruTransfer& transfer, uint8_t address)
{
    static constexpr uint8_t offset[1] = {0x00};
    uint8_t first = 0;
    for (int i = 0; i < 8; ++i) {
        uint8_t byte = 0;
        const int result = transfer(address, offset, std::span<uint8_t>(&byte, 1));
        if (result != 0) {
            return result;
        }
        // The first byte is only the reference for the other seven: 0x01, 0x01, 0x00 returns 1 at
        // the third read and leaves out the remaining five.
        if (i == 0) {
            first = byte;
        } else if (byte != first) {
            return 1;
        }
    }
    return 0;
}

// Each try runs its own probe through readAt, so a width found at one address is not carried over
// to the next. With address 0xA4 and the OCP fallbacks the order is 0xA4, 0xA0, 0xA8. When all of
// them fail, the image is all zeros.
int readFruImage(const FruTransfer& transfer, const char* tag, uint8_t address,
                 std::span<const uint8_t> fallbacks, FruImage& image)
{
    int mode = 1;
    int result = readAt(transfer, address, image, mode);
    if (result == 0) {
        readSucceeded(tag, address, mode);
        return 0;
    }
    bmc::err() << tag << " FRU Read failed with address: " << unsigned{address} << "\n";
    for (const uint8_t fallback : fallbacks) {
        if (fallback == address) {
            continue;
        }
        bmc::out() << tag << " FRU Read retrying with address: " << unsigned{fallback} << "\n";
        result = readAt(transfer, fallback, image, mode);
        if (result == 0) {
            readSucceeded(tag, fallback, mode);
            return 0;
        }
    }
    // Without a usable fallback this is still the error of the first read.
    return result;
}

// Every failure to replace the file becomes -1, whereas the read functions hand the I2C error code
// through unchanged.
int dumpFruToFile(const std::string& path, std::span<const uint8_t> data, const char* failText)
{
    if (bmc::atomicfile::replace(bmc::rooted(path), data) != 0) {
        bmc::out() << failText << "\n";
        return -1;
    }
    return 0;
}

void removeDump(const std::string& path, const char* owner, const char* removedText,
                const char* absentText)
{
    bmc::out() << owner << ": Dump path is: " << path << "\n";
    const bool removed = ::unlink(bmc::rooted(path).c_str()) == 0;
    bmc::out() << (removed ? removedText : absentText) << "\n";
}

void postFruRefresh(boost::asio::io_context& io,
                    const std::shared_ptr<bmc::dbus::Connection>& connection, const char* method,
                    const char* failText)
{
    // method and failText are captured as bare pointers, so callers must pass strings that outlive
    // the queued call, such as the literals used in this file.
    boost::asio::post(io, [connection, method, failText] {
        // Failure comes by two ways: sending may throw here, while an error reply arrives later
        // through the callback's error pointer. Without the catch, the exception would leave the
        // handler and come out of the event loop's run call.
        try {
            connection->asyncCall(
                fruDeviceService, fruDevicePath, fruDeviceInterface, method,
                [failText](const sdbus::Error* error, sdbus::MethodReply&) {
                    if (error != nullptr) {
                        bmc::out() << failText;
                    } else {
                        bmc::out() << "Successfully set fru \n";
                    }
                    std::fflush(stdout);
                },
                std::chrono::microseconds{0});
        } catch (const sdbus::Error&) {
            bmc::out() << failText;
        }
    });
}

// Each pair of pins makes a two-bit number, m = a + 2b and n = c + 2d for pins that read 0 or 1.
// So a = 1, b = 0 gives m = 1 and kind 2, while c = 0, d = 1 gives n = 2 and kind 1. The first
// pair is tested first and wins: 1, 0, 0, 1 is kind 2.
int kavoKind(int a, int b, int c, int d)
{
    const auto m = static_cast<int8_t>((a | ((b << 1) & 0x1FE)) & 0xFF);
    if (a >= 0 && b >= 0 && m == 1) {
        return 2;
    }
    const auto n = static_cast<uint8_t>((c | ((d << 1) & 0x1FE)) & 0xFF);
    if (c >= 0 && d >= 0 && (n == 2 || n == 3)) {
        return 1;
    }
    // Tested last, so that a failed pin matters only when neither pair has matched: -1, 0, 0, 1 is
    // still kind 1, but -1, 0, 0, 0 is -1.
    if (a < 0 || b < 0 || c < 0 || d < 0) {
        return -1;
    }
    return 0;
}

// All four pins are read even when an early one fails, because kavoKind can decide from one pair
// alone.
int detectKAVOType(const std::string& cpldName, const std::string& cpldName1,
                   const std::string& cpldName2, const std::string& cpldName3)
{
    const int a = BMC_ReadPin(cpldName.c_str());
    const int b = BMC_ReadPin(cpldName1.c_str());
    const int c = BMC_ReadPin(cpldName2.c_str());
    const int d = BMC_ReadPin(cpldName3.c_str());
    return kavoKind(a, b, c, d);
}

std::string kavoName(int kind)
{
    switch (kind) {
        case 1:
            return "KAVO_MONOLITHIC";
        case 2:
            return "KAVO_MODULAR";
        // Kind 0 and the failure code -1 both get the plain name.
        default:
            return "KAVO";
    }
}

} // namespace bmc::sundryprobe

OCPSensor::OCPSensor(const std::string& name, const std::string& objectPath, int enabled,
                     const std::string& cpldName, uint64_t busNumber, uint64_t busAddress,
                     const std::string& gpioPin, const std::string& gpioPin1,
                     uint64_t gpioPinCtrlData0, uint64_t gpioPinCtrlData1,
                     const DiscreteSensorProperties& properties,
                     const std::shared_ptr<bmc::dbus::Connection>& dbusConnection,
                     boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer)
    : DiscreteSensor(bmc::sundryprobe::spacesToUnderscores(name), objectPath, enabled, properties),
      objectServer(objectServer), io(io), dbusConnection(dbusConnection), cpldName(cpldName),
      gpioPin(gpioPin), gpioPin1(gpioPin1), busNumber(busNumber), busAddress(busAddress),
      gpioPinCtrlData0(gpioPinCtrlData0), gpioPinCtrlData1(gpioPinCtrlData1),
      retryTimer(io, bmc::sundryprobe::ocpRetryPeriod)
{
    // The log shows the name as configured, with its spaces; the base class was given the one with
    // underscores.
    bmc::sundryprobe::announce(name, enabled);
    bmc::sundryprobe::removeDump(dumpPath(0), "OCPSensor", " Removing the OCP FRU files ",
                                 " OCP FRU file is not present ");
    // Runs before presence is known, so a failed read is merely logged; pollSensor reads again
    // once it has seen a card. It works inside the constructor because the posted call needs no
    // pointer to the sensor, which no shared_ptr owns yet.
    refreshOCPFru();
    createInterfaces(objectServer);
    setInitialProperties(bmc::sundryprobe::presenceType);
}

OCPSensor::~OCPSensor()
{
    // The retry is stopped before the interfaces go. The dump is deleted as well, unlike that of
    // KAVOPresenceSensor, whose file stays until its next constructor.
    retryTimer.cancel();
    bmc::sundryprobe::removeDump(dumpPath(0), "~OCPSensor", " Removing the OCP FRU files ",
                                 " OCP FRU file is not present ");
    removeInterfaces(objectServer);
}

std::string OCPSensor::dumpPath(unsigned index)
{
    return std::string(bmc::sundryprobe::fruDirectory) + "/ocp" + std::to_string(index) +
           "_fru.bin";
}

bmc::sundryprobe::FruLink OCPSensor::link() const
{
    return {static_cast<uint8_t>(busNumber & 0xFF), gpioPin,
            bmc::sundryprobe::level(gpioPinCtrlData0), gpioPin1,
            bmc::sundryprobe::level(gpioPinCtrlData1)};
}

int OCPSensor::readOCPFruData(bmc::sundryprobe::FruImage& image)
{
    // busAddress has to be in the 8-bit form, like the fallbacks: the 7-bit address 0x50 is given
    // as 0xA0.
    return bmc::sundryprobe::readFruImage(link().transfer(), "OCP",
                                          static_cast<uint8_t>(busAddress & 0xFF),
                                          bmc::sundryprobe::ocpFallbacks, image);
}

int OCPSensor::createOCPFruFile(unsigned index)
{
    bmc::sundryprobe::FruImage image{};
    const int result = readOCPFruData(image);
    if (result != 0) {
        bmc::out() << "createOCPFruFile failed: " << result << "\n";
        return result;
    }
    // The whole array is written even after a 256-byte read, so the file always has 512 bytes.
    // After a failed read this line is not reached and an existing dump stays as it was.
    return bmc::sundryprobe::dumpFruToFile(dumpPath(index), image, "dumpOCPFruToFile failed");
}

void OCPSensor::refreshOCPFru()
{
    const int result = createOCPFruFile(0);
    if (result != 0) {
        bmc::out() << "error in refreshing OCP FRU device" << result << "\n";
        return;
    }
    bmc::sundryprobe::postFruRefresh(io, dbusConnection, "ReadOcpFru",
                                     "error in calling OCP fru refresh\n");
}

// Returns nothing: failures are logged, and pollSensor goes on to the FRU read whatever happened
// here.
void OCPSensor::powerOn()
{
    const int power = BMC_ReadGroup(bmc::sundryprobe::ocpPowerGroup);
    if (power < 0) {
        // Not known to be off: the slot is not switched blindly.
        bmc::err() << "Read failed for OCP power state!\n";
        return;
    }
    // Any non-zero value in the low 16 bits counts as powered, and the group is then not written
    // again.
    if ((power & 0xFFFF) != 0) {
        bmc::out() << "OCP already powered on -> " << (power & 0xFFFF) << "\n";
        return;
    }
    bmc::out() << "Trying to power on OCP\n";
    if (BMC_WriteToGroup(bmc::sundryprobe::ocpPowerGroup, 1) < 0) {
        bmc::err() << "Failed to Power on OCP\n";
    } else {
        bmc::out() << "OCP Powered On with OCP_S0_ONLY\n";
    }
    // Read back even when the write failed. A failed read of -1 is masked to 65535 here and so
    // ends in the last branch, logged as failed.
    const int after = BMC_ReadGroup(bmc::sundryprobe::ocpPowerGroup) & 0xFFFF;
    if (after == 0) {
        bmc::err() << "OCP Power on is not reflected!\n";
    } else if (after == 1 || after == 2) {
        bmc::out() << "read status for ocp_pwr_en : " << after << "\n";
    } else {
        bmc::out() << "read status for ocp_pwr_en failed: " << after << "\n";
    }
}

// The timer is rearmed on the failure path only, so the first presence read that works is the last
// one this method arranges. The reading is 1 for present and 2 for absent.
void OCPSensor::pollSensor()
{
    const int presence = BMC_ReadGroup(cpldName.c_str());
    if (presence < 0) {
        bmc::err() << "Read failed for OCP Presence sensor!\n";
        // A weak pointer does not keep the sensor alive while the timer waits.
        retryTimer.rearm(weak_from_this());
        return;
    }
    double reading = 2.0;
    if ((presence & 0xFFFF) != 0) {
        // Power comes first, so that the EEPROM is read after the attempt to switch the slot on.
        powerOn();
        refreshOCPFru();
        reading = 1.0;
    }
    updateValue(reading);
}

KAVOPresenceSensor::KAVOPresenceSensor(
    const std::string& name, const std::string& objectPath, int enabled,
    const std::string& cpldName, const std::string& cpldName1, const std::string& cpldName2,
    const std::string& cpldName3, uint64_t busNumber, uint64_t busAddress,
    const std::string& gpioPin, const std::string& gpioPin1, uint64_t gpioPinCtrlData0,
    uint64_t gpioPinCtrlData1, const DiscreteSensorProperties& properties,
    const std::shared_ptr<bmc::dbus::Connection>& dbusConnection, boost::asio::io_context& io,
    bmc::dbus::ObjectServer& objectServer)
    : DiscreteSensor(bmc::sundryprobe::spacesToUnderscores(name), objectPath, enabled, properties),
      objectServer(objectServer), io(io), dbusConnection(dbusConnection),
      waitTimer(io, bmc::sundryprobe::kavoPeriod), cpldName(cpldName), cpldName1(cpldName1),
      cpldName2(cpldName2), cpldName3(cpldName3), gpioPin(gpioPin), gpioPin1(gpioPin1),
      busNumber(busNumber), busAddress(busAddress), gpioPinCtrlData0(gpioPinCtrlData0),
      gpioPinCtrlData1(gpioPinCtrlData1)
{
    bmc::sundryprobe::announce(name, enabled);
    bmc::sundryprobe::removeDump(dumpPath(), "KAVOPresenceSensor", " Removing the KAVO FRU files ",
                                 " KAVO FRU file is not present ");
    // pollSensor does not repeat this: if the read fails here, there is no dump until
    // refreshKAVOFru is called again.
    refreshKAVOFru();
    createInterfaces(objectServer);
    // Unknown until the kind pins have been read.
    startUnknown();
    setInitialProperties(bmc::sundryprobe::presenceType);
}

KAVOPresenceSensor::~KAVOPresenceSensor()
{
    waitTimer.cancel();
    removeInterfaces(objectServer);
}

std::string KAVOPresenceSensor::dumpPath()
{
    return std::string(bmc::sundryprobe::fruDirectory) + "/kavo_fru.bin";
}

bmc::sundryprobe::FruLink KAVOPresenceSensor::link() const
{
    return {static_cast<uint8_t>(busNumber & 0xFF), gpioPin,
            bmc::sundryprobe::level(gpioPinCtrlData0), gpioPin1,
            bmc::sundryprobe::level(gpioPinCtrlData1)};
}

int KAVOPresenceSensor::readKAVOFruData(bmc::sundryprobe::FruImage& image)
{
    // There are no fallbacks, so a failure at the configured address is final.
    return bmc::sundryprobe::readFruImage(link().transfer(), "KAVO",
                                          static_cast<uint8_t>(busAddress & 0xFF), {}, image);
}

int KAVOPresenceSensor::createKAVOFruFile()
{
    bmc::sundryprobe::FruImage image{};
    const int result = readKAVOFruData(image);
    if (result != 0) {
        bmc::out() << "createKAVOFruFile failed: " << result << "\n";
        return result;
    }
    return bmc::sundryprobe::dumpFruToFile(dumpPath(), image, "dumpKAVOFruToFile failed");
}

void KAVOPresenceSensor::refreshKAVOFru()
{
    const int result = createKAVOFruFile();
    if (result != 0) {
        bmc::out() << "error in refreshing KAVO FRU device" << result << "\n";
        return;
    }
    bmc::sundryprobe::postFruRefresh(io, dbusConnection, "ReadKavoFru",
                                     "error in calling KAVO fru refresh\n");
}

void KAVOPresenceSensor::pollSensor()
{
    const int kind = bmc::sundryprobe::detectKAVOType(cpldName, cpldName1, cpldName2, cpldName3);
    if (kind < 0) {
        bmc::err() << "Read failed for KAVO sensor!\n";
    } else {
        // Both kinds count as present: 1 and 2 publish 1.0, and 0 publishes 2.0. A failed read
        // skips this and publishes nothing.
        updateKnownValue(kind == 0 ? 2.0 : 1.0);
    }
    // Rearmed on both paths, so a failed read is tried again after the usual period.
    waitTimer.rearm(weak_from_this());
}
