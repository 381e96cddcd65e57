#pragma once

// A simulated board for sundryprobe's tests: a board root of its own with
// the pins the sensors read, the CPLD with failure injection, the ADC files,
// the I2C stand-in's EEPROMs and the SEL log, made the process's path root
// while it lives.

#include "harness.hpp"

#include <optional>
#include <string>
#include <vector>

namespace bmc::sundryprobe::testing {

class Board
{
public:
    Board();
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Through the pin library; false when that fails.
    bool setPin(const std::string& name, int value);
    bool setGroup(const std::string& name, int value);
    int pin(const std::string& name);
    // Makes every read and write of the CPLD pin or group `name` fail (or
    // work again).
    void fail(const std::string& name, bool failing = true);
    // The text of an ADC channel's file; none removes the file.
    void adc(unsigned channel, const std::optional<std::string>& text);
    // An EEPROM on `bus` at the 8-bit `address`: `offsetBytes` 1 or 2,
    // answering only while the two mux select pins read `sel0` and `sel1`,
    // holding `memory` (the rest reads 0xFF).
    void eeprom(int bus, int address, int offsetBytes, int size, int sel0, int sel1,
                const std::string& memory);
    // An I2C bus with nothing on it.
    void bus(int number);

    std::vector<std::string> selLines() const;
    bool exists(const std::string& path) const;
    std::string read(const std::string& path) const;
    const std::string& path() const { return root_.path(); }

private:
    discrete::testing::TempDir root_;
};

// The CPLD number of a pin or group of the board's pin map.
int cpldNumber(const std::string& name);

} // namespace bmc::sundryprobe::testing
