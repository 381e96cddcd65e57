/*
 * Handles on the same I2C bus share one descriptor through a mutex-guarded table of usage counts:
 * construction takes a use, i2cClose or the destructor gives it back, and the last use given back
 * closes the device. A register or drive exchange builds its outgoing bytes in tx_, then goes
 * through i2cWrRd, which refuses a closed handle, down to one I2C_RDWR ioctl in transfer. The
 * retries sit in sepWriteRead and nvmeWriteRead, so the lower methods make a single attempt and
 * report its failure.
 */
#include "bpi2capi.hpp"

#include "bmci2c/i2cdev.hpp"
#include "bplog.hpp"
#include "bpmem.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <string>

namespace {

// The descriptors of the process's buses (-1: not open; 0 is a descriptor
// like any other, the bus's when the program started with standard input
// closed) and their users.
struct BusEntry
{
    int fd = -1;
    uint16_t usage = 0;
};

std::mutex busTableLock;
// Indexed by bus number, 0 to 254. bpNoBus (255) is one past the end, so the methods that take a
// bus from outside turn it away before indexing.
std::array<BusEntry, bpNoBus> busTable;

} // namespace

bpI2CApi::bpI2CApi(BpParms& parms, int planarId, int pout)
{
    BP_DEBUG("class init: planarId %d, pout %d", planarId, pout);
    planarId_ = planarId;
    cfg_ = parms.i2c_get_info(planarId, pout);
    if (cfg_ == nullptr) {
        BP_CRITICAL("error detected in i2c_get_info from JSON config file");
        throw -1;
    }
    // A failed open has counted no use, so throwing here leaves nothing to give back; the
    // destructor does not run for a constructor that throws.
    fd_ = i2cOpen(cfg_->bus);
    if (fd_ < 0) {
        BP_CRITICAL("i2c class creation failed");
        throw -1;
    }
    BP_DEBUG("i2c class created");
    // Set once the bus is held: i2cWrRd, i2cClose and the destructor all go by this flag.
    init_ = 1;
    BP_DEBUG("\ni2c config info\n\t planar id 0x%x\n \t pout %d\n \t SEP addr 0x%X\n \t bus %d\n "
             "\t speed %d\n \t offsetSize %d\n \t init %d",
             planarId_, cfg_->pout, cfg_->sepAddr, cfg_->bus, cfg_->speed, cfg_->offsetSize,
             cfg_->init);
}

bpI2CApi::~bpI2CApi()
{
    if (init_ != 0) {
        i2cClose(cfg_->bus);
    }
}

// Called by i2cOpen, under the table lock, for a bus without users. It counts no use itself. Bus 3
// gives "/dev/i2c-3".
int bpI2CApi::i2cInit(uint8_t bus)
{
    const std::string path = "/dev/i2c-" + std::to_string(bus);
    const int fd = bmc::i2cdev::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since the logging calls may change errno before it is compared with EACCES.
        const int error = errno;
        BP_ERROR("Error: Could not open %s, error: %s", path.c_str(), std::strerror(error));
        if (error == EACCES) {
            BP_ERROR("access error, Run as root?");
        }
        return fd;
    }
    BP_DEBUG("%s opened successfully", path.c_str());
    fd_ = fd;
    return fd;
}

int bpI2CApi::i2cOpen(uint8_t bus)
{
    if (bus == bpNoBus) {
        return -1;
    }
    // Held across the device open too, so two handles starting on one bus cannot both open it. The
    // first makes the count 1, the second gets the same descriptor and makes it 2.
    std::lock_guard hold(busTableLock);
    BusEntry& entry = busTable[bus];
    if (entry.usage == 0) {
        BP_DEBUG("opening bus %d ", bus);
        entry.fd = i2cInit(bus);
    }
    // The count is still 0 after a failed open, so the next call tries the device again.
    if (entry.fd < 0) {
        return -1;
    }
    BP_DEBUG("bus %d opened", bus);
    ++entry.usage;
    return entry.fd;
}

