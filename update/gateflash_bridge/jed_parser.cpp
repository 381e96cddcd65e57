/*
 * Turns the text of a JED into one packed byte image plus line and byte counts, then judges
 * whether that image can be programmed. parse_jed opens the file and hands the stream to
 * parse_jed_stream, which feeds whole lines to Parser; note and "L" lines move its section state,
 * and data lines append bytes to jed.image. The parse refuses no content: it records oddities in
 * jed.fit and goes on counting. check_jed_fit reads those records, so it has to run after the
 * parse and before the image is used.
 */
#include "jed_parser.hpp"

#include "fileio/fileio.hpp"
#include "gatesign/gatesign.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace bmc::gateflash_bridge {

namespace {

constexpr const char* tag = "parse_jed";
// Fuses in one page: a full data line of 128 digits packs into 16 bytes.
constexpr int fusesPerPage = 128;

// Where the parser stands in the file. Lines are counted only in cfg and ufm, so the "after"
// states stop the counting.
enum class Section
{
    beforeData,
    cfg,
    afterCfg,
    ufm,
    afterUfm,
    signature,
    done,
};

// Gives -1 for anything but a hexadecimal digit; usercode relies on that to find the end of its
// number.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Keeps references to the caller's jed_data and device, so both must outlive it. section_ decides
// which counter a line raises, inData_ whether its digits are stored. They change separately: a
// '*' ends the storing but leaves the section open.
class Parser
{
public:
    Parser(jed_data& jed, const CpldDevice& device) : jed_(jed), device_(device) {}

    // A marker line returns before it is counted. Other lines reach count() even when they stored
    // nothing, so a blank line inside a section raises its line count without adding bytes, and
    // check_jed_fit finds the two in disagreement.
    void line(std::string_view text)
    {
        if (text.find("NOTE END CONFIG DATA") != std::string_view::npos) {
            enter(Section::afterCfg);
            inData_ = false;
            return;
        }
        if (text.find("NOTE TAG DATA") != std::string_view::npos) {
            // One user flash section: a second one is not entered.
            if (++jed_.fit.ufmTags == 1) {
                enter(Section::ufm);
            } else {
                enter(Section::afterUfm);
                inData_ = false;
            }
            return;
        }
        if (text.find("NOTE User Electronic Signature Data") != std::string_view::npos) {
            enter(Section::signature);
            // No "L" line precedes the usercode, so reading starts at the note itself.
            inData_ = true;
            return;
        }
        if (!text.empty() && text.front() == 'L') {
            address(text.substr(1));
            return;
        }
        if (!text.empty() && text.front() == '*') {
            extra_ = nullptr;
            inData_ = false;
            return;
        }
        if (inData_) {
            if (!data(text)) {
                return; // the usercode: not a counted line
            }
        } else if (extra_ != nullptr && text.substr(0, maxLineCharacters).find_first_of("01") !=
                                            std::string_view::npos) {
            // A data line after the section it belongs to was full.
            *extra_ = true;
        }
        count();
    }

    // Closes a section still open at the end of the file; without this, a UFM section running to
    // the last line would leave ufmBytes at 0.
    void finish() { leave(); }

private:
    // Moves to `next`, closing the section it leaves.
    void enter(Section next)
    {
        // Must come before section_ changes: leave() picks the byte total to set by the old
        // section.
        leave();
        section_ = next;
        extra_ = nullptr;
        if (next == Section::cfg) {
            sectionStart_ = jed_.fit.bytes;
        }
    }

    void leave()
    {
        if (section_ == Section::cfg) {
            // A second "L" line of page 0 restarts this total while cfgCount goes on. With 4 pages
            // given as two runs of 2 lines, the count is 4 but cfgBytes is 32 instead of 64, and
            // the fit check refuses it.
            jed_.fit.cfgBytes = jed_.fit.bytes - sectionStart_;
        } else if (section_ == Section::ufm && jed_.fit.ufmSeen) {
            jed_.fit.ufmBytes = jed_.fit.bytes - jed_.ufmByteOffset;
        }
    }

    // An "L" line: the fuse address in decimal.
    void address(std::string_view digits)
    {
        uint64_t fuse = 0;
        bool tooLarge = false;
        // Stops at the first other character, so the line end is ignored: "L2304" gives fuse 2304,
        // page 18.
        for (char c : digits) {
            if (c < '0' || c > '9') {
                break;
            }
            // Up to this bound, fuse * 10 + 9 still fits in 64 bits.
            if (fuse > (UINT64_MAX - 9) / 10) {
                tooLarge = true;
                break;
            }
            fuse = fuse * 10 + static_cast<uint64_t>(c - '0');
        }
        // An address past any device is kept as a page no device has.
        const int64_t page = tooLarge || fuse / fusesPerPage > INT32_MAX
                                 ? int64_t{INT32_MAX} + 1
                                 : static_cast<int64_t>(fuse / fusesPerPage);
        // Fuses 0 to 127 all give page 0, and so does an "L" line without digits. It opens the
        // configuration from whatever section the parser is in.
        if (page == 0) {
            enter(Section::cfg);
            if (!jed_.fit.cfgSeen) {
                jed_.fit.cfgStart = jed_.fit.bytes;
            }
            jed_.fit.cfgSeen = true;
            inData_ = true;
        } else if (section_ == Section::ufm) {
            // Outside the UFM section a nonzero address changes nothing. A repeated "L" line here
            // moves the start forward while ufmCount goes on, so bytes and lines no longer match.
            jed_.ufmStartPage = page;
            jed_.ufmByteOffset = jed_.fit.bytes;
            jed_.fit.ufmSeen = true;
            inData_ = true;
        }
    }

