// PMBus block transfers to the simulated board's power supplies.

#include "pmbuspelma.h"

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "simpower.hpp"
#include "simstate/simstate.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bmc::powerpelma::intSetting;
using bmc::powerpelma::record;
using bmc::powerpelma::settings;

// This value fills a read past the end of the stored reply: a 4-byte read of the reply 01 02 gives
// 01 02 ff ff.
constexpr uint8_t missingByte = 0xFF;

// Each byte gives two lower-case digits, high half first, so 0x0a becomes "0a" and the length is 2
// * size. A size of 0 returns "" without touching `bytes`, which may then be null.
std::string hex(const uint8_t* bytes, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

// The result is 0 to 15, or -1 for a character that is not a hex digit. bytesOf relies on the
// negative value to tell a bad character from the digit 0.
int hexDigit(char c)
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

// "41424344" as bytes; false for anything else.
bool bytesOf(const std::string& text, std::vector<uint8_t>& out)
{
    // Digits are taken in pairs, so an odd count is refused here; this also keeps text[i + 1]
    // inside the string. Empty text passes and gives an empty reply, which a read then fills with
    // 0xFF.
    if (text.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            // `out` may already hold the pairs before the bad one, so a caller must not use it
            // after false; replies drops it.
            return false;
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

// A command code key: "0xda", "218"; -1 when it is not one.
int commandOf(const std::string& key)
{
    // The empty key must go here: strtol would return 0 for it with `end` on the terminator, and
    // it would pass as command 0. Four characters are enough for "0xda".
    if (key.empty() || key.size() > 4) {
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the base from the prefix: "0xda" and "218" both give 218, while a leading 0
    // means octal, so "010" is 8. The check below refuses leftover text ("12x") and values above
    // one byte ("300").
    const long value = std::strtol(key.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value < 0 || value > 0xFF) {
        return -1;
    }
    return static_cast<int>(value);
}

// The replies of one PSU, by command; a file that does not parse answers
// nothing (and says why).
std::map<int, std::vector<uint8_t>> replies(uint8_t psu)
{
    std::map<int, std::vector<uint8_t>> out;
    const std::string file = bmc::powerpelma::statePath("pmbus/" + std::to_string(psu) + ".json");
    // The file is read again at each read transfer, so a changed reply counts from the next call
    // on. With no readable file the map stays empty and each command gets a NACK.
    const auto in = bmc::readTextFile(file);
    if (!in) {
        return out;
    }
    // The last argument turns parse exceptions off, so bad text comes back as a discarded value
    // and is reported below. Valid JSON of another kind, such as [1], is turned away too.
    const auto parsed = nlohmann::json::parse(*in, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        std::fprintf(stderr, "libpmbuspelma: %s is not a JSON object; PSU %u answers nothing\n",
                     file.c_str(), psu);
        return out;
    }
    for (const auto& [key, value] : parsed.items()) {
        const int command = commandOf(key);
        std::vector<uint8_t> bytes;
        // The order matters: get<std::string>() throws on a value that is not a string, so
        // is_string() has to come first. A bad entry is skipped alone and the others still answer.
        if (command < 0 || !value.is_string() || !bytesOf(value.get<std::string>(), bytes)) {
            std::fprintf(stderr,
                         "libpmbuspelma: %s: %s is not a command code with hex reply bytes\n",
                         file.c_str(), key.c_str());
            continue;
        }
        // Keys are compared as numbers from here on, so two spellings of one command share an
        // entry. The JSON object iterates in key order, so with both "0xda" and "218" present the
        // reply of "218" stays.
        out[command] = std::move(bytes);
    }
    return out;
}

bool present(uint8_t psu)
{
    // The number is checked before the settings are consulted, so PSU 6 counts as absent whatever
    // they contain.
    if (psu > PMBUS_PSU_MAX) {
        return false;
    }
    const std::string key = "/presence/" + std::to_string(psu);
    // The key is a path into the settings, such as /presence/5 for the last PSU. The default of 0
    // makes a PSU without an entry absent.
    return intSetting(settings(), key.c_str(), 0, 0, 255) != 0;
}

// One debug line on standard error while this process's debug marker
// exists (its caller removes the marker when it is done, so the lines do
// not go into it); whether it did.
bool debugLine(const std::string& line)
{
    char name[64];
    std::snprintf(name, sizeof name, "/var/run/libi2cdebugserial%d.log",
                  static_cast<int>(::getpid()));
    struct stat st
    {};
    // The marker is looked up under the board's root, and only its existence counts; its content
    // is not read.
    if (::stat(bmc::rooted(name).c_str(), &st) < 0) {
        return false; // no debug output asked for
    }
    // fputs prints the line as it is, without treating it as a format. The flush gets it out at
    // once even where the process has given stderr a buffer.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return true;
}

// The checks run from the arguments to the PSU to the command, and the first that fails sets the
// status. Refused transfers still reach the debug line and the call record at the end, so there is
// no early return.
uint8_t transfer(void* info, uint8_t command, uint8_t psu, uint8_t readLength, uint8_t* readBuffer,
                 uint8_t writeLength, const uint8_t* writeBuffer, uint8_t write)
{
    nlohmann::json args = {{"psu", psu}, {"command", command}};
    uint8_t status = PMBUS_STATUS_OK;
    std::string data;
    // A null buffer is refused only when its own direction has bytes to move, so a read of length
    // 0 may pass null. `info` is only tested for null; its content is not used here.
    if (info == nullptr || write > 1 || (write == 0 && readLength > 0 && readBuffer == nullptr) ||
        (write == 1 && writeLength > 0 && writeBuffer == nullptr)) {
        status = PMBUS_STATUS_BAD_REQUEST;
    } else if (!present(psu)) {
        status = PMBUS_STATUS_NO_DEVICE;
    } else if (write == 1) {
        data = hex(writeBuffer, writeLength);
    } else {
        const auto answers = replies(psu);
        const auto reply = answers.find(command);
        if (reply == answers.end()) {
            status = PMBUS_STATUS_NACK;
        } else {
            // The buffer is first touched here, after the reply was found, which leaves it
            // unchanged for the refusals above. A reply longer than the read is cut at readLength.
            for (std::size_t i = 0; i < readLength; ++i) {
                readBuffer[i] = i < reply->second.size() ? reply->second[i] : missingByte;
            }
            data = hex(readBuffer, readLength);
        }
    }
    if (write == 1) {
        args["write"] = data;
    } else {
        args["read"] = readLength;
        args["reply"] = data;
    }
    args["status"] = status;

    // Only the parts of bounded length go through fixed buffers. The hex data can reach 510 digits
    // for 255 bytes, so it is joined as a std::string.
    char head[96];
    std::snprintf(head, sizeof head, "PMBus_req_block PSU %u command 0x%02x %s %u: ", psu, command,
                  write == 1 ? "write" : "read", write == 1 ? writeLength : readLength);
    char tail[32];
    std::snprintf(tail, sizeof tail, " status 0x%02x\n", status);
    // The debug line comes before the record because its result is part of the record. `args` is
    // moved away by the next call and must be complete by then.
    args["debug"] = debugLine(head + data + tail);
    record("PMBus_req_block", std::move(args));
    return status;
}

} // namespace

extern "C" uint8_t PMBus_req_block(void* info, uint8_t command, uint8_t psu, uint8_t readLength,
                                   uint8_t* readBuffer, uint8_t writeLength,
                                   const uint8_t* writeBuffer, uint8_t write)
{
    // Callers use C linkage, so an exception must not leave this function. A std::exception such
    // as a failed allocation is reported on stderr and returned as status 0x01.
    try {
        return transfer(info, command, psu, readLength, readBuffer, writeLength, writeBuffer,
                        write);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpmbuspelma: PMBus_req_block: %s\n", e.what());
        return PMBUS_STATUS_BAD_REQUEST;
    }
}
