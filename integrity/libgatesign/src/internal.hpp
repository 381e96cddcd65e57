#pragma once

// What the routines of the library share inside it.

#include "gatesign/gatesign.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bmc::gatesign {

// logMessage with a va_list.
void logv(unsigned int level, const char* format, va_list args);

// Sleeps for `d` times the time scale.
void pause(std::chrono::nanoseconds d);

// The update-busy flag (segment 33, offset 4); nullopt when it cannot be
// read.
std::optional<uint8_t> updateBusyFlag();

// The known CPLD device with this id.
std::optional<CpldDevice> findDevice(uint32_t deviceId);

// The host's CurrentHostState from the host state service; "" on any error
// (logged).
std::string getCurrentHostState();

// A signed image file read once: its bytes, or the result code of
// authenticate_plusfile when it could not be read (22, 23, 24, 25).
struct ImageFile
{
    int result = 0;
    std::vector<unsigned char> bytes;
};
ImageFile readImageFile(const char* tag, const char* path);

// A regular file of at most `maxSize` bytes read whole, once: no link
// followed, nothing else opened in its place (22 not opened, 23 not a
// regular file, 25 larger than maxSize or not read whole).
ImageFile readWholeFile(const char* tag, const char* path, std::size_t maxSize);

// Verifies bytes already read: 29 or 28.
int verifyImage(const char* tag, const std::vector<unsigned char>& bytes);

// Writes a primary image of 524288 bytes to the raw device: 0 or 1.
int copyToRaw(const char* tag, const std::vector<unsigned char>& bytes);

// The watchdog's boot status text: a decimal number, at most a line end after
// it; nullopt for anything else.
std::optional<unsigned long> parseBootStatus(const char* text);

// How the CPLD routines reach the CPLD's registers by name: the pin access
// library's BMC_ReadPin / BMC_WriteToPin unless a test put a register model
// of its own in their place. read gives the byte or a negative number,
// write 0 or a negative number.
struct RegisterAccess
{
    int (*read)(const char* name);
    int (*write)(const char* name, int value);
};

// The registers in use, and a replacement (null: the pin access library
// again). Not thread-safe: set before any routine runs.
const RegisterAccess& registers();
void setRegisterAccess(const RegisterAccess* access);

inline int readRegister(const char* name)
{
    return registers().read(name);
}

inline int writeRegister(const char* name, int value)
{
    return registers().write(name, value);
}

// Runs `body` so that nothing it throws leaves a C export: an exception is
// logged under `tag` and `failure` is returned instead.
template <typename Result, typename Body>
Result guarded(const char* tag, Result failure, Body body) noexcept
{
    try {
        return body();
    } catch (...) {
        logMessage(LOG_LEVEL_CRITICAL, "[%s]: Out of memory\n", tag);
        return failure;
    }
}

template <typename Body>
void guardedVoid(const char* tag, Body body) noexcept
{
    try {
        body();
    } catch (...) {
        logMessage(LOG_LEVEL_CRITICAL, "[%s]: Out of memory\n", tag);
    }
}

} // namespace bmc::gatesign