    // A line read while in data; false when it held the usercode.
    bool data(std::string_view text)
    {
        // Bits gather most significant first: "00000101" stores 5. The accumulator is local, so no
        // byte spans two lines. Characters other than 0, 1 and '*' are skipped.
        unsigned accumulator = 0;
        int bits = 0;
        const std::size_t end = std::min(text.size(), maxLineCharacters);
        for (std::size_t i = 0; i < end; ++i) {
            const char c = text[i];
            // Leading 'U' and 'H' are passed over, so "UH12345678" is read from the '1'. section_
            // is set without enter() because leave() has no total to close for the signature.
            if (section_ == Section::signature && c != '*' && c != 'U' && c != 'H') {
                usercode(text.substr(i));
                section_ = Section::done;
                inData_ = false;
                return false;
            }
            if (c == '0' || c == '1') {
                accumulator = (accumulator << 1) | static_cast<unsigned>(c - '0');
                if (++bits == 8) {
                    store(static_cast<uint8_t>(accumulator));
                    accumulator = 0;
                    bits = 0;
                }
            } else if (c == '*') {
                // Digits before the '*' are kept, and the line still counts as one of its section.
                inData_ = false;
                break;
            }
        }
        // The bits of an unfinished last byte are dropped.
        return true;
    }

    void store(uint8_t byte)
    {
        // bytes advances even when the byte is dropped, so offsets and totals describe all the
        // data in the file and not just what fitted.
        if (jed_.fit.bytes < jed_.image.size()) {
            jed_.image[jed_.fit.bytes] = byte;
        } else {
            jed_.fit.pastBuffer = true;
        }
        ++jed_.fit.bytes;
    }

    // A hexadecimal number from the start of `text` (blanks and a "0x"
    // before it allowed), most significant byte first.
    void usercode(std::string_view text)
    {
        std::size_t i = 0;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
            ++i;
        }
        // The prefix is skipped only when a hexadecimal digit follows it; otherwise the 0 is
        // itself a digit and the 'x' ends the number.
        if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            hexValue(text[i + 2]) >= 0) {
            i += 2;
        }
        uint32_t value = 0;
        std::size_t digits = 0;
        // Past 8 digits the shift pushes the first ones out: "123456789" leaves 0x23456789. The
        // digit count keeps that visible to the fit check.
        for (; i < text.size() && hexValue(text[i]) >= 0; ++i, ++digits) {
            value = (value << 4) | static_cast<uint32_t>(hexValue(text[i]));
        }
        jed_.fit.usercodeDigits = digits;
        jed_.usercode = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                         static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    }

    void count()
    {
        if (section_ == Section::cfg) {
            // Equality closes the section on its last page. If the section is opened again later,
            // cfgCount passes the page number and the fit check refuses it. extra_ has to be set
            // after enter(), which clears it.
            if (++jed_.cfgCount == device_.nvcm0_pages) {
                enter(Section::afterCfg);
                inData_ = false;
                extra_ = &jed_.fit.cfgExtra;
            }
        } else if (section_ == Section::ufm) {
            // The limit here is the fixed maxUfmLines; whether the lines lie within the device's
            // own UFM pages is left to check_jed_fit.
            if (++jed_.ufmCount == maxUfmLines) {
                enter(Section::afterUfm);
                inData_ = false;
                extra_ = &jed_.fit.ufmExtra;
            }
        }
    }

    jed_data& jed_;
    const CpldDevice& device_;
    Section section_ = Section::beforeData;
    bool inData_ = false;
    // The flag a data line sets once its section is full (null: none).
    bool* extra_ = nullptr;
    // Value of fit.bytes when the current CFG section began.
    std::size_t sectionStart_ = 0;
};

} // namespace