void bpI2CApi::i2cClose(uint8_t bus)
{
    // Each open is matched by one close: a second one would take another
    // handle's use of the bus.
    if (init_ == 0 || bus != cfg_->bus) {
        return;
    }
    {
        std::lock_guard hold(busTableLock);
        BusEntry& entry = busTable[bus];
        BP_DEBUG("bus %d usage count %d", bus, entry.usage);
        if (entry.usage > 0) {
            --entry.usage;
        }
        // The close happens under the lock, so i2cOpen cannot hand out a descriptor that is about
        // to go.
        if (entry.usage == 0 && entry.fd >= 0) {
            bmc::i2cdev::close(entry.fd);
            entry.fd = -1;
        }
    }
    fd_ = -1;
    init_ = 0;
    BP_DEBUG("bus %d closed\n", bus);
    BP_DEBUG("class closed for bus %d", bus);
}

int bpI2CApi::usage(uint8_t bus)
{
    if (bus == bpNoBus) {
        return 0;
    }
    std::lock_guard hold(busTableLock);
    return busTable[bus].usage;
}

int bpI2CApi::_i2cWrRd(int fd, uint8_t addr, uint8_t wlen, uint8_t* wbuf, uint8_t rlen,
                       uint8_t* rbuf)
{
    // Both messages go in one ioctl, each asking for a stop condition after it. The lengths are
    // 8-bit, which is where the 255-byte limits of the callers come from.
    i2c_msg msgs[2] = {
        {addr, I2C_M_STOP, wlen, wbuf},
        {addr, I2C_M_STOP | I2C_M_RD, rlen, rbuf},
    };
    return transfer(fd, msgs, 2);
}

int bpI2CApi::transfer(int fd, i2c_msg* msgs, int count)
{
    i2c_rdwr_ioctl_data data{msgs, static_cast<__u32>(count)};
    const int rc = bmc::i2cdev::ioctl(fd, I2C_RDWR, &data);
    if (rc < 0) {
        BP_ERROR("ioctl error: %d", rc);
        return rc;
    }
    // The call gives the messages transferred: one missing is a failed
    // transfer (a read message not made has left its buffer unread).
    if (rc != count) {
        BP_ERROR("ioctl error: %d of %d messages transferred", rc, count);
        return -1;
    }
    return rc;
}

// Uses fd_ without looking at init_; after i2cClose fd_ is -1, so the ioctl fails.
int bpI2CApi::oneMessage(uint8_t addr, uint8_t byte)
{
    i2c_msg msg{addr, I2C_M_STOP, 1, &byte};
    return transfer(fd_, &msg, 1);
}

int bpI2CApi::_i2cMuxSet(uint8_t muxAddr, uint8_t channel)
{
    if (oneMessage(muxAddr, channel) < 0) {
        BP_ERROR("mux set ioctl error");
        return -1;
    }
    return 0;
}

// Sends 0 where _i2cMuxSet sends the channel byte.
int bpI2CApi::_i2cMuxUnset(uint8_t muxAddr)
{
    if (oneMessage(muxAddr, 0) < 0) {
        BP_ERROR("mux unset ioctl error");
        return -1;
    }
    return 0;
}

int bpI2CApi::i2cWrRd(uint8_t addr, uint8_t wlen, uint8_t* wbuf, uint8_t rlen, uint8_t* rbuf)
{
    if (init_ == 0) {
        BP_ERROR("i2cbus %d, not init", cfg_ != nullptr ? cfg_->bus : bpNoBus);
        return -1;
    }
    // A success is 2 here, the message count; callers of i2cWrRd get 0 instead.
    const int rc = _i2cWrRd(fd_, addr, wlen, wbuf, rlen, rbuf);
    if (rc < 0) {
        BP_ERROR("i2c bus %d device_addr 0x%X xfer failed (%d)", cfg_->bus, addr, rc);
        return -1;
    }
    return 0;
}

