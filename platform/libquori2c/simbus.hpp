#pragma once

// The simulated I2C buses: devices described under the path root (layout
// in platform/README.md), answering the transfers of every process. The
// caller holds the bus lock.

#include "kept.hpp"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace bmc::quori2c {

class SimBus
{
public:
    // `op` names the calling function in messages.
    SimBus(uint8_t bus, const char* op);

    // One transfer to the device at the 8-bit address: the write, then the
    // read. 0, or a negative errno as the I2C calls return it.
    //
    // `firstOnly` is given by a caller that sends several messages in one
    // call (I2C_RDWR): it is set when the device's description says
    // "short_transfer", and then the device takes the write alone (the read
    // buffer is not touched) and the caller ends its call there, as an
    // adapter does that gives up after the first message.
    int transfer(uint8_t address, std::span<const uint8_t> write, std::span<uint8_t> read,
                 bool* firstOnly = nullptr);

private:
    struct Device
    {
        uint8_t address;
        // The device's files are <stem>.json, .mem and .state: "0xNN" for
        // the address's first device, "0xNN-<slot>" for others sharing it.
        std::string stem;
        std::shared_ptr<const nlohmann::json> description;
    };

    // Every device described at the address (several may share it behind
    // different multiplexer channels). -ENXIO when nothing is described
    // there, -EIO (with a message) when a description is unusable.
    int load(uint8_t address, std::vector<Device>& devices) const;
    int loadOne(uint8_t address, const std::string& stem, Device& device) const;
    // Whether the device answers now: present, its multiplexer channel
    // selected, its select pins at their levels.
    bool answers(const Device& device, int depth) const;

    // The device models: `value` is the device's pointer, selected command
    // or channel register, changed where the transfer changes it.
    int eeprom(const Device& device, std::span<const uint8_t> write, std::span<uint8_t> read,
               uint32_t& value);
    int registers(const Device& device, std::span<const uint8_t> write, std::span<uint8_t> read,
                  uint32_t& value);
    int mux(const Device& device, std::span<const uint8_t> write, std::span<uint8_t> read,
            uint32_t& value);

    // Every how many transfers the device fails (0: never); -EIO when its
    // description says so wrongly.
    int flaky(const Device& device, uint32_t& every) const;
    // Whether the device ends a call of several messages after the first;
    // -EIO when its description says so wrongly.
    int shortTransfer(const Device& device, bool& first) const;

    // A device's state file: its value, then the transfers it answered.
    static constexpr std::size_t stateSize = 8;
    struct Words
    {
        uint32_t value = 0;
        uint32_t count = 0;
    };
    KeptState stateFile(const std::string& stem) const;
    Words words(const KeptState& state) const; // zeros when the file cannot be read
    uint32_t state(const std::string& stem) const;
    void keep(const Device& device, const KeptState& state, const Words& was,
              const Words& now) const;

    std::string file(const std::string& stem, const char* suffix) const;
    int bad(const Device& device, const std::string& why) const;

    uint8_t bus_;
    const char* op_;
    std::string dir_;
    struct stat dirStat_
    {}; // taken by transfer()
};

} // namespace bmc::quori2c
