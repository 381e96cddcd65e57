#pragma once

// The check of a staged CPLD update payload before anything of the board is
// touched: every signed file of the payload directory has a header that
// describes this board's CPLD set, a primary image not older than the board
// takes, and a signature that verifies; the primary image then goes to the
// raw flash area the boot loader programs the primary CPLD from.
//
// A payload file is read once: its header, its signature and the raw copy
// all come from the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace bmc::gateflash_bridge {

// Results of parse_header.
inline constexpr int headerAccepted = 0;
inline constexpr int headerZippedJed = 1; // also: not an image the update takes
inline constexpr int headerTooOld = 5;
inline constexpr int headerCountMismatch = 6;
inline constexpr int headerNotOpened = 10;
inline constexpr int headerRawCopyFailed = 11;
inline constexpr int headerNotVerified = 28;
inline constexpr int headerSeekFailed = 30;
inline constexpr int headerShort = 31;

// Results of check_payload_and_header.
inline constexpr int payloadAccepted = 0;
inline constexpr int payloadRefused = 1;
inline constexpr int payloadCountMismatch = 27;

// Where the header fields lie in a payload file.
inline constexpr std::size_t levelAt = 0;
inline constexpr std::size_t levelBytes = 16;
inline constexpr std::size_t integersAt = 16;
inline constexpr std::size_t integersBytes = 32; // eight 32-bit integers
inline constexpr std::size_t versionAt = 36;
inline constexpr std::size_t countAt = 40;
inline constexpr std::size_t typeAt = 48;
inline constexpr std::size_t typeBytes = 8;

struct HeaderFields
{
    std::array<char, levelBytes + 1> level{}; // zero-terminated
    int32_t version = 0;                      // major << 8 | minor << 4 | maintenance
    int32_t count = 0;
    std::array<char, typeBytes + 1> type{}; // zero-terminated
};

// The header fields of a payload file's bytes; a result other than 0 is
// parse_header's code for the field that is not there whole (31), with its
// message logged.
int readHeaderFields(const uint8_t* data, std::size_t size, HeaderFields& fields);

// (major << 8) | (minor << 4) | maintenance from three pin groups, all three
// always read; -1 when a read fails or a minor or maintenance revision does
// not fit its 4 bits.
int readBoardVersion(const char* majorGroup, const char* minorGroup, const char* maintGroup);

// Checks the payload file `name` of `directory`: 0 accepted (a primary
// image also copied to the raw flash area), else one of the header codes
// above.
int parse_header(const char* directory, const char* name);

// Checks every payload file (name containing "plus") of `path`/payload:
// 0 all accepted and as many as cpldQuantity, 1 a directory error, an
// over-long path or name, or a refused file, 27 another number of files.
int check_payload_and_header(const char* path);

} // namespace bmc::gateflash_bridge
