#pragma once

// The sundry sensors of cards with a FRU EEPROM: the OCP slot and the boot
// storage card (KAVO). Each reads its card's EEPROM over a bus multiplexer
// chosen by two select pins, dumps the image whole to a file under /etc/fru
// and asks the FRU device service to pick the dump up.

#include "dbus/connection_fwd.hpp"
#include "discrete/discrete_sensor.hpp"
#include "discrete/poll_timer.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace bmc::sundryprobe {

inline constexpr const char* fruDirectory = "/etc/fru";
inline constexpr const char* ocpPowerGroup = "OCP1_PWR_EN";
inline constexpr const char* fruDeviceService = "xyz.openbmc_project.FruDevice";
inline constexpr const char* fruDevicePath = "/xyz/openbmc_project/FruDevice";
inline constexpr const char* fruDeviceInterface = "xyz.openbmc_project.FruDeviceManager";

// The FRU image as it is dumped: what was read, padded with zero bytes.
inline constexpr std::size_t fruImageSize = 512;
using FruImage = std::array<uint8_t, fruImageSize>;

// One transfer to the device at an 8-bit address: write `write`, then read
// `read.size()` bytes. 0, or the I2C error code.
using FruTransfer =
    std::function<int(uint8_t address, std::span<const uint8_t> write, std::span<uint8_t> read)>;

// Where a card's EEPROM is: the bus, and the two mux select pins with the
// levels that select the card's channel.
struct FruLink
{
    uint8_t bus = 0;
    std::string selectPin0;
    uint8_t level0 = 0;
    std::string selectPin1;
    uint8_t level1 = 0;

    // Transfers through the I2C library's multiplexed call.
    FruTransfer transfer() const;
};

// 0 when the EEPROM at `address` answers like a device with one-byte
// offsets (eight reads after writing the offset byte 0x00 give the same
// byte), 1 when a byte differs (a device with two-byte offsets takes the
// byte as its offset's high half and its pointer moves on), the error code
// of a failed transfer.
int detectOffsetWidth(const FruTransfer& transfer, uint8_t address);

// Reads the EEPROM into `image`, zeroed before each read: 256 bytes after
// a one-byte offset 0, or 512 after a two-byte offset 0 when the probe does
// not say one-byte. On failure at `address` the `fallbacks` are tried in
// order, each except `address` itself. `tag` ("OCP", "KAVO") begins the
// log lines. 0, or the error code of the last read tried.
int readFruImage(const FruTransfer& transfer, const char* tag, uint8_t address,
                 std::span<const uint8_t> fallbacks, FruImage& image);

// The fallback addresses of the OCP card's EEPROM.
inline constexpr std::array<uint8_t, 3> ocpFallbacks{0xA0, 0xA4, 0xA8};

// Writes the whole dump to `path` (a path on the controller) atomically.
// 0, or -1 after printing `failText`.
int dumpFruToFile(const std::string& path, std::span<const uint8_t> data, const char* failText);

// Deletes a dump, saying whether there was one.
void removeDump(const std::string& path, const char* owner, const char* removedText,
                const char* absentText);

// Posts the FRU device service's `method` onto `io`: it goes out when the
// loop next runs and holds nothing but the connection, so a sensor that is
// gone by then is never touched.
void postFruRefresh(boost::asio::io_context& io,
                    const std::shared_ptr<bmc::dbus::Connection>& connection, const char* method,
                    const char* failText);

// The boot storage card's kind from its four pins: 2 modular (a reads 1, b
// 0), 1 monolithic (d reads 1 and c 0 or 1), 0 neither; -1 when a failed
// read hides which it is.
int detectKAVOType(const std::string& cpldName, const std::string& cpldName1,
                   const std::string& cpldName2, const std::string& cpldName3);

// The kind code from the four pin values as read (-1 for a failed read).
int kavoKind(int a, int b, int c, int d);

// The name the factory gives a boot storage card of the kind.
std::string kavoName(int kind);

} // namespace bmc::sundryprobe

// The OCP slot: its presence, read when it is made, switches the slot's
// power on and refreshes the card's FRU dump. A presence read that fails is
// tried again every 5 s until one works.
class OCPSensor : public DiscreteSensor, public std::enable_shared_from_this<OCPSensor>
{
public:
    OCPSensor(const std::string& name, const std::string& objectPath, int enabled,
              const std::string& cpldName, uint64_t busNumber, uint64_t busAddress,
              const std::string& gpioPin, const std::string& gpioPin1, uint64_t gpioPinCtrlData0,
              uint64_t gpioPinCtrlData1, const DiscreteSensorProperties& properties,
              const std::shared_ptr<bmc::dbus::Connection>& dbusConnection,
              boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer);
    ~OCPSensor() override;

    void pollSensor() override;

    // Reads and dumps the FRU and, when that worked, posts ReadOcpFru.
    void refreshOCPFru();
    int createOCPFruFile(unsigned index);
    int readOCPFruData(bmc::sundryprobe::FruImage& image);

    // "/etc/fru/ocp<index>_fru.bin".
    static std::string dumpPath(unsigned index);

private:
    void powerOn();
    bmc::sundryprobe::FruLink link() const;

    bmc::dbus::ObjectServer& objectServer;
    boost::asio::io_context& io;
    std::shared_ptr<bmc::dbus::Connection> dbusConnection;
    std::string cpldName;
    std::string gpioPin;
    std::string gpioPin1;
    uint64_t busNumber;
    uint64_t busAddress;
    uint64_t gpioPinCtrlData0;
    uint64_t gpioPinCtrlData1;
    bmc::discrete::PollTimer retryTimer;
};

// The boot storage card: presence from its kind pins every 5 s; its FRU is
// read and dumped once, when it is made.
class KAVOPresenceSensor : public DiscreteSensor,
                           public std::enable_shared_from_this<KAVOPresenceSensor>
{
public:
    KAVOPresenceSensor(const std::string& name, const std::string& objectPath, int enabled,
                       const std::string& cpldName, const std::string& cpldName1,
                       const std::string& cpldName2, const std::string& cpldName3,
                       uint64_t busNumber, uint64_t busAddress, const std::string& gpioPin,
                       const std::string& gpioPin1, uint64_t gpioPinCtrlData0,
                       uint64_t gpioPinCtrlData1, const DiscreteSensorProperties& properties,
                       const std::shared_ptr<bmc::dbus::Connection>& dbusConnection,
                       boost::asio::io_context& io, bmc::dbus::ObjectServer& objectServer);
    ~KAVOPresenceSensor() override;

    void pollSensor() override;

    void refreshKAVOFru();
    int createKAVOFruFile();
    int readKAVOFruData(bmc::sundryprobe::FruImage& image);

    // "/etc/fru/kavo_fru.bin".
    static std::string dumpPath();

private:
    bmc::sundryprobe::FruLink link() const;

    bmc::dbus::ObjectServer& objectServer;
    boost::asio::io_context& io;
    std::shared_ptr<bmc::dbus::Connection> dbusConnection;
    bmc::discrete::PollTimer waitTimer;
    std::string cpldName;
    std::string cpldName1;
    std::string cpldName2;
    std::string cpldName3;
    std::string gpioPin;
    std::string gpioPin1;
    uint64_t busNumber;
    uint64_t busAddress;
    uint64_t gpioPinCtrlData0;
    uint64_t gpioPinCtrlData1;
};
