// Fuzz target: hex text files read by QuorBpMemFileRead. The count stays
// within -1 and the room given, nothing is written past it, and the guarded
// text block is always given back.

#include "bpmem.hpp"
#include "fuzz_board_root.hpp"
#include "fuzz_input.hpp"

#include <cstring>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzzing::writeBoardFile("/tmp/hex.txt", data, size);
    const int before = QuorBpMemTotal();
    for (const int room : {0, 4, 64}) {
        uint8_t dst[80];
        std::memset(dst, 0xA5, sizeof dst);
        const int n = QuorBpMemFileRead(dst, "/tmp/hex.txt", room);
        check(n >= -1 && n <= room);
        for (std::size_t i = static_cast<std::size_t>(room); i < sizeof dst; ++i) {
            check(dst[i] == 0xA5);
        }
        check(QuorBpMemTotal() == before);
    }
    return 0;
}
