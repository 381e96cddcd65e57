// The FRU common header check of an EEPROM's first bytes.

#include "fuzz_input.hpp"
#include "sundryident.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

// The first input byte picks a read of 256 or 512 bytes; the rest, padded with zeros, is the
// image. Each accepted header is then checked again by separate arithmetic.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    const std::size_t bytesRead = in.byte() % 2 == 0 ? 256 : 512;
    auto image = in.bytes(512);
    image.resize(512, 0);
    if (!bmc::sundryident::validFruHeader(image, bytesRead)) {
        return 0;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        sum += image[i];
    }
    bmc::fuzz::check(sum % 256 == 0);
    bmc::fuzz::check(image[0] == 1);
    for (std::size_t i = 1; i <= 5; ++i) {
        // An absent area has offset 0 and passes this too.
        bmc::fuzz::check(static_cast<std::size_t>(image[i]) * 8 < bytesRead);
    }
    return 0;
}
