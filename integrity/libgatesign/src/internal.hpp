#pragma once

// What the routines of the library share inside it.

#include "gatesign/gatesign.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <optional>

namespace gatesign {

// logMessage with a va_list.
void logv(unsigned int level, const char* format, va_list args);

// Sleeps for `d` times the time scale.
void pause(std::chrono::nanoseconds d);

// The known CPLD device with this id.
std::optional<CpldDevice> findDevice(uint32_t deviceId);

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

} // namespace gatesign
