/*
 * Offers I2C transfers to C callers and picks, for each one, a kernel adapter or a simulated bus
 * to answer it. The exported functions differ only in what they pass to one shared transfer(),
 * which refuses bad requests, takes the bus lock, drives the select pins and then sends the
 * messages. The order matters: a refused request touches neither lock nor pins, and the pins are
 * set under the same lock as the messages that depend on them. Exceptions end inside transfer(),
 * because C callers cannot catch them.
 */
#include "quori2c.h"

#include "boardroot/boardroot.hpp"
#include "buslock.hpp"
#include "fileio/fileio.hpp"
#include "kept.hpp"
#include "pins.hpp"
#include "simbus.hpp"
#include "simstate/simstate.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <span>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace {

using bmc::Fd;

constexpr std::size_t maxPinName = 255;

int refuse(const char* op, const char* why, unsigned bus, unsigned address)
{
    std::fprintf(stderr, "%s: bus %u address 0x%02x: %s\n", op, bus, address, why);
    return -EINVAL;
}

// Checks what the caller asks for; -EINVAL with a message when it is wrong,
// -ENXIO in silence for a reserved address.
int check(const char* op, uint8_t bus, uint8_t address, uint32_t writeCount,
          const uint8_t* writeBuffer, uint32_t readCount, const uint8_t* readBuffer)
{
    if ((address & 0x01) != 0) {
        return refuse(op, "not an 8-bit address (bit 0 is set)", bus, address);
    }
    // The device address is the upper 7 bits: 0xa0 becomes 0x50. The 8-bit addresses let through
    // are 0x10 to 0xee.
    const unsigned seven = address >> 1;
    if (seven < 0x08 || seven > 0x77) {
        return -ENXIO; // no device can answer there
    }
    // The limit also keeps both lengths within the 16-bit length field that kernelTransfer()
    // narrows them to.
    if (writeCount > I2C_MAX_TRANSFER || readCount > I2C_MAX_TRANSFER) {
        return refuse(op, "transfer longer than 8192 bytes", bus, address);
    }
    if (writeCount == 0 && readCount == 0) {
        return refuse(op, "nothing to transfer", bus, address);
    }
    if ((writeCount > 0 && writeBuffer == nullptr) || (readCount > 0 && readBuffer == nullptr)) {
        return refuse(op, "no buffer", bus, address);
    }
    return 0;
}

// A transfer on a kernel I2C adapter.
int kernelTransfer(const std::string& device, uint8_t address, std::span<const uint8_t> write,
                   std::span<uint8_t> read, bool combined)
{
    Fd fd{::open(device.c_str(), O_RDWR | O_CLOEXEC)};
    if (!fd.valid()) {
        return -errno;
    }
    i2c_msg msgs[2]{};
    unsigned count = 0;
    const auto seven = static_cast<uint16_t>(address >> 1);
    if (!write.empty()) {
        // i2c_msg has no const buffer, but without I2C_M_RD the kernel only reads from it.
        msgs[count++] = {seven, 0, static_cast<uint16_t>(write.size()),
                         const_cast<uint8_t*>(write.data())};
    }
    if (!read.empty()) {
        msgs[count++] = {seven, I2C_M_RD, static_cast<uint16_t>(read.size()), read.data()};
    }
    auto run = [&fd](i2c_msg* first, unsigned n) {
        i2c_rdwr_ioctl_data data{first, n};
        // I2C_RDWR returns the number of messages done, so success is flattened to 0.
        return ::ioctl(fd.get(), I2C_RDWR, &data) < 0 ? -errno : 0;
    };
    // In one ioctl the messages are joined by a repeated start. Sent singly, each ends with a
    // stop, and a failed write keeps the read from being sent.
    if (combined || count == 1) {
        return run(msgs, count);
    }
    for (unsigned i = 0; i < count; ++i) {
        if (int rc = run(&msgs[i], 1); rc < 0) {
            return rc;
        }
    }
    return 0;
}

// A failed stat counts as no adapter, which sends the transfer to the simulated bus.
bool isCharDevice(const std::string& path)
{
    struct stat st
    {};
    return bmc::quori2c::keptStat(path, st) == 0 && S_ISCHR(st.st_mode);
}

