// Fuzz target: a card's FRU EEPROM as sundryprobe reads it. The input is
// what the device answers: for each transfer a byte that fails it or lets
// it through, and the bytes it reads. The probe gives 0, 1 or the error of
// a transfer; a read gives 0 or the error of the last read tried; the image
// holds nothing after a failure and, after a 256-byte read, zeros in its
// second half.

#include "fru_sensors.hpp"
#include "fuzz_input.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    constexpr int failure = -5;
    std::size_t lastRead = 0;
    int lastResult = 0;
    const bmc::sundryprobe::FruTransfer transfer = [&](uint8_t, std::span<const uint8_t> write,
                                                       std::span<uint8_t> read) {
        check(!write.empty() && write.size() <= 2);
        lastRead = read.size();
        if (in.byte() % 8 == 0) {
            lastResult = failure;
            return failure;
        }
        for (auto& b : read) {
            b = in.byte();
        }
        lastResult = 0;
        return 0;
    };

    const uint8_t address = static_cast<uint8_t>(in.byte() & 0xFE);
    const int width = bmc::sundryprobe::detectOffsetWidth(transfer, address);
    check(width == 0 || width == 1 || width == failure);

    bmc::sundryprobe::FruImage image;
    image.fill(0xEE);
    const bool withFallbacks = in.byte() % 2 == 0;
    const int result = bmc::sundryprobe::readFruImage(
        transfer, "OCP", address,
        withFallbacks ? std::span<const uint8_t>(bmc::sundryprobe::ocpFallbacks)
                      : std::span<const uint8_t>(),
        image);
    check(result == lastResult);
    check(lastRead == 256 || lastRead == 512);
    if (result != 0) {
        check(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0; }));
    } else if (lastRead == 256) {
        check(std::all_of(image.begin() + 256, image.end(), [](uint8_t b) { return b == 0; }));
    }
    return 0;
}
