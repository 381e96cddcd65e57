#pragma once

// railbus_tool: the power supplies' PMBus registers and slots from a shell,
// through the power library (libpowerpelma) and the PMBus library
// (libpmbuspelma). Given options it runs once; given no arguments it offers
// a numbered menu on standard input. Everything goes to one output stream.

#include "powerpelma.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bmc::railbus {

// The PMBus transfer buffers: at most this many bytes are read or written.
inline constexpr std::size_t blockBytes = 128;
// PSUs and slots are numbered 0 to 5.
inline constexpr unsigned psuMax = 5;

// A whole decimal number (digits only) in [0, max]; nothing otherwise.
std::optional<unsigned> parseDecimal(std::string_view text, unsigned max);
// A whole hexadecimal number (digits, with or without "0x") in [0, max].
std::optional<unsigned> parseHex(std::string_view text, unsigned max);

// The bytes of write mode, from the command-line arguments argv[first] to
// argv[argc - 1]: each a hexadecimal byte, echoed to `out` with "%x ", at
// most blockBytes of them. An argument that is not one is reported and
// skipped; it, and bytes beyond blockBytes, set `error`.
struct ByteArguments
{
    std::vector<uint8_t> bytes;
    bool error = false;
};
ByteArguments convertByteArguments(std::FILE* out, int first, int argc, char* const* argv);

class Tool
{
public:
    // Reads answers from `in` and writes everything to `out`; neither is
    // owned.
    Tool(std::FILE* in, std::FILE* out);
    ~Tool();
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    // The program: loads the power data, starts the power library, then
    // runs the command line (the menu without arguments). Its exit status:
    // 0, or 1 when a transfer or a slot access failed, or an option or a
    // value was refused.
    int run(int argc, char** argv);

    // The numbered menu, until Exit or the end of the input.
    void menu();

    // One line of input, its first word into `buffer` (at most size - 1
    // characters): 1 when a word was stored, 0 when none (or `size` is
    // above 511), EOF at the end of the input.
    int untaint(char* buffer, std::size_t size);

    // The transfers and slot operations; false when they failed.
    bool pmbusRead(uint8_t psu, uint8_t command, uint8_t length);
    bool pmbusWrite(uint8_t psu, uint8_t command, uint8_t length, const uint8_t* bytes);
    bool slotAction(bool enable, uint8_t slot);
    bool slotStatus();
    void insertRemoveCheck();

    // The debug marker of this process: /var/run/libi2cdebugserial<pid>.log.
    const std::string& markerPath() const { return marker_; }

private:
    enum class Word
    {
        number,
        other,
        end,
    };
    Word readChoice(long& number, std::string& text);
    // A menu answer: the number of the prompt's word, if it is one in range.
    std::optional<unsigned> answer(const char* prompt, bool hex, unsigned max);
    bool createMarker();
    bool removeMarker();
    void menuRead();
    void menuWrite();
    void menuSlot(bool enable);
    void leaveMenu();
    void usage();
    int commandLine(int argc, char** argv);

    std::FILE* in_;
    std::FILE* out_;
    std::unique_ptr<PowerdInfo> block_;
    std::string marker_;
    bool menuDebug_ = false;
};

} // namespace bmc::railbus