int bpI2CApi::sepWriteRead(int offset, int len, const uint8_t* data, uint8_t rlen, uint8_t* rbuf)
{
    if (len < 0 || (len != 0 && data == nullptr) || (rlen != 0 && rbuf == nullptr)) {
        return -1;
    }
    // A configured size other than 2 is handled as one offset byte.
    const int offsetSize = cfg_->offsetSize == 2 ? 2 : 1;
    // Offset and data share one message of at most 255 bytes: a two-byte offset leaves room for
    // 253 data bytes.
    if (len + offsetSize > 255) {
        BP_ERROR("tx length error, no more than  %d", 255 - offsetSize);
        return -1;
    }
    // Kept through the retries and their pauses, because each attempt sends from the shared tx_.
    std::lock_guard hold(lock_);
    std::memset(tx_, 0, sizeof tx_);
    int at = 0;
    // High byte first: offset 0x1234 goes out as 0x12, 0x34. With a one-byte offset just 0x34 is
    // sent.
    if (offsetSize == 2) {
        tx_[at++] = static_cast<uint8_t>(offset >> 8);
    }
    tx_[at++] = static_cast<uint8_t>(offset);
    if (len > 0) {
        std::memcpy(tx_ + at, data, static_cast<std::size_t>(len));
    }
    int rc = -1;
    for (int n = 0; n < bpI2cAttempts; ++n) {
        rc = i2cWrRd(cfg_->sepAddr, static_cast<uint8_t>(at + len), tx_, rlen, rbuf);
        if (rc == 0) {
            break;
        }
        BP_ERROR("I2C WrRd failed %d, sleep %d ms, retry %d", rc, bpI2cRetryMs, n);
        bpSleepMs(bpScaledMs(bpI2cRetryMs));
    }
    return rc;
}

int bpI2CApi::nvmeWriteRead(const uint8_t* mux, uint8_t cmd, int len, const uint8_t* data,
                            uint16_t rlen, uint8_t* rbuf)
{
    // The command byte comes on top of the data, so 254 data bytes make the largest message, 255.
    if (mux == nullptr || len < 0 || (len != 0 && data == nullptr) ||
        len > 256 - cfg_->offsetSize || len > 254) {
        BP_ERROR("invalid i2c tx parms");
        return -1;
    }
    // rlen is 16 bits wide but the message length is 8: a larger value is refused here, as the
    // cast below would cut 256 down to 0.
    if ((rlen != 0 && rbuf == nullptr) || rlen > 255) {
        BP_ERROR("invalid i2c rx parms");
        return -1;
    }
    std::memset(tx_, 0, sizeof tx_);
    tx_[0] = cmd;
    if (len > 0) {
        std::memcpy(tx_ + 1, data, static_cast<std::size_t>(len));
    }
    const uint8_t muxAddr = mux[0];
    const uint8_t channel = mux[1];
    for (int n = 0; n < bpI2cAttempts; ++n) {
        // The channel is selected anew in each attempt, since the previous attempt may have
        // deselected it. When selection fails, the drive is not addressed.
        if (_i2cMuxSet(muxAddr, channel) != 0) {
            BP_ERROR("unable to set mux, bus 0x%x, 0x%02x:0x%02x, sleep %d ms, retry %d", cfg_->bus,
                     muxAddr, channel, bpI2cRetryMs, n);
        } else {
            const int rc = i2cWrRd(cfg_->nvmeAddr, static_cast<uint8_t>(1 + len), tx_,
                                   static_cast<uint8_t>(rlen), rbuf);
            if (rc != 0) {
                BP_ERROR("unable to read drive, bus 0x%x, 0x%02x:0x%02x:0x%02x, sleep %d ms, "
                         "retry %d",
                         cfg_->bus, muxAddr, channel, cfg_->nvmeAddr, bpI2cRetryMs, n);
            }
            // Done after a failed read as well, so that the channel is not left selected for later
            // traffic on the bus.
            const int unset = _i2cMuxUnset(muxAddr);
            if (unset != 0) {
                BP_ERROR("unable to unset mux, bus 0x%x,  0x%x:0x%x, sleep %d ms, retry %d",
                         cfg_->bus, muxAddr, channel, bpI2cRetryMs, n);
            }
            // A good read followed by a failed unset counts as a failed attempt: the whole
            // exchange is repeated, so the drive can receive the command more than once.
            if (rc == 0 && unset == 0) {
                return 0;
            }
        }
        bpSleepMs(bpScaledMs(bpI2cRetryMs));
    }
    return -1;
}
