// The asset tag library: the raw baseboard FRU image and the product asset
// tag on the FRU device service, over the calling thread's default system
// bus, with the process's two retry budgets.

#include "ownermark.h"

#include "boardroot/boardroot.hpp"
#include "ownermark.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <systemd/sd-bus.h>
#include <vector>

namespace bmc::ownermark {
namespace {

// Process-wide: the image of the latest successful read, and the retries
// left to reads and to asset tag updates. Budgets only fall.
std::vector<uint8_t> rawFruBuffer;
// Each budget is tested for being below zero before it is lowered, so a start of 5 allows six
// retries: at 5, 4, 3, 2, 1 and 0. At -1 the next failure is final.
int readRetryBudget = 5;
int updateRetryBudget = 5;

void say(const char* text)
{
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

struct BusRelease
{
    void operator()(sd_bus* bus) const { sd_bus_unref(bus); }
};
struct MessageRelease
{
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusRelease>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageRelease>;

// The calling thread's default system bus, held for one call.
BusPtr defaultBus()
{
    sd_bus* bus = nullptr;
    // The reference taken here is given back by BusRelease when the caller's BusPtr goes out of
    // scope.
    if (sd_bus_default_system(&bus) < 0) {
        return nullptr;
    }
    return BusPtr(bus);
}

// One GetRawFru (0, 0); the image, or nothing when the call failed.
std::optional<std::vector<uint8_t>> fetchImage()
{
    auto bus = defaultBus();
    if (!bus) {
        return std::nullopt;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(bus.get(), service, managerPath, managerInterface, "GetRawFru",
                                     &error, &raw, "yy", 0, 0);
    sd_bus_error_free(&error);
    // Owned before r is looked at, so that each return below releases the reply. A failed call
    // leaves raw null, which the pointer does not pass to its deleter.
    MessagePtr reply(raw);
    if (r < 0) {
        return std::nullopt;
    }
    const void* data = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read_array(reply.get(), 'y', &data, &size) < 0) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes lie inside the reply and go with it, hence the copy. An empty array makes an empty
    // image, which counts as a successful read.
    return std::vector<uint8_t>(bytes, bytes + size);
}

// One Set of PRODUCT_ASSET_TAG on the board's object.
bool sendTag(const std::string& path, const std::string& tag)
{
    auto bus = defaultBus();
    if (!bus) {
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Set takes the interface, the property and a variant, whose content type is the separate "s".
    // The tag goes as a C string, so it must hold no NUL; acceptableTag has seen to that.
    const int r = sd_bus_call_method(bus.get(), service, path.c_str(),
                                     "org.freedesktop.DBus.Properties", "Set", &error, nullptr,
                                     "ssv", fruInterface, assetTagProperty, "s", tag.c_str());
    sd_bus_error_free(&error);
    return r >= 0;
}

enum class Wait
{
    done,
    cancelled,
    failed
};

// The one-second pause before a retry, on an event loop of its own.
Wait retryWait()
{
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io, bmc::scaled(std::chrono::seconds(1)));
    boost::system::error_code result;
    timer.async_wait([&result](const boost::system::error_code& ec) { result = ec; });
    // Blocks until the timer's handler has run, as the loop has no other work. The handler can
    // therefore write to the local result by reference.
    io.run();
    if (!result) {
        return Wait::done;
    }
    return result == boost::asio::error::operation_aborted ? Wait::cancelled : Wait::failed;
}

bool elementByte(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends one line of fixed layout. Places past the end of the data get three blanks in the hex
// part, so that the characters start in the same column: three bytes 41 42 43 are followed by 13 *
// 3 blanks, the separator and "ABC".
void dumpLine(std::string& out, std::span<const uint8_t> data, std::size_t offset)
{
    char text[16];
    std::snprintf(text, sizeof text, "%06zx: ", offset);
    out += text;
    for (std::size_t i = offset; i < offset + 16; ++i) {
        if (i < data.size()) {
            std::snprintf(text, sizeof text, "%02x ", data[i]);
            out += text;
        } else {
            out += "   ";
        }
    }
    out += ' ';
    for (std::size_t i = offset; i < offset + 16 && i < data.size(); ++i) {
        out += (data[i] >= 0x20 && data[i] <= 0x7E) ? static_cast<char>(data[i]) : '.';
    }
    out += '\n';
}

// Here len is only checked against the limit; the whole image is fetched whatever its value, and a
// negative one passes. On failure the buffer keeps the image of the last successful read.
int readImage(int len)
{
    if (len > maxReadLength) {
        return -1;
    }
    for (;;) {
        if (auto image = fetchImage()) {
            rawFruBuffer = std::move(*image);
            return 0;
        }
        if (readRetryBudget < 0) {
            say("Unable to read baseboard fru");
            return -1;
        }
        // Taken before the pause, so a retry whose wait is cancelled or fails is used up as well.
        --readRetryBudget;
        switch (retryWait()) {
            case Wait::done:
                continue;
            case Wait::cancelled:
                return -1;
            case Wait::failed:
                say("readRAWFru retry timer async wait failed");
                return -1;
        }
    }
}

int dump(int count)
{
    if (count > maxReadLength) {
        return -1;
    }
    // Must come before the cast below, which would turn -3 into a huge count and dump the whole
    // image.
    if (count <= 0) {
        return 0;
    }
    // Never past the image: a count beyond it dumps what there is.
    const std::span<const uint8_t> data(
        rawFruBuffer.data(), std::min(rawFruBuffer.size(), static_cast<std::size_t>(count)));
    for (std::size_t offset = 0; offset < data.size(); offset += 16) {
        std::string line;
        dumpLine(line, data, offset);
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    return 0;
}

int setTag(std::string tag)
{
    if (!acceptableTag(tag)) {
        return -1;
    }
    // The check above limits the tag to 63 characters, so this only ever pads: "AB" gets 61
    // spaces.
    tag.resize(assetTagLength, ' ');
    for (;;) {
        // Read again on each attempt, so the path follows the image the service holds now. These
        // reads draw on the read budget, apart from the update budget below. The 512 merely has to
        // pass the length check and does not shorten the image.
        if (readImage(512) != 0) {
            say("\nunable to read baseboard fru ");
            return -1;
        }
        const auto path = boardObjectPath(rawFruBuffer);
        if (!path) {
            // No retry can mend the image the service holds.
            say("baseboard fru has no usable board name");
            return -1;
        }
        if (sendTag(*path, tag)) {
            return 0;
        }
        if (updateRetryBudget < 0) {
            say(" Unable to set Assettag");
            return -1;
        }
        --updateRetryBudget;
        switch (retryWait()) {
            case Wait::done:
                continue;
            case Wait::cancelled:
                return -1;
            case Wait::failed:
                say("retry timer async wait failed");
                return -1;
        }
    }
}

} // namespace

std::optional<std::string> boardObjectPath(std::span<const uint8_t> image)
{
    // The whole field must be there even if the name ends early: 151 bytes are refused although a
    // zero byte may come long before.
    if (image.size() < boardNameOffset + boardNameLength) {
        return std::nullopt;
    }
    std::string name;
    for (std::size_t i = boardNameOffset; i < boardNameOffset + boardNameLength; ++i) {
        uint8_t c = image[i];
        if (c == 0) {
            break;
        }
        // Done before the check, which knows no spaces. Padding is kept too: "Main Board" with six
        // spaces behind it becomes "Main_Board______".
        if (c == ' ') {
            c = '_';
        }
        if (!elementByte(c)) {
            return std::nullopt;
        }
        name += static_cast<char>(c);
    }
    // A zero byte at the start of the field leads here; the path would otherwise end in a slash,
    // which D-Bus does not allow.
    if (name.empty()) {
        return std::nullopt;
    }
    return std::string(managerPath) + "/" + name;
}

bool acceptableTag(std::string_view tag)
{
    if (tag.size() > assetTagLength) {
        return false;
    }
    // Read as unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for negative
    // values below 0x20 and refused.
    for (unsigned char c : tag) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

std::string dumpLines(std::span<const uint8_t> data)
{
    std::string out;
    for (std::size_t offset = 0; offset < data.size(); offset += 16) {
        dumpLine(out, data, offset);
    }
    return out;
}

} // namespace bmc::ownermark

// The exports: nothing thrown leaves them.

int readRAWFruData(int len)
{
    try {
        return bmc::ownermark::readImage(len);
    } catch (...) {
        return -1;
    }
}

int dumpFruData(int count)
{
    try {
        return bmc::ownermark::dump(count);
    } catch (...) {
        return -1;
    }
}

int updateAssetTag(std::string tag)
{
    try {
        return bmc::ownermark::setTag(std::move(tag));
    } catch (...) {
        return -1;
    }
}

extern "C" int readRAWFru(int len)
{
    if (len > bmc::ownermark::maxReadLength) {
        return -1;
    }
    // A negative len still reads the image into the buffer; the dump then prints nothing and the
    // result is 0.
    if (readRAWFruData(len) < 0) {
        return -1;
    }
    return dumpFruData(len);
}

extern "C" int updateAssetTag(const char* tag)
{
    if (tag == nullptr) {
        return -1;
    }
    try {
        // The explicit std::string selects the C++ overload; the bare pointer would call this
        // function again without end. Building the string can throw, which is why this call has a
        // handler of its own.
        return updateAssetTag(std::string(tag));
    } catch (...) {
        return -1;
    }
}
