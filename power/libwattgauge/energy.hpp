#pragma once

// Power from a 32-bit energy counter read now and then: the counter's
// growth since its previous good read over the time between the two reads.

#include <chrono>
#include <cstdint>
#include <optional>

namespace bmc::wattgauge {

// Counter units per joule of the PECI energy counters.
inline constexpr double energyUnitsPerJoule = 16384.0;

class EnergyCounter
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A good read of the counter, made at `at`. Gives the power in watts
    // since the previous good read, or nothing for the first read (which
    // only seeds the counter) and for a read that is not later than the
    // previous one (the time between them is no measure; the previous read
    // stays the reference). The growth is taken modulo 2^32, so one wrap
    // between the reads counts right.
    std::optional<float> update(uint32_t counter, TimePoint at)
    {
        if (!seeded_) {
            seeded_ = true;
            previous_ = counter;
            previousAt_ = at;
            return std::nullopt;
        }
        if (at <= previousAt_) {
            return std::nullopt;
        }
        const uint32_t grown = counter - previous_;
        const double seconds = std::chrono::duration<double>(at - previousAt_).count();
        previous_ = counter;
        previousAt_ = at;
        return static_cast<float>(static_cast<double>(grown) / (seconds * energyUnitsPerJoule));
    }

private:
    bool seeded_ = false;
    uint32_t previous_ = 0;
    TimePoint previousAt_{};
};

} // namespace bmc::wattgauge
