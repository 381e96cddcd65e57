#pragma once

// Programming a secondary (PEM) CPLD through the primary CPLD's SPI bridge
// from the JED image its signed ".jedplus" payload file carries: the file
// is found and verified, its zip archive unpacked with the system's unzip
// in a directory of the service's own, the JED parsed and checked against
// the detected device, and the device erased, programmed page by page
// (configuration, then user flash), its usercode programmed and read back,
// both sections verified and the done bit set.

#include "jed_parser.hpp"

#include <string>

namespace bmc::gateflash_bridge {

// Results of pem_cpld_jed_file_prep besides those of the bridge routines.
inline constexpr int pemProgrammed = 0;
inline constexpr int pemFailed = 1;
inline constexpr int pemNoJedFound = 19;
inline constexpr int pemJedSearchFailed = 20;
inline constexpr int pemNotExtracted = 21;
inline constexpr int pemNoMemory = 22;
inline constexpr int pemFileNotVerified = 28;
inline constexpr int pemNoPayload = 40;
inline constexpr int pemVerifyMismatch = 255;

inline constexpr const char* unzipProgram = "/usr/bin/unzip";

// Programs secondary CPLD `select` (1 to 3) from its payload file: 0 when
// programmed, its usercode and both sections verified, the done bit set and
// programming mode left; else the code of the step that failed. Nothing is
// erased unless the JED is an image of the detected device.
int pem_cpld_jed_file_prep(int select);

// One section (PEM_SECTION_CFG or PEM_SECTION_UFM) of the parsed image,
// page by page: 0, or 1 on a failed command or time-out.
int program_section(int cfgPages, int section, const jed_data& jed);

// Reads the section back and compares it with the image: 0, 1 on a failed
// command, 255 on the first difference (logged).
int verify_section(int cfgPages, int section, const jed_data& jed);

// The first regular file (no link) whose name contains ".jed" in
// `directory`, in name order, into `path`: 0 (path empty when there is
// none, or no directory), 1 when the directory could not be read or the
// path would be longer than 300 characters.
int find_in_dir(const std::string& directory, std::string& path);

// Locks the bridge's write protection: 0, or 1 when the lock or the command
// after it failed.
int lock_pem_wp();

} // namespace bmc::gateflash_bridge
