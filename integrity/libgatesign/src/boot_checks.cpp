// What the controller's boot leaves for the CPLD authentication: the boot
// loader's fuse entry and the watchdog's reset cause.

#include "boardroot/boardroot.hpp"
#include "internal.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Turns two one-line text files left by the boot into result codes. check_fuses reports whether
// the fuse entry exists and raises the caller's flag, while check_reset_cause passes its line
// through parseBootStatus and maps the bits of the number to a code. The two share no state, so
// they can run in either order, and both open their file under the path root.
constexpr std::size_t fuseLineSize = 20;
constexpr std::size_t resetLineSize = 100;

constexpr unsigned long acBits = 0x40 | 0x20;
constexpr unsigned long corstBits = 0x08 | 0x04;

} // namespace

namespace bmc::gatesign {

std::optional<unsigned long> parseBootStatus(const char* text)
{
    // Decimal digits, then at most the line end: "1x", " 8", "" and a number
    // beyond unsigned long are no boot status.
    if (text == nullptr || *text < '0' || *text > '9') {
        return std::nullopt;
    }
    unsigned long value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned long digit = static_cast<unsigned long>(*p - '0');
        // Tested before the multiplication, since unsigned overflow would wrap silently. With a
        // 32-bit unsigned long, 429496729 followed by 5 is accepted as 4294967295, but followed by
        // 6 it is refused because 429496729 exceeds 429496728.
        if (value > (ULONG_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (*p == '\n') {
        ++p;
    }
    if (*p != '\0') {
        return std::nullopt;
    }
    return value;
}

} // namespace bmc::gatesign

extern "C" {

int check_fuses(int* fuseFlag)
{
    constexpr const char* tag = "check_fuses";
    int rc = 0;
    std::FILE* f = std::fopen(bmc::rooted(CPLD_FUSE_FILE).c_str(), "re");
    if (f == nullptr) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: GPIO Fuse Chosen Field not Present\n", tag);
        rc = 1;
    } else {
        char line[fuseLineSize] = {};
        if (std::fgets(line, sizeof(line), f) != nullptr) {
            logMessage(LOG_LEVEL_INFO, "[%s]: GPIO Fuse: %s\n", tag, line);
            // fgets keeps a newline, so "yes\n" does not match. The flag is only ever raised here,
            // never cleared, and the last log line reads it even when the file is absent: the
            // caller must initialise it.
            if (std::strcmp(line, "yes") == 0 && fuseFlag != nullptr) {
                *fuseFlag = 1;
            }
        }
        std::fclose(f);
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Fuses set: %d\n", tag, fuseFlag != nullptr ? *fuseFlag : 0);
    return rc;
}

int check_reset_cause(void)
{
    constexpr const char* tag = "check_reset_cause";
    std::FILE* f = std::fopen(bmc::rooted(CPLD_BOOT_STATUS_FILE).c_str(), "re");
    if (f == nullptr) {
        // Only an absent file gives -1; other open errors count as unreadable. errno is tested
        // before logging, which could change it.
        if (errno == ENOENT) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: No reset_cause file found\n", tag);
            return -1;
        }
        logMessage(LOG_LEVEL_ERROR, "[%s]: Can't distinguish CORST\n", tag);
        return CPLDAUTH_RESET_UNREADABLE;
    }
    char line[resetLineSize] = {};
    const bool read = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    if (!read) {
        logMessage(LOG_LEVEL_ERROR, "[%s]: Can't distinguish CORST\n", tag);
        return CPLDAUTH_RESET_UNREADABLE;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: reset_cause: %s", tag, line);
    const auto status = bmc::gatesign::parseBootStatus(line);
    if (!status) {
        // Not a number: nothing tells whether this was a controller-only
        // reset.
        logMessage(LOG_LEVEL_ERROR, "[%s]: Can't distinguish CORST\n", tag);
        return CPLDAUTH_RESET_UNREADABLE;
    }
    // The AC bits are tested first and win when both groups are set: "36" is 0x24, which gives 11,
    // not 7.
    if ((*status & acBits) != 0) {
        logMessage(LOG_LEVEL_INFO, "[%s]: Reset cause is AC\n", tag);
        return CPLDAUTH_RESET_AC;
    }
    if ((*status & corstBits) != 0) {
        logMessage(LOG_LEVEL_INFO, "[%s]: Reset cause is CORST, not doing CPLD Auth\n", tag);
        return CPLDAUTH_DISABLED;
    }
    logMessage(LOG_LEVEL_INFO, "[%s]: Reset cause is not CORST, doing CPLD Auth\n", tag);
    return 0;
}

} // extern "C"
