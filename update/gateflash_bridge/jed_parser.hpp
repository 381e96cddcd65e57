#pragma once

// The JED file (JEDEC fuse map) of a secondary CPLD, read into the page
// images the bridge programs: the configuration (CFG) from fuse address 0,
// the user flash (UFM) section after "NOTE TAG DATA" from the page its "L"
// line names, and the usercode after "NOTE User Electronic Signature Data".
//
// parse_jed reads the file line by line and never stores past the image
// buffer; check_jed_fit then says whether what it read is an image of the
// detected device, before anything of the device is erased.

#include "gatesign/gatesign.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bmc::gateflash_bridge {

// User flash lines taken at most: the pages of the CPLD's signature.
inline constexpr int maxUfmLines = 32;
// Characters of a data line that are read.
inline constexpr std::size_t maxLineCharacters = 128;
// Length of the JED file's path.
inline constexpr std::size_t maxJedPath = 300;

// What the parse saw beyond the images, for the fit check.
struct JedFit
{
    bool cfgSeen = false;     // an "L" line of page 0
    bool ufmSeen = false;     // a user flash "L" line after "NOTE TAG DATA"
    std::size_t bytes = 0;    // bytes the data lines gave, stored or not
    bool pastBuffer = false;  // one of them did not fit the image buffer
    std::size_t cfgBytes = 0; // bytes the configuration section gave
    std::size_t ufmBytes = 0; // bytes the user flash section gave
    bool cfgExtra = false;    // data lines after the configuration pages were full
    std::size_t cfgStart = 0; // where in the image the configuration began
    int ufmTags = 0;          // "NOTE TAG DATA" lines
    bool ufmExtra = false;    // data lines after 32 user flash lines
    std::size_t usercodeDigits = 0;
};

struct jed_data
{
    std::string path;
    int cfgCount = 0;                  // configuration lines counted (pages to program)
    int64_t ufmStartPage = 0;          // the user flash "L" line's fuse address / 128
    int ufmCount = 0;                  // user flash lines counted, at most 32
    std::size_t ufmByteOffset = 0;     // where the user flash bytes begin in the image
    std::array<uint8_t, 4> usercode{}; // most significant byte first
    std::vector<uint8_t> image;        // (CFG pages + UFM pages) x 16 of the device
    JedFit fit;
};

// Reads the JED file at jed.path (as this process opens it) into `jed`,
// whose image buffer must already have the device's size: 0, or 1 when the
// file cannot be opened (a regular file only, no link followed).
int parse_jed(jed_data& jed, const CpldDevice& device);

// The same from an open stream (the fuzz target's way in); logs its counts.
void parse_jed_stream(std::FILE* file, jed_data& jed, const CpldDevice& device);

// 0 when the parsed image fits `device`, else 1 with the reason logged: data
// past the image buffer, a configuration that does not fill the device's
// configuration pages exactly or does not start the image, a user flash
// section that does not follow it in the image, does not start within the
// user flash or runs past it, is not made of whole pages, is given twice or
// has more than 32 lines, a usercode of more than 8 hexadecimal digits.
// The pages are programmed and verified from the image as the parse laid it
// out, so only an image of this shape is the JED's own sections.
int check_jed_fit(const jed_data& jed, const CpldDevice& device);

} // namespace bmc::gateflash_bridge
