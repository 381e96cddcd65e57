#pragma once

// sundryident: copies the miscellaneous FRU EEPROMs behind the I2C
// multiplexers of buses 22 and 26 to /tmp/misc<N>_fru.bin and asks the FRU
// device service to read them again. One scan per SundryIdent object: at
// start-up and on every change of the host's CurrentHostState.

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"
#include "dbus/match.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bmc::sundryident {

inline constexpr const char* busName = "xyz.openbmc_project.SundryIdent";
inline constexpr const char* hostService = "xyz.openbmc_project.State.Host";
inline constexpr const char* hostPath = "/xyz/openbmc_project/state/host0";
inline constexpr const char* fruService = "xyz.openbmc_project.FruDevice";
inline constexpr const char* fruPath = "/xyz/openbmc_project/FruDevice";
inline constexpr const char* fruManager = "xyz.openbmc_project.FruDeviceManager";
inline constexpr const char* dumpDirectory = "/tmp";

inline constexpr std::array<uint8_t, 2> scannedBuses{22, 26};
inline constexpr std::array<uint8_t, 5> muxAddresses{0xE0, 0xE2, 0xE4, 0xE6, 0xE8};
inline constexpr std::array<uint8_t, 4> muxChannels{0x01, 0x02, 0x04, 0x08};
inline constexpr std::array<uint8_t, 5> eepromAddresses{0xA0, 0xA2, 0xA4, 0xA6, 0xA8};
inline constexpr std::size_t fruBufferSize = 512;

// Why the first bytes of an EEPROM image read in `bytesRead` bytes are no
// FRU common header, in the order checked: its 8 bytes must add up to 0
// modulo 256, its format version (byte 0) must be 1, and every area offset
// it gives (bytes 1 to 5, in 8-byte units, 0 for an absent area) must lie
// inside the bytes read.
struct HeaderCheck
{
    enum class Fault
    {
        None,
        Short, // fewer than 8 bytes
        Checksum,
        Version,
        AreaOffset,
    };
    Fault fault = Fault::None;
    // Version: the version byte; AreaOffset: the header byte (1 to 5) of the
    // first area past the bytes read.
    std::size_t at = 0;
    uint8_t value = 0;
};
HeaderCheck checkFruHeader(std::span<const uint8_t> image, std::size_t bytesRead);
bool validFruHeader(std::span<const uint8_t> image, std::size_t bytesRead);

// The text after "readFru" for a read whose header failed `check`; the
// checksum keeps its "CRC failed" line. `attempt` is "bus: ..., Mode: N\n".
std::string headerRefusal(const HeaderCheck& check, std::size_t bytesRead,
                          const std::string& attempt);

// Makes `path` (under the path root) hold the `length` bytes, a file of
// ours (mode 0644) that nobody else can write: made in a private directory
// (mode 0700) beside it and renamed over it, so a link planted at the name
// is replaced, never followed. 0, or -1 (reported) when it cannot be
// written.
int dumpFruToFile(const std::string& path, const uint8_t* data, std::size_t length);

// Removes the dump files misc<N>_fru.bin of `directory` (under the path
// root) with N >= `first`: those of an earlier scan that found more.
void removeDumpsFrom(const std::string& directory, unsigned first);

// The host state's name ends with ".Running".
bool isRunning(const std::string& state);

class SundryIdent : public std::enable_shared_from_this<SundryIdent>
{
public:
    // Runs the whole scan.
    SundryIdent(std::vector<uint8_t> buses, boost::asio::io_context& io, dbus::ObjectServer& server,
                std::shared_ptr<dbus::Connection> conn);
    SundryIdent(const SundryIdent&) = delete;
    SundryIdent& operator=(const SundryIdent&) = delete;

    bool IsMuxPresent(uint8_t bus);
    // Copies every readable EEPROM behind the multiplexers; true when at
    // least one dump file was written.
    bool findFRUDevice();
    // Reads the first EEPROM of the selected channel that holds a FRU
    // header into `buffer` (512 bytes); true when one did.
    bool readFru(uint8_t bus, std::span<uint8_t> buffer);
    bool isTwoByteOffset(uint8_t bus, uint8_t address);
    void requestFruRefresh();

    // Dump files written by the scan.
    unsigned dumps() const { return dumps_; }

private:
    struct Probe
    {
        bool twoByte = false;
        // Byte 0 as a one-byte-offset device gives it; none when unread.
        std::optional<uint8_t> first;
    };
    Probe probeOffsetWidth(uint8_t bus, uint8_t address);

    std::vector<uint8_t> buses_;
    boost::asio::io_context& io_;
    // Kept with the scan as the daemon hands it over; the scan itself
    // serves no object.
    [[maybe_unused]] dbus::ObjectServer& server_;
    std::shared_ptr<dbus::Connection> conn_;
    unsigned dumps_ = 0;
    unsigned failedDumps_ = 0;
};

// The daemon: the scan of the latest host state, the host-state match and
// the power-on timer.
class Daemon
{
public:
    Daemon(boost::asio::io_context& io, dbus::ObjectServer& server,
           std::shared_ptr<dbus::Connection> conn);
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Replaces the scan kept in fruObjects by a new one.
    bool createSundryIdent();
    void onHostStateChanged(sdbus::Message& message);

private:
    boost::asio::io_context& io_;
    dbus::ObjectServer& server_;
    std::shared_ptr<dbus::Connection> conn_;
    boost::container::flat_map<std::string, std::shared_ptr<SundryIdent>> fruObjects_;
    boost::asio::steady_timer powerOnTimer_;
    std::unique_ptr<dbus::Match> hostMatch_;
};

// The host-state match: PropertiesChanged of the host object's state
// interface, from the host state service only.
std::string hostStateRule();

} // namespace bmc::sundryident
