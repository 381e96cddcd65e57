/*
 * Finds FRU EEPROMs behind I2C multiplexers, writes each image with a valid header to a numbered
 * dump file and asks another service over D-Bus to read the dumps. Daemon posts a first scan to
 * the io context and makes another for each signal that carries CurrentHostState; a scan is the
 * construction of a new SundryIdent. It opens one channel at a time, probes and reads the EEPROM
 * there and numbers the dumps in the order found. Dumps beyond that count are removed before the
 * refresh is requested, and one failed dump holds the request back.
 */
#include "sundryident.hpp"

#include "atomicfile/atomicfile.hpp"
#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "quori2c.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <string_view>
#include <unistd.h>

namespace bmc::sundryident {
namespace {

// Puts nothing between tag and text and adds no line end. The flush makes a message visible at
// once even when stdout is a pipe or a file.
void out(const char* tag, const std::string& text)
{
    std::fputs(tag, stdout);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

std::string hex(uint8_t address)
{
    // Two digits at most and the closing zero fit; 0x50 gives "50", without a prefix.
    char text[4];
    std::snprintf(text, sizeof text, "%x", address);
    return text;
}

// Ends with the line end, so it has to be the last part of a message.
std::string attempt(uint8_t bus, uint8_t address, int width)
{
    return "bus: " + std::to_string(bus) + " with address: " + hex(address) +
           ", Mode: " + std::to_string(width) + "\n";
}

// N of a file name misc<N>_fru.bin, or nothing for any other name.
std::optional<unsigned> dumpNumber(std::string_view name)
{
    constexpr std::string_view head = "misc", tail = "_fru.bin";
    // A name as long as head and tail together has no digits, so "misc_fru.bin" is refused here.
    // The test also keeps the two from overlapping in a shorter name.
    if (name.size() <= head.size() + tail.size() || !name.starts_with(head) ||
        !name.ends_with(tail)) {
        return std::nullopt;
    }
    const auto digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    // Three digits keep the number at 999 or below, so the sum cannot overflow. A leading zero is
    // refused because dumps are never written that way: "misc07_fru.bin" is not ours,
    // "misc0_fru.bin" is.
    if (digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    unsigned n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

} // namespace

// Returns the first fault found, in the order length, checksum, version, area offsets. The
// checksum alone is not enough: eight zero bytes add up to 0 and pass it, and only the version
// check refuses them. Eight bytes of 0xff add up to 2040, which leaves 248, and fail it.
HeaderCheck checkFruHeader(std::span<const uint8_t> image, std::size_t bytesRead)
{
    // bytesRead may be smaller than the image, as when 256 bytes were read into the 512-byte
    // buffer, but never larger.
    if (image.size() < 8 || bytesRead < 8 || bytesRead > image.size()) {
        return {HeaderCheck::Fault::Short};
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        sum += image[i];
    }
    if (sum % 256 != 0) {
        return {HeaderCheck::Fault::Checksum};
    }
    if (image[0] != 0x01) {
        return {HeaderCheck::Fault::Version, 0, image[0]};
    }
    // Area offsets, 0 for an area the device does not have.
    for (std::size_t i = 1; i <= 5; ++i) {
        // Offsets count units of 8 bytes. A value of 32 means byte 256, which lies past a read of
        // 256 bytes but within one of 512; 31 means byte 248 and passes both.
        if (image[i] != 0 && static_cast<std::size_t>(image[i]) * 8 >= bytesRead) {
            return {HeaderCheck::Fault::AreaOffset, i, image[i]};
        }
    }
    return {};
}

bool validFruHeader(std::span<const uint8_t> image, std::size_t bytesRead)
{
    return checkFruHeader(image, bytesRead).fault == HeaderCheck::Fault::None;
}

std::string headerRefusal(const HeaderCheck& check, std::size_t bytesRead,
                          const std::string& attempt)
{
    // Indexed by the number of the header byte. Byte 0 is the version and has no area, so its
    // entry is empty; checkFruHeader reports 1 to 5 for an area fault.
    static constexpr const char* areas[] = {"",           "internal use", "chassis info",
                                            "board info", "product info", "multi-record"};
    switch (check.fault) {
        case HeaderCheck::Fault::Version:
            return ": FRU header version " + std::to_string(check.value) + " is not 1 on the " +
                   attempt;
        case HeaderCheck::Fault::AreaOffset:
            return std::string(": FRU header ") + areas[check.at] + " area at offset " +
                   std::to_string(static_cast<unsigned>(check.value) * 8) + " is past the " +
                   std::to_string(bytesRead) + " bytes read on the " + attempt;
        case HeaderCheck::Fault::Short:
            return ": FRU header not read whole on the " + attempt;
        case HeaderCheck::Fault::Checksum:
        case HeaderCheck::Fault::None:
            break;
    }
    return ": CRC failed on the " + attempt;
}

// Returns 0 once the dump stands under its name, and -1 after any failure, which is also logged.
int dumpFruToFile(const std::string& path, const uint8_t* data, std::size_t length)
{
    // The dump is made whole in a directory of its own beside its name,
    // which only we may enter (mode 0700), and then renamed to its name:
    // at no moment can anyone else write it, and a link planted at the
    // name is replaced, never followed.
    const std::string target = rooted(path);
    const auto slash = target.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // mkdtemp writes the chosen name over the six X, so it needs a buffer it may change. The
    // string_view leaves out the closing zero, which is therefore added after the loop. Placing
    // the directory beside the target keeps both on one file system, without which rename would
    // fail.
    std::vector<char> stagingDir(parent.begin(), parent.end());
    for (const char c : std::string_view("/.sundryident.XXXXXX")) {
        stagingDir.push_back(c);
    }
    stagingDir.push_back('\0');
    int rc = -1;
    if (::mkdtemp(stagingDir.data()) != nullptr) {
        const std::string staged = std::string(stagingDir.data()) + "/" + name;
        // The mode lets other users read the finished dump, though not write it. After a
        // successful rename the staging directory is empty and rmdir can remove it; after a
        // failure the staged file has to be unlinked first.
        if (atomicfile::replace(staged, std::span<const uint8_t>(data, length), 0644) == 0 &&
            ::rename(staged.c_str(), target.c_str()) == 0) {
            rc = 0;
        } else {
            ::unlink(staged.c_str());
        }
        ::rmdir(stagingDir.data());
    }
    if (rc < 0) {
        out("dumpFruToFile", "dumpFruToFile failed\n");
    }
    return rc;
}

// Removes the dumps numbered `first` and above: with 2, misc0 and misc1 stay and misc2 onwards go;
// with 0, all go. Other files are left alone, and a directory that cannot be opened is passed over
// silently.
void removeDumpsFrom(const std::string& directory, unsigned first)
{
    const std::string dir = rooted(directory);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    // The names are collected first, so that the directory does not change while it is being read.
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        if (auto n = dumpNumber(e->d_name); n && *n >= first) {
            stale.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    for (const auto& name : stale) {
        // unlink removes a link itself, never what it points to.
        if (::unlink((dir + "/" + name).c_str()) < 0 && errno != ENOENT) {
            out("removeDumpsFrom", ": cannot remove " + directory + "/" + name + "\n");
        }
    }
}

// Compares only the end, dot included: a bare "Running" and an empty state both count as not
// running.
bool isRunning(const std::string& state)
{
    return std::string_view(state).ends_with(".Running");
}

// The scan runs to its end inside the constructor and blocks the caller for as long as the I2C
// transfers take. Only the refresh call is left for later.
SundryIdent::SundryIdent(std::vector<uint8_t> buses, boost::asio::io_context& io,
                         dbus::ObjectServer& server, std::shared_ptr<dbus::Connection> conn)
    : buses_(std::move(buses)), io_(io), server_(server), conn_(std::move(conn))
{
    // The loop does not stop at the first multiplexer, so that each bus that has one is logged.
    bool any = false;
    for (uint8_t bus : buses_) {
        if (IsMuxPresent(bus)) {
            out("SundryIdent", ": Mux is present on the bus " + std::to_string(bus) + "\n");
            any = true;
        }
    }
    if (!any) {
        out("SundryIdent", ": Mux is not present \n");
        // Without a multiplexer no dump can belong to a device that is present, so the count
        // starts from 0 and all are removed.
        removeDumpsFrom(dumpDirectory, 0);
        return;
    }
    const bool found = findFRUDevice();
    // Dumps of devices this scan no longer found must not reach the FRU
    // device service.
    removeDumpsFrom(dumpDirectory, dumps_);
    if (found && failedDumps_ != 0) {
        // The FRU device service would take whatever stands where a dump
        // could not be written for this scan's device.
        out("SundryIdent", ": " + std::to_string(failedDumps_) + " of " + std::to_string(dumps_) +
                               " miscellaneous fru dumps failed, not refreshing\n");
    } else if (found) {
        requestFruRefresh();
    }
}

// One answered read of a byte is enough; its value is not looked at.
bool SundryIdent::IsMuxPresent(uint8_t bus)
{
    for (uint8_t mux : muxAddresses) {
        uint8_t b = 0;
        if (BMC_I2C_Read(bus, mux, 1, &b) == 0) {
            return true;
        }
    }
    return false;
}

bool SundryIdent::findFRUDevice()
{
    uint8_t n = 0;
    std::array<uint8_t, fruBufferSize> buffer{};
    for (uint8_t bus : buses_) {
        for (uint8_t mux : muxAddresses) {
            uint8_t b = 0;
            if (BMC_I2C_Read(bus, mux, 1, &b) != 0) {
                continue;
            }
            for (uint8_t channel : muxChannels) {
                // The byte written to the multiplexer selects the channel. If that fails, the
                // EEPROM behind it cannot be told from another, so the channel is skipped.
                if (BMC_I2C_Write(bus, mux, 1, &channel) != 0) {
                    continue;
                }
                buffer.fill(0);
                if (readFru(bus, buffer)) {
                    char path[255];
                    std::snprintf(path, sizeof path, "%s/misc%u_fru.bin", dumpDirectory,
                                  static_cast<unsigned>(n));
                    // The whole buffer is written, with zeros after the first 256 bytes of a
                    // shorter read. A failed dump still uses up its number: if the second of three
                    // fails, the third is still misc2, and the constructor sees one failure of
                    // three.
                    if (dumpFruToFile(path, buffer.data(), buffer.size()) != 0) {
                        ++failedDumps_;
                    }
                    n = static_cast<uint8_t>(n + 1);
                    ++dumps_;
                }
            }
            // Close the multiplexer again, so that its EEPROMs do not answer
            // together with those behind the next one.
            const uint8_t none = 0x00;
            BMC_I2C_Write(bus, mux, 1, &none);
        }
    }
    return n != 0;
}

// Sends a single offset byte of 0 and reads one byte, eight times in all. A device with one-byte
// offsets starts again at 0 each time and repeats its answer, so a differing byte marks two-byte
// offsets. Equal bytes prove nothing, as a blank device gives them too, which is why readFru may
// try the other width as well. A failed read ends the probe with what is known so far.
SundryIdent::Probe SundryIdent::probeOffsetWidth(uint8_t bus, uint8_t address)
{
    Probe probe;
    const uint8_t offset = 0x00;
    uint8_t first = 0;
    if (BMC_I2C_ReadWrite_RS(bus, address, 1, &offset, 1, &first) != 0) {
        return probe;
    }
    probe.first = first;
    for (int i = 0; i < 7; ++i) {
        uint8_t next = 0;
        if (BMC_I2C_ReadWrite_RS(bus, address, 1, &offset, 1, &next) != 0) {
            return probe;
        }
        if (next != first) {
            probe.twoByte = true;
            return probe;
        }
    }
    return probe;
}

bool SundryIdent::isTwoByteOffset(uint8_t bus, uint8_t address)
{
    return probeOffsetWidth(bus, address).twoByte;
}

bool SundryIdent::readFru(uint8_t bus, std::span<uint8_t> buffer)
{
    static constexpr uint8_t zeros[2] = {0x00, 0x00};
    for (uint8_t address : eepromAddresses) {
        const Probe probe = probeOffsetWidth(bus, address);
        int width = probe.twoByte ? 2 : 1;
        // 3 - width swaps 1 and 2, so the probed width is tried first and the other one second.
        for (int round = 0; round < 2; ++round, width = 3 - width) {
            // A device of one-byte offsets takes the second offset byte as
            // data for byte 0: send it only where that changes nothing.
            if (width == 2 && !probe.twoByte && probe.first != uint8_t{0x00}) {
                continue;
            }
            // One offset byte can address only 256 bytes. The count is also the limit that the
            // area offsets are checked against.
            const std::size_t count = width == 1 ? 256 : 512;
            // Nothing of an earlier attempt may reach the dump.
            std::fill(buffer.begin(), buffer.end(), uint8_t{0});
            if (BMC_I2C_ReadWrite_RS(bus, address, static_cast<uint32_t>(width), zeros,
                                     static_cast<uint32_t>(count), buffer.data()) != 0) {
                continue;
            }
            out("readFru", ": FRU Read success on the " + attempt(bus, address, width));
            const HeaderCheck check = checkFruHeader(buffer, count);
            if (check.fault == HeaderCheck::Fault::None) {
                return true;
            }
            // A refused image is not final: the other width follows, then the next address.
            out("readFru", headerRefusal(check, count, attempt(bus, address, width)));
        }
    }
    // The last refused image would otherwise remain in the caller's buffer.
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    return false;
}

void SundryIdent::requestFruRefresh()
{
    // The handler runs after the constructor and perhaps after this object has been replaced, so
    // it captures no `this`. The weak pointer also keeps a waiting handler from holding the
    // connection open.
    std::weak_ptr<dbus::Connection> weak = conn_;
    boost::asio::post(io_, [weak] {
        auto conn = weak.lock();
        if (!conn) {
            return;
        }
        auto done = [](const sdbus::Error* error, sdbus::MethodReply&) {
            out("operator()", error != nullptr ? ": error in calling miscellaneous fru refresh\n"
                                               : ": Successfully set miscellaneous fru\n");
        };
        // Catches only a call that could not be sent; an error in the answer arrives through
        // `done`.
        try {
            conn->asyncCall(fruService, fruPath, fruManager, "ReadSundryIdent", done,
                            std::chrono::microseconds{0}, int32_t{150}, int32_t{160});
        } catch (const sdbus::Error&) {
            out("operator()", ": error in calling miscellaneous fru refresh\n");
        }
    });
}

// arg0 is the signal's first argument, for PropertiesChanged the name of the interface. The same
// name is used for it and for the sender.
std::string hostStateRule()
{
    return std::string("type='signal',interface='org.freedesktop.DBus.Properties',path='") +
           hostPath + "',arg0='" + hostService + "',sender='" + hostService + "'";
}

Daemon::Daemon(boost::asio::io_context& io, dbus::ObjectServer& server,
               std::shared_ptr<dbus::Connection> conn)
    : io_(io), server_(server), conn_(std::move(conn)), powerOnTimer_(io)
{
    // post never runs the handler within the call, so the constructor does not wait for the scan.
    // The handler uses `this`, so the Daemon must still exist when the io context gets to it.
    boost::asio::post(io_, [this] {
        createSundryIdent();
        out("operator()", ": FRU Object created\n");
    });
    hostMatch_ = std::make_unique<dbus::Match>(
        conn_, hostStateRule(), [this](sdbus::Message& message) { onHostStateChanged(message); });
}

bool Daemon::createSundryIdent()
{
    auto& entry = fruObjects_["SundryIdent"];
    // Lets go of the previous scan's object before the new one starts its own scan. The result is
    // always true; what a scan met with is only logged.
    entry.reset();
    entry = std::make_shared<SundryIdent>(
        std::vector<uint8_t>(scannedBuses.begin(), scannedBuses.end()), io_, server_, conn_);
    return true;
}

void Daemon::onHostStateChanged(sdbus::Message& message)
{
    std::string interface;
    std::map<std::string, sdbus::Variant> changed;
    try {
        message >> interface >> changed;
    } catch (const sdbus::Error& e) {
        out("onHostStateChanged", ": unreadable host state signal: " + e.getMessage() + "\n");
        return;
    }
    const auto it = changed.find("CurrentHostState");
    if (it == changed.end()) {
        return;
    }
    // A value that is not a string counts as an empty state: it still causes a scan, but is not
    // running.
    const std::string state =
        it->second.containsValueOfType<std::string>() ? it->second.get<std::string>() : "";
    // Scans for any reported state, and before the timer is touched.
    createSundryIdent();
    if (isRunning(state)) {
        powerOnTimer_.expires_after(scaled(std::chrono::seconds(10)));
        powerOnTimer_.async_wait([](const boost::system::error_code& ec) {
            // expires_after and cancel both end a wait in progress with operation_aborted, for
            // instance when a second Running signal restarts the 10 s, so that code is not
            // reported as an error.
            if (ec && ec != boost::asio::error::operation_aborted) {
                out("operator()", ": Timer error " + ec.message() + "\n");
            }
        });
    } else {
        powerOnTimer_.cancel();
    }
}

} // namespace bmc::sundryident