void parse_jed_stream(std::FILE* file, jed_data& jed, const CpldDevice& device)
{
    Parser parser(jed, device);
    // Whole lines, however long: a long line is one line, read up to its
    // first 128 characters.
    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length = 0;
    // getline may move the buffer on its next call, so the view holds for this one call only;
    // Parser keeps none of it.
    while ((length = ::getline(&buffer, &capacity, file)) >= 0) {
        parser.line(std::string_view(buffer, static_cast<std::size_t>(length)));
    }
    // One free covers the whole loop, as getline reuses the same buffer, and also an empty file.
    std::free(buffer);
    parser.finish();
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: CFG count: %d\n", tag, jed.cfgCount);
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: UFM offset: %lld\n", tag,
                     static_cast<long long>(jed.ufmStartPage));
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: UFM count: %d\n", tag, jed.ufmCount);
    cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Buff offset: %zu\n", tag, jed.fit.bytes);
    for (int i = 0; i < 4; ++i) {
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: Usercode[%d]: %02x\n", tag, i, jed.usercode[i]);
    }
}

// A return of 0 says only that the file was opened and read, not that it held any section.
int parse_jed(jed_data& jed, const CpldDevice& device)
{
    const int fd = bmc::openRegular(jed.path);
    std::FILE* file = nullptr;
    if (fd >= 0) {
        // Once this succeeds the stream owns fd and fclose closes it; only a failure leaves fd to
        // be closed here.
        file = ::fdopen(fd, "r");
    }
    if (file == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Jed file not present", tag);
        cpld_aur_log_msg(LOG_LEVEL_INFO, "[%s]: File not present\n", tag);
        return 1;
    }
    parse_jed_stream(file, jed, device);
    std::fclose(file);
    return 0;
}

// Each test sets rc without returning, so the log names every mismatch of a bad file. For 4 CFG
// and 32 UFM pages, a fitting image has 4 CFG lines giving 64 bytes from offset 0, and its UFM
// bytes begin at offset 64.
int check_jed_fit(const jed_data& jed, const CpldDevice& device)
{
    constexpr const char* fitTag = "check_jed_fit";
    const auto& fit = jed.fit;
    const auto cfgPages = static_cast<std::size_t>(device.nvcm0_pages);
    const auto ufmPages = static_cast<int64_t>(device.nvcm1_pages);
    int rc = 0;
    if (fit.pastBuffer) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: JED data past the %zu bytes of the device\n",
                         fitTag, jed.image.size());
        rc = 1;
    }
    // Lines and bytes are both tested because a short or blank line still counts as a page.
    if (!fit.cfgSeen || jed.cfgCount != device.nvcm0_pages ||
        fit.cfgBytes != cfgPages * PEM_PAGE_SIZE) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR,
                         "[%s]: JED CFG section does not fill the %d CFG pages: %d lines, %zu "
                         "bytes\n",
                         fitTag, device.nvcm0_pages, jed.cfgCount, fit.cfgBytes);
        rc = 1;
    }
    if (fit.cfgExtra) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: JED CFG section has data past the %d CFG pages\n",
                         fitTag, device.nvcm0_pages);
        rc = 1;
    }
    // The pages are programmed from the image as laid out: the CFG section
    // from offset 0, the UFM right after it.
    if (fit.cfgSeen && fit.cfgStart != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR,
                         "[%s]: JED CFG section does not come first: it starts at byte %zu\n",
                         fitTag, fit.cfgStart);
        rc = 1;
    }
    if (fit.ufmSeen && jed.ufmByteOffset != cfgPages * PEM_PAGE_SIZE) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR,
                         "[%s]: JED UFM section does not follow the CFG section: it starts at "
                         "byte %zu\n",
                         fitTag, jed.ufmByteOffset);
        rc = 1;
    }
    if (fit.ufmTags > 1) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: JED has %d UFM sections\n", fitTag, fit.ufmTags);
        rc = 1;
    }
    if (fit.ufmExtra) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: JED UFM section has data past its %d lines\n",
                         fitTag, maxUfmLines);
        rc = 1;
    }
    // Page within the user flash. With 4 CFG and 32 UFM pages, 32 lines from page 4 end at 0 + 32
    // and fit; from page 5 they end at 33 and are refused. The 64-bit sum also holds the page kept
    // for oversized addresses.
    const int64_t ufmPage = jed.ufmStartPage - device.nvcm0_pages;
    if (!fit.ufmSeen || ufmPage < 0 || ufmPage + jed.ufmCount > ufmPages) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR,
                         "[%s]: JED UFM section at page %lld is not within the %d UFM pages\n",
                         fitTag, static_cast<long long>(jed.ufmStartPage), device.nvcm1_pages);
        rc = 1;
    } else if (fit.ufmBytes != static_cast<std::size_t>(jed.ufmCount) * PEM_PAGE_SIZE) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR,
                         "[%s]: JED UFM section is not whole pages: %d lines, %zu bytes\n", fitTag,
                         jed.ufmCount, fit.ufmBytes);
        rc = 1;
    }
    if (fit.usercodeDigits > 8) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: JED usercode of %zu hex digits\n", fitTag,
                         fit.usercodeDigits);
        rc = 1;
    }
    return rc;
}

} // namespace bmc::gateflash_bridge
