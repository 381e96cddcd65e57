#pragma once

// A handle on one backplane connector's I2C bus: a register write-read on
// the connector's SEP and a command write-read on an NVMe drive behind the
// connector's mux, both tried three times. The bus descriptors are shared
// by every handle of the process, with usage counts; a handle holds its bus
// from construction until i2cClose or its destruction.

#include "bpparms.hpp"

#include <cstdint>
#include <mutex>

struct i2c_msg;

inline constexpr uint8_t bpNoBus = 255;
inline constexpr int bpI2cAttempts = 3;
inline constexpr int bpI2cRetryMs = 100;

class bpI2CApi
{
public:
    // The integer -1 is thrown when the connector has no record or its bus
    // cannot be opened. `parms` must outlive the handle.
    bpI2CApi(BpParms& parms, int planarId, int pout);
    ~bpI2CApi();
    bpI2CApi(const bpI2CApi&) = delete;
    bpI2CApi& operator=(const bpI2CApi&) = delete;

    // Opens "/dev/i2c-<bus>" read-write: the descriptor (0 included), or -1.
    int i2cInit(uint8_t bus);
    // The bus's descriptor through the process's bus table, or -1.
    int i2cOpen(uint8_t bus);
    // Gives this handle's use of the bus up (once: nothing when the handle
    // holds no bus).
    void i2cClose(uint8_t bus);

    // One combined transaction: the write message, then the read message
    // (sent even when `rlen` is 0). The platform call's result, the count of
    // messages (2); negative when it failed or transferred fewer.
    int _i2cWrRd(int fd, uint8_t addr, uint8_t wlen, uint8_t* wbuf, uint8_t rlen, uint8_t* rbuf);
    int _i2cMuxSet(uint8_t muxAddr, uint8_t channel);
    int _i2cMuxUnset(uint8_t muxAddr);

    // One transaction on this handle's bus: 0 or -1.
    int i2cWrRd(uint8_t addr, uint8_t wlen, uint8_t* wbuf, uint8_t rlen, uint8_t* rbuf);
    // Writes the register offset and `len` data bytes to the SEP, then reads
    // `rlen` bytes: 0 or -1.
    int sepWriteRead(int offset, int len, const uint8_t* data, uint8_t rlen, uint8_t* rbuf);
    // Through mux channel {mux address, channel}: the command byte and `len`
    // data bytes to the drive, then `rlen` bytes read: 0 or -1. Takes no
    // lock: callers keep it from overlapping other transfers of the handle.
    int nvmeWriteRead(const uint8_t* mux, uint8_t cmd, int len, const uint8_t* data, uint16_t rlen,
                      uint8_t* rbuf);

    // The connector's record (in the BpParms the handle was built from).
    const BpI2cCfgT& config() const { return *cfg_; }
    // True while the handle holds its bus.
    bool isOpen() const { return init_ != 0; }

    // Usage count of a bus in the process's table (for diagnostics).
    static int usage(uint8_t bus);

private:
    // One I2C_RDWR of `count` messages: `count`, or negative (logged) when
    // the call failed or did not transfer them all.
    static int transfer(int fd, i2c_msg* msgs, int count);
    int oneMessage(uint8_t addr, uint8_t byte);

    BpI2cCfgT* cfg_ = nullptr;
    int fd_ = -1;
    int planarId_ = 0;
    uint8_t tx_[256] = {};
    std::mutex lock_;
    uint8_t init_ = 0;
};
