#pragma once

// The pieces of the asset tag library that are checked on their own: the
// board name of a raw FRU image and the dump's lines.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bmc::ownermark {

inline constexpr const char* service = "xyz.openbmc_project.FruDevice";
inline constexpr const char* managerPath = "/xyz/openbmc_project/FruDevice";
inline constexpr const char* managerInterface = "xyz.openbmc_project.FruDeviceManager";
inline constexpr const char* fruInterface = "xyz.openbmc_project.FruDevice";
inline constexpr const char* assetTagProperty = "PRODUCT_ASSET_TAG";

inline constexpr int maxReadLength = 0x10000;
inline constexpr std::size_t assetTagLength = 63;
inline constexpr std::size_t boardNameOffset = 136;
inline constexpr std::size_t boardNameLength = 16;

// The baseboard object's path: "/xyz/openbmc_project/FruDevice/" and the
// board name of bytes 136 to 151, spaces as underscores, ending at its
// first zero byte. Nothing when the image is shorter than 152 bytes or the
// name is empty or holds a byte that an object path element cannot.
std::optional<std::string> boardObjectPath(std::span<const uint8_t> image);

// Whether a tag may be sent: at most 63 characters, none of them NUL or
// another control character.
bool acceptableTag(std::string_view tag);

// The dump of `data`: a line per 16 bytes, "%06x: ", the bytes in hex, the
// printable ones as characters.
std::string dumpLines(std::span<const uint8_t> data);

} // namespace bmc::ownermark
