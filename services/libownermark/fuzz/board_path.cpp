// The board object path taken from the FRU device service's raw image.

#include "fuzz_input.hpp"
#include "ownermark.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace bmc::ownermark;
    const auto path = boardObjectPath(std::span<const uint8_t>(data, size));
    if (!path) {
        return 0;
    }
    const std::string prefix = std::string(managerPath) + "/";
    // A path may come only from an image that holds the whole name field, 136 + 16 = 152 bytes.
    bmc::fuzz::check(size >= boardNameOffset + boardNameLength);
    bmc::fuzz::check(path->rfind(prefix, 0) == 0);
    const std::string element = path->substr(prefix.size());
    // The rest must be a single path element of 1 to 16 bytes. The characters allowed below leave
    // out '/', so a second element cannot hide in it.
    bmc::fuzz::check(!element.empty() && element.size() <= boardNameLength);
    for (char c : element) {
        bmc::fuzz::check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_');
    }
    return 0;
}