// A pin to set before the transfer. The name is borrowed from the caller, and a non-zero level
// drives 1.
struct Select
{
    const char* pin;
    uint8_t level;
};

int transfer(const char* op, uint8_t bus, uint8_t address, uint32_t writeCount,
             const uint8_t* writeBuffer, uint32_t readCount, uint8_t* readBuffer, bool combined,
             std::span<const Select> selects = {}) noexcept
{
    try {
        if (int rc = check(op, bus, address, writeCount, writeBuffer, readCount, readBuffer);
            rc < 0) {
            return rc;
        }
        // All names are checked before the first pin moves, so a bad second name leaves the first
        // pin alone.
        for (const auto& s : selects) {
            if (s.pin == nullptr || *s.pin == '\0' || std::strlen(s.pin) > maxPinName) {
                return refuse(op, "no valid select pin name", bus, address);
            }
        }
        const std::span<const uint8_t> write{writeBuffer, writeCount};
        const std::span<uint8_t> read{readBuffer, readCount};

        // Held to the end of the call: the simulated bus reads, changes and writes back state
        // files that other processes share.
        bmc::quori2c::BusLock lock(bus);
        if (lock.error() < 0) {
            std::fprintf(stderr, "%s: bus %u cannot be locked: %s\n", op, bus,
                         std::strerror(-lock.error()));
            return lock.error();
        }
        for (const auto& s : selects) {
            if (!bmc::quori2c::writePin(s.pin, s.level != 0 ? 1 : 0)) {
                std::fprintf(stderr, "%s: select pin %s cannot be driven\n", op, s.pin);
                return -EIO;
            }
        }
        const std::string device = bmc::rooted("/dev/i2c-" + std::to_string(bus));
        if (isCharDevice(device)) {
            return kernelTransfer(device, address, write, read, combined);
        }
        // `combined` makes no difference here: the simulated bus takes write and read in one step.
        return bmc::quori2c::SimBus(bus, op).transfer(address, write, read);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: bus %u address 0x%02x: %s\n", op, bus, address, e.what());
        return -EIO;
    } catch (...) {
        // Without this, an exception of another type would reach the noexcept boundary and end the
        // process.
        return -EIO;
    }
}

} // namespace

extern "C" {

int BMC_I2C_Read(uint8_t bus, uint8_t address, uint32_t count, uint8_t* buffer)
{
    return transfer("BMC_I2C_Read", bus, address, 0, nullptr, count, buffer, false);
}

int BMC_I2C_Write(uint8_t bus, uint8_t address, uint32_t count, const uint8_t* buffer)
{
    return transfer("BMC_I2C_Write", bus, address, count, buffer, 0, nullptr, false);
}

int BMC_I2C_ReadWrite(uint8_t bus, uint8_t address, uint32_t writeCount, const uint8_t* writeBuffer,
                      uint32_t readCount, uint8_t* readBuffer)
{
    return transfer("BMC_I2C_ReadWrite", bus, address, writeCount, writeBuffer, readCount,
                    readBuffer, false);
}

int BMC_I2C_ReadWrite_RS(uint8_t bus, uint8_t address, uint32_t writeCount,
                         const uint8_t* writeBuffer, uint32_t readCount, uint8_t* readBuffer)
{
    return transfer("BMC_I2C_ReadWrite_RS", bus, address, writeCount, writeBuffer, readCount,
                    readBuffer, true);
}

int BMC_I2C_ReadWrite_RS_GPIOMux(uint8_t bus, uint8_t address, uint32_t writeCount,
                                 const uint8_t* writeBuffer, uint32_t readCount,
                                 uint8_t* readBuffer, const char* pin1, uint8_t level1,
                                 const char* pin2, uint8_t level2)
{
    // Both pins are required: a null or empty name is refused with -EINVAL.
    const Select selects[] = {{pin1, level1}, {pin2, level2}};
    return transfer("BMC_I2C_ReadWrite_RS_GPIOMux", bus, address, writeCount, writeBuffer,
                    readCount, readBuffer, true, selects);
}

} // extern "C"
